// Values held as `object` read as the numbers they are (column_numbers.hpp).
#include "kelo_core/column_numbers.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelo::column_numbers {

char dtype_kind(py::handle dtype) { return dtype.attr("kind").cast<std::string>()[0]; }

bool is_numpy_dtype(py::handle dtype) { return py::isinstance(dtype, numpy().attr("dtype")); }

namespace {

// What one value is to the rule.
enum class Kind : std::uint8_t {
  kMissing,  // None
  kFloat,    // a float, numpy's float64 among them
  kInt,      // an int, exactly
  kBool,     // a boolean, Python's or numpy's
  kInteger,  // any other integer (an int subclass, a numpy integer): read by its index
  kDecimal,  // a decimal.Decimal: read by its float, a signaling NaN as NaN
  kReal,     // any other real number (a Fraction, a numpy float): read by its float
  kOther,    // not a number
};

// The types the rule asks about beyond the plain ones, looked up once (the modules keep them).
struct Types {
  PyObject* decimal = nullptr;
  PyObject* integral = nullptr;
  PyObject* real = nullptr;
  PyObject* numpy_bool = nullptr;
};

const Types& types() {
  static Types found;
  if (found.numpy_bool == nullptr) {  // under the GIL; filled in full before it is marked
    Types t;
    const auto keep = [](py::object o) { return o.release().ptr(); };
    t.decimal = keep(import("decimal").attr("Decimal"));
    py::module_ numbers = import("numbers");
    t.integral = keep(numbers.attr("Integral"));
    t.real = keep(numbers.attr("Real"));
    t.numpy_bool = keep(numpy().attr("bool_"));
    found = t;
  }
  return found;
}

bool is_subclass(PyTypeObject* type, PyObject* of) {
  const int r = PyObject_IsSubclass(reinterpret_cast<PyObject*>(type), of);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The kind of every value of a type that is none of the plain ones.
Kind kind_of_type(PyTypeObject* type) {
  const Types& t = types();
  if (PyType_IsSubtype(type, &PyLong_Type)) return Kind::kInteger;
  if (reinterpret_cast<PyObject*>(type) == t.numpy_bool) return Kind::kBool;
  if (is_subclass(type, t.decimal)) return Kind::kDecimal;  // not a numbers.Real
  if (is_subclass(type, t.integral)) return Kind::kInteger;  // numpy registers its integers
  if (is_subclass(type, t.real)) return Kind::kReal;         // and its floats
  return Kind::kOther;
}

// The kinds of the types met in one column: a column holds few types, asked about once each.
// Each type is held while it is remembered: a value read in its place (an integer's index)
// may free the last of its kind, and a type made later may take its place in memory.
class TypeKinds {
 public:
  Kind operator()(PyObject* v) {
    if (v == Py_None) return Kind::kMissing;
    if (PyLong_CheckExact(v)) return Kind::kInt;
    if (PyFloat_Check(v)) return Kind::kFloat;
    if (PyBool_Check(v)) return Kind::kBool;
    if (PyUnicode_Check(v) || PyBytes_Check(v)) return Kind::kOther;
    PyTypeObject* type = Py_TYPE(v);
    for (std::size_t i = 0; i < used_; ++i) {
      if (seen_[i].first.ptr() == reinterpret_cast<PyObject*>(type)) return seen_[i].second;
    }
    const Kind kind = kind_of_type(type);
    if (used_ < seen_.size()) {
      auto held = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type));
      seen_[used_++] = {std::move(held), kind};
    }
    return kind;
  }

 private:
  std::array<std::pair<py::object, Kind>, 8> seen_{};
  std::size_t used_ = 0;
};

// After a C API call failed: true when the error is an ordinary one (a value that cannot be
// read, and the column comes back as given), cleared; any other (an interrupt) is raised.
bool failed_value() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return true;
}

// The dtype a column of numbers is read as.
enum class Target { kGiven, kInt64, kUInt64, kFloat64 };

