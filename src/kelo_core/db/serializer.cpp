// kelo_core.db.serializer: the serialiser of every value written to a JSON column, and the
// JSON column type whose cells that do not decode are read as such instead of failing.
//
// PostgreSQL refuses the NaN and Infinity tokens that Python's JSON encoder writes, so
// not-a-number and infinite floats are stored as the texts "nan", "inf" and "-inf"; numpy's
// integer and floating scalars are written as plain numbers.
//
// A SQLite cell of a JSON column may hold any text written by hand. Decoding a cell that is
// not JSON fails the load of its row and of every other row of the same query, before anyone
// knows which row it was. A TolerantJSON column reads such a cell as an UndecodedJSON (the
// cell and the decoder's message), so the reader of the column, who knows the row, can say
// which row holds it and where to correct it. PostgreSQL's json columns hold JSON only, but
// JSON nested deeper than Python's decoder follows, or an integer of more digits than Python
// reads, fails in the driver, which decodes the column itself: a TolerantJSON column is read
// as its text and decoded here, on every database.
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

// The decoding of the column's own type, wrapped so that a cell it cannot decode is read as an
// UndecodedJSON. Where the driver would decode JSON itself (the dialect's type decodes
// nothing), the text is decoded as the JSON type decodes text.
py::object tolerant_result_processor(py::object self, py::object dialect, py::object coltype,
                                     py::handle undecoded) {
  py::object impl = self.attr("impl");
  py::object decode = impl.attr("result_processor")(dialect, coltype);
  if (decode.is_none()) {
    decode = import("sqlalchemy").attr("JSON").attr("result_processor")(impl, dialect, coltype);
  }
  return function("decode_cell", [decode, undecoded](py::object cell) -> py::object {
    try {
      return decode(cell);
    } catch (py::error_already_set& e) {
      // The JSON decoder's error (an integer of too many digits included), a
      // UnicodeDecodeError for bytes that are not UTF-8, or JSON nested beyond the decoder.
      if (e.matches(PyExc_RecursionError)) {
        return undecoded(cell, "nested too deeply: " + str(e.value()));
      }
      if (!e.matches(PyExc_ValueError)) throw;
      return undecoded(cell, str(e.value()));
    }
  }, py::arg("cell"));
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

  py::dict undecoded_ns;
  undecoded_ns["__doc__"] =
      "A cell of a TolerantJSON column that does not decode: the cell as stored and the\n"
      "decoder's message.";
  py::object Undecoded = make_class(m, "UndecodedJSON", py::tuple(), undecoded_ns);
  py::handle UndecodedH = Undecoded;
  def_method(Undecoded, "__init__", [](py::object self, py::object cell, py::object reason) {
    self.attr("cell") = cell;
    self.attr("reason") = reason;
  }, py::arg("cell"), py::arg("reason"));
  def_method(Undecoded, "__repr__", [](py::object self) -> py::object {
    return py::str("UndecodedJSON({!r}, {!r})").format(self.attr("cell"), self.attr("reason"));
  });

  py::module_ sa = import("sqlalchemy");
  py::dict column_ns;
  column_ns["__doc__"] =
      "JSON whose cells that do not decode are read as UndecodedJSON instead of failing.";
  column_ns["impl"] = sa.attr("JSON");
  column_ns["cache_ok"] = true;
  // As the JSON type writes it: None becomes JSON's null, not SQL's NULL.
  column_ns["should_evaluate_none"] = true;
  py::object decorator = sa.attr("TypeDecorator");
  py::object Tolerant = make_class(m, "TolerantJSON", py::make_tuple(decorator), column_ns,
                                   py::type::of(decorator));
  // The column as selected: on PostgreSQL its text, which the driver hands over as it is (on
  // SQLite the cell as stored: a cell of bytes stays bytes); either keeps the column's type,
  // whose result processor decodes it.
  py::object function_element = import("sqlalchemy.sql.functions").attr("FunctionElement");
  py::dict text_ns;
  text_ns["__doc__"] = "A JSON column selected as the driver hands its text over.";
  text_ns["name"] = "json_text";
  text_ns["inherit_cache"] = true;
  py::object JsonText = make_class(m, "_JSONText", py::make_tuple(function_element), text_ns,
                                   py::type::of(function_element));
  py::object compiles = import("sqlalchemy.ext.compiler").attr("compiles");
  compiles(JsonText)(function("json_column", [](py::object element, py::object compiler,
                                                py::kwargs kw) -> py::object {
    return compiler.attr("process")(element.attr("clauses"), **kw);
  }, py::arg("element"), py::arg("compiler")));
  compiles(JsonText, "postgresql")(function("json_column_text", [](py::object element,
                                                                 py::object compiler,
                                                                 py::kwargs kw) -> py::object {
    py::object column = compiler.attr("process")(element.attr("clauses"), **kw);
    return py::str("CAST({} AS TEXT)").format(column);
  }, py::arg("element"), py::arg("compiler")));
  py::handle JsonTextH = JsonText;
  def_method(Tolerant, "column_expression", [JsonTextH](py::object self, py::object column) {
    return import("sqlalchemy").attr("type_coerce")(JsonTextH(column), self);
  }, py::arg("column"));
  def_method(Tolerant, "result_processor",
             [UndecodedH](py::object self, py::object dialect, py::object coltype) {
               return tolerant_result_processor(self, dialect, coltype, UndecodedH);
             },
             py::arg("dialect"), py::arg("coltype"));
}

}  // namespace
KELO_MODULE_INIT(order::kDbSerializer, init_serializer);
}  // namespace kelo
