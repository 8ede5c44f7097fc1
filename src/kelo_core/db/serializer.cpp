// kelo_core.db.serializer: the serialiser of every value written to a JSON column.
//
// PostgreSQL refuses the NaN and Infinity tokens that Python's JSON encoder writes, so
// not-a-number and infinite floats are stored as the texts "nan", "inf" and "-inf"; numpy's
// integer and floating scalars are written as plain numbers.
#include "kelo_core/bind/common.hpp"

#include <cmath>

namespace kelo {
namespace {

// Deeper trees (and a container that holds itself) are refused instead of walked without end.
constexpr int kMaxDepth = 500;

// numpy.floating, or none when numpy was never imported (then no numpy scalar can exist).
py::object numpy_floating() {
  py::dict modules = import("sys").attr("modules");
  if (!modules.contains("numpy")) return py::none();
  return modules["numpy"].attr("floating");
}

bool is_float_value(py::handle obj, py::handle np_floating) {
  if (PyFloat_Check(obj.ptr())) return true;
  return !np_floating.is_none() && py::isinstance(obj, np_floating);
}

py::object walk(py::handle obj, py::handle np_floating, int depth) {
  if (depth > kMaxDepth) {
    raise(PyExc_ValueError,
          "value too deeply nested for a JSON column (or a container that holds itself)");
  }
  PyObject* p = obj.ptr();
  if (PyList_Check(p) || PyTuple_Check(p)) {
    py::list out;
    if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) {
      py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(p, "sequence"));
      if (!seq) throw py::error_already_set();
      // Items are read by index each time: walking may run Python code.
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq.ptr(), i));
        out.append(walk(item, np_floating, depth + 1));
      }
    } else {
      for (py::handle item : obj) out.append(walk(item, np_floating, depth + 1));
    }
    return std::move(out);
  }
  if (PyDict_Check(p)) {
    py::dict out;
    for (py::handle kv : obj.attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
      out[pair[0]] = walk(pair[1], np_floating, depth + 1);
    }
    return std::move(out);
  }
  if (is_float_value(obj, np_floating)) {
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(v)) return py::str("nan");
    if (std::isinf(v)) return py::str(v > 0 ? "inf" : "-inf");
  }
  return py::reinterpret_borrow<py::object>(obj);
}

void init_serializer(py::module_&) {
  py::module_ m = module("db.serializer");
  m.doc() =
      "Serialise values for JSON columns:\n"
      "- numpy float to float\n"
      "- numpy int to int\n"
      "- nan to \"nan\"\n"
      "- -inf to \"-inf\"\n"
      "- inf to \"inf\"\n"
      "- a function to its __name__";

  py::object json = import("json");

  py::dict ns;
  ns["__doc__"] = "Extend default JSON behaviour to support numpy values";
  py::object Encoder = make_class(m, "NumpyJsonEncoder", py::make_tuple(json.attr("JSONEncoder")), ns);
  py::handle EncoderH = Encoder;
  def_method(Encoder, "default", [](py::object self, py::object o) -> py::object {
    py::dict modules = import("sys").attr("modules");
    if (modules.contains("numpy")) {
      py::object np = modules["numpy"];
      if (py::isinstance(o, np.attr("integer"))) return py::int_(o);
      if (py::isinstance(o, np.attr("floating"))) return py::float_(o);
    }
    // A function kept as a setting (a step's metric in the thresholds registry) is written
    // by its name.
    if (PyCallable_Check(o.ptr()) && !PyType_Check(o.ptr()) && py::hasattr(o, "__name__")) {
      return o.attr("__name__");
    }
    return import("json").attr("JSONEncoder").attr("default")(self, o);
  }, py::arg("o"));

  def_function(
      m, "_walk_object_for_floats",
      [](py::object obj) { return walk(obj, numpy_floating(), 0); }, py::arg("obj"),
      "Return obj with lists and tuples as new lists, dicts as new dicts, and every\n"
      "not-a-number or infinite float replaced by its text.");

  def_function(
      m, "substitute_named_floats",
      [](py::object obj) {
        py::object copy = import("copy").attr("deepcopy")(obj);
        return walk(copy, numpy_floating(), 0);
      },
      py::arg("obj"),
      "Return a deep copy of obj in which nan, inf and -inf are replaced by their texts.");

  def_function(
      m, "json_serializer",
      [EncoderH](py::object obj) -> py::object {
        // The walk rebuilds every list and dict, and the encoder accepts no other mutable
        // value, so the caller's value stays untouched without the deep copy.
        py::object clean = walk(obj, numpy_floating(), 0);
        return import("json").attr("dumps")(clean, "cls"_a = EncoderH, "allow_nan"_a = false);
      },
      py::arg("obj"), "Custom serialiser");
}

}  // namespace
KELO_MODULE_INIT(order::kDbSerializer, init_serializer);
}  // namespace kelo