// Where the integers of a column lie.
struct IntegerRange {
  bool negative = false;      // some integer below zero
  bool beyond_int64 = false;  // some integer outside int64
  bool beyond_uint64 = false; // some integer above uint64's largest, or below int64's smallest

  // `index` an int: note where it lies.
  void add(PyObject* index) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (v == -1 && overflow == 0 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) {
      negative = negative || v < 0;
      return;
    }
    beyond_int64 = true;
    if (overflow < 0) {
      negative = beyond_uint64 = true;
      return;
    }
    PyLong_AsUnsignedLongLong(index);
    if (PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
      PyErr_Clear();
      beyond_uint64 = true;
    }
  }
};

// The kind of every value, and the dtype the column is read as (kGiven: not read). Every
// integer is left as an int (kInt): other integers by the index read here, once, so that the
// values read later are the ones whose range was found; booleans as True or False (kBool).
Target scan(std::vector<py::object>& values, std::vector<Kind>& kinds) {
  TypeKinds kind_of;
  IntegerRange range;
  bool numbers = false, floats = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* v = values[i].ptr();
    const Kind kind = kinds[i] = kind_of(v);
    switch (kind) {
      case Kind::kMissing:
        floats = true;
        break;
      case Kind::kFloat:
      case Kind::kDecimal:
      case Kind::kReal:
        floats = numbers = true;
        break;
      case Kind::kInt:
        numbers = true;
        range.add(v);
        break;
      case Kind::kInteger: {
        numbers = true;
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(v));
        if (!index && failed_value()) return Target::kGiven;
        range.add(index.ptr());
        values[i] = std::move(index);
        kinds[i] = Kind::kInt;
        break;
      }
      case Kind::kBool: {
        const int r = PyObject_IsTrue(v);
        if (r < 0 && failed_value()) return Target::kGiven;
        values[i] = py::bool_(r == 1);
        break;
      }
      case Kind::kOther:
        return Target::kGiven;
    }
  }
  if (!numbers) return Target::kGiven;  // booleans alone, nothing but None, no values
  if (floats) return Target::kFloat64;
  if (!range.beyond_int64) return Target::kInt64;
  if (!range.negative && !range.beyond_uint64) return Target::kUInt64;
  return Target::kFloat64;
}

// Integer columns: every value an int or a boolean within the target's range (scan); nothing
// when a value cannot be read after all (the column then comes back as given).
template <typename T>
std::optional<py::object> integers(const std::vector<py::object>& values,
                                   const std::vector<Kind>& kinds) {
  const std::size_t n = values.size();
  py::array_t<T> out_array(static_cast<py::ssize_t>(n));
  T* out = out_array.mutable_data();
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* v = values[i].ptr();
    if (kinds[i] == Kind::kBool) {
      out[i] = v == Py_True ? 1 : 0;
      continue;
    }
    if (kinds[i] != Kind::kInt) return std::nullopt;  // scan chose floats for any other
    if constexpr (std::is_same_v<T, std::int64_t>) {
      out[i] = PyLong_AsLongLong(v);
    } else {
      out[i] = PyLong_AsUnsignedLongLong(v);
    }
    if (PyErr_Occurred() && failed_value()) return std::nullopt;
  }
  return py::object(std::move(out_array));
}

// The float of a Decimal, NaN for a signaling NaN (which float() refuses); false when none.
bool decimal_float(PyObject* v, double& out) {
  py::object f = py::reinterpret_steal<py::object>(PyNumber_Float(v));
  if (f) {
    out = PyFloat_AS_DOUBLE(f.ptr());
    return true;
  }
  const bool refused = PyErr_ExceptionMatches(PyExc_ValueError);
  failed_value();
  if (!refused) return false;
  py::object snan = py::reinterpret_steal<py::object>(PyObject_CallMethod(v, "is_snan", nullptr));
  if (!snan && failed_value()) return false;
  const int r = PyObject_IsTrue(snan.ptr());
  if (r < 0 && failed_value()) return false;
  if (r != 1) return false;
  out = std::numeric_limits<double>::quiet_NaN();
  return true;
}

