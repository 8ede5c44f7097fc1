// Values held as `object` read as the numbers they are (column_numbers.hpp).
#include "kelo_core/column_numbers.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace kelo::column_numbers {

char dtype_kind(py::handle dtype) { return dtype.attr("kind").cast<std::string>()[0]; }

bool is_numpy_dtype(py::handle dtype) { return py::isinstance(dtype, numpy().attr("dtype")); }

namespace {

// What the values of an object column are, for the plain case read here.
enum class ObjectValues { kNotNumbers, kIntegers, kFloats, kAskPandas };

// Python ints, floats (numpy's float64 among them) and None, read here; text, bytes and
// booleans, never numbers; anything else (other numpy scalars, int subclasses, integers beyond
// int64), left to pandas.
ObjectValues classify(PyObject* const* p, std::size_t n) {
  bool floats = false, numbers = false;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* v = p[i];
    if (v == Py_None) {
      floats = true;  // a missing value: NaN in a float64 column
    } else if (PyFloat_Check(v)) {
      floats = numbers = true;
    } else if (PyLong_CheckExact(v)) {
      int overflow = 0;
      PyLong_AsLongLongAndOverflow(v, &overflow);
      if (overflow != 0) return ObjectValues::kAskPandas;
      numbers = true;
    } else if (PyBool_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v)) {
      return ObjectValues::kNotNumbers;
    } else {
      return ObjectValues::kAskPandas;
    }
  }
  if (!numbers) return ObjectValues::kNotNumbers;  // nothing but None
  return floats ? ObjectValues::kFloats : ObjectValues::kIntegers;
}

}  // namespace

py::object numbers_of_objects(py::handle column) {
  py::object given = py::reinterpret_borrow<py::object>(column);
  py::object dtype = column.attr("dtype");
  if (!is_numpy_dtype(dtype) || dtype_kind(dtype) != 'O') return given;
  py::array objects = numpy().attr("ascontiguousarray")(column.attr("to_numpy")());
  auto* const* p = static_cast<PyObject* const*>(objects.data());
  const auto n = static_cast<std::size_t>(objects.size());
  // The plain values are converted here as pandas converts them (Series.infer_objects), at a
  // fraction of its time; pandas reads the rest.
  const ObjectValues kind = classify(p, n);
  if (kind == ObjectValues::kNotNumbers) return given;
  py::object values;
  if (kind == ObjectValues::kIntegers) {
    py::array_t<std::int64_t> ints(static_cast<py::ssize_t>(n));
    std::int64_t* out = ints.mutable_data();
    for (std::size_t i = 0; i < n; ++i) out[i] = PyLong_AsLongLong(p[i]);
    values = ints;
  } else if (kind == ObjectValues::kFloats) {
    py::array_t<double> floats(static_cast<py::ssize_t>(n));
    double* out = floats.mutable_data();
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* v = p[i];
      out[i] = v == Py_None       ? std::numeric_limits<double>::quiet_NaN()
               : PyFloat_Check(v) ? PyFloat_AS_DOUBLE(v)
                                  : static_cast<double>(PyLong_AsLongLong(v));
    }
    values = floats;
  } else {
    // pandas keeps the dtype object for text, bytes, booleans beside numbers, pd.NA and other
    // objects, and reads booleans alone as a boolean column: neither is taken.
    py::object inferred = column.attr("infer_objects")();
    py::object kind_of = inferred.attr("dtype");
    if (!is_numpy_dtype(kind_of)) return given;
    const char k = dtype_kind(kind_of);
    return k == 'i' || k == 'u' || k == 'f' ? inferred : given;
  }
  return pandas().attr("Series")(values, "index"_a = column.attr("index"),
                                 "name"_a = column.attr("name"), "copy"_a = false);
}

py::object number_values(py::handle values) {
  py::object arr = numpy().attr("asarray")(values);
  if (dtype_kind(arr.attr("dtype")) != 'O' || arr.attr("ndim").cast<int>() != 1) return arr;
  return numpy().attr("asarray")(numbers_of_objects(pandas().attr("Series")(arr)));
}

py::object number_array(py::handle values) {
  py::object arr = numpy().attr("asarray")(values);
  if (dtype_kind(arr.attr("dtype")) != 'O' || arr.attr("ndim").cast<int>() < 2) {
    return number_values(arr);
  }
  py::object flat = number_values(arr.attr("reshape")(-1));
  if (dtype_kind(flat.attr("dtype")) == 'O') return arr;
  return flat.attr("reshape")(arr.attr("shape"));
}

}  // namespace kelo::column_numbers