// The float64 column; false when a value has no float (the column then comes back as given).
bool floats(const std::vector<py::object>& values, const std::vector<Kind>& kinds, double* out) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* v = values[i].ptr();
    switch (kinds[i]) {
      case Kind::kMissing:
        out[i] = std::numeric_limits<double>::quiet_NaN();
        break;
      case Kind::kFloat:
        out[i] = PyFloat_AS_DOUBLE(v);
        break;
      case Kind::kBool:
        out[i] = v == Py_True ? 1.0 : 0.0;
        break;
      case Kind::kInt:
        out[i] = PyLong_AsDouble(v);  // correctly rounded, as float() of an int
        if (out[i] == -1.0 && PyErr_Occurred() && failed_value()) return false;
        break;
      case Kind::kDecimal:
        if (!decimal_float(v, out[i])) return false;
        break;
      case Kind::kReal: {
        py::object f = py::reinterpret_steal<py::object>(PyNumber_Float(v));
        if (!f && failed_value()) return false;
        out[i] = PyFloat_AS_DOUBLE(f.ptr());
        break;
      }
      case Kind::kInteger:  // scan left every integer as an int
      case Kind::kOther:    // scan refused the column already
        return false;
    }
  }
  return true;
}

}  // namespace

std::vector<py::object> held_values(const py::array& objects) {
  auto* const* p = static_cast<PyObject* const*>(objects.data());
  const auto n = static_cast<std::size_t>(objects.size());
  std::vector<py::object> values(n);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = py::reinterpret_borrow<py::object>(p[i] != nullptr ? p[i] : Py_None);
  }
  return values;
}

py::object numbers_of_objects(py::handle column) {
  py::object given = py::reinterpret_borrow<py::object>(column);
  py::object dtype = column.attr("dtype");
  if (!is_numpy_dtype(dtype) || dtype_kind(dtype) != 'O') return given;
  py::array objects = numpy().attr("ascontiguousarray")(column.attr("to_numpy")());
  if (objects.dtype().kind() != 'O') return given;
  std::vector<py::object> held = held_values(objects);
  std::vector<Kind> kinds(held.size());
  const Target target = scan(held, kinds);
  std::optional<py::object> values;
  switch (target) {
    case Target::kGiven:
      return given;
    case Target::kInt64:
      values = integers<std::int64_t>(held, kinds);
      break;
    case Target::kUInt64:
      values = integers<std::uint64_t>(held, kinds);
      break;
    case Target::kFloat64: {
      py::array_t<double> out(static_cast<py::ssize_t>(held.size()));
      if (floats(held, kinds, out.mutable_data())) values = std::move(out);
      break;
    }
  }
  if (!values) return given;
  return pandas().attr("Series")(*values, "index"_a = column.attr("index"),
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

py::object number_table(py::handle table) {
  py::object given = py::reinterpret_borrow<py::object>(table);
  if (is_instance(table, pandas().attr("DataFrame"))) {
    py::list dtypes(table.attr("dtypes"));
    py::object frame = given;
    for (std::size_t j = 0; j < dtypes.size(); ++j) {
      if (!is_numpy_dtype(dtypes[j]) || dtype_kind(dtypes[j]) != 'O') continue;
      py::object column = numbers_of_objects(
          table.attr("iloc")[py::make_tuple(builtins_attr("slice")(py::none()), py::int_(j))]);
      if (dtype_kind(column.attr("dtype")) == 'O') continue;  // not numbers: as given
      if (frame.is(given)) frame = table.attr("copy")("deep"_a = false);
      frame.attr("isetitem")(j, column.attr("to_numpy")());
    }
    return frame;
  }
  if (!py::isinstance<py::array>(table) || dtype_kind(table.attr("dtype")) != 'O') return given;
  py::object numbers = number_array(table);
  return dtype_kind(numbers.attr("dtype")) == 'O' ? given : numbers;
}

}  // namespace kelo::column_numbers
