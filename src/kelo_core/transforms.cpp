// kelo_core.transforms: the table transforms a dataset loader applies in order. Each is a
// stateless class whose operations are static methods, so the class itself or an instance
// may be listed. encode(...) returns the pair (new table, encoder or None).
#include "kelo_core/bind/common.hpp"

namespace kelo {
namespace {

constexpr const char* kFrameMessage = "'data' must be a Pandas DataFrame object";
// Raised when cat_col is None; kContMessage below is raised the same way for cont_col.
constexpr const char* kCatMessage =
    "'cat_col' must not be empty. Please pass in the                              list of "
    "columns with categorical data ";
constexpr const char* kContMessage =
    "'cont_col' must not be empty. Please pass in the                             list of "
    "columns with continuous data ";

// Every transform chooses between a pandas and a numpy path with these two checks.
bool is_frame(py::handle obj) { return py::isinstance(obj, import("pandas").attr("DataFrame")); }
bool is_array(py::handle obj) { return py::isinstance(obj, import("numpy").attr("ndarray")); }

[[noreturn]] void raise_not_a_table() {
  raise(PyExc_TypeError, "'data' must be a Pandas DataFrame or a numpy array");
}

void check_column_lists(py::handle cat_col, py::handle cont_col) {
  // Only None is refused here. An empty cat_col passes and, for a non-empty table, fails later as
  // a length mismatch.
  if (cat_col.is_none()) raise(PyExc_ValueError, kCatMessage);
  if (cont_col.is_none()) raise(PyExc_ValueError, kContMessage);
}

// The error pandas gives when a frame is asked for columns it lacks.
[[noreturn]] void raise_missing_columns(const py::list& missing) {
  // Raises KeyError whose one argument is the list's repr followed by " not in index".
  raise_args(PyExc_KeyError, py::make_tuple(kelo::repr(missing) + " not in index"));
}

py::tuple convert_unknown(py::object data, py::object unknown_symbol) {
  if (is_frame(data)) {
    // Frames get every cell equal to the marker replaced by NaN. Arrays are returned as they are,
    // and no encoder is returned.
    return py::make_tuple(data.attr("replace")(unknown_symbol, import("numpy").attr("nan")),
                          py::none());
  }
  if (is_array(data)) return py::make_tuple(data, py::none());
  raise_not_a_table();
}

py::tuple dropna(py::object data) {
  if (is_frame(data)) return py::make_tuple(data.attr("dropna")(), py::none());
  if (is_array(data)) {
    py::module_ np = import("numpy");
    // Keeps only rows with no NaN: [[1, nan], [2, 3]] keeps just [2, 3]. np.isnan raises TypeError
    // on object arrays.
    py::object complete = np.attr("isnan")(data).attr("any")("axis"_a = 1).attr("__invert__")();
    return py::make_tuple(data[complete], py::none());
  }
  raise_not_a_table();
}

py::tuple encode_labels(py::object data, py::object cont_col, py::object cat_col) {
  if (!is_frame(data)) raise(PyExc_TypeError, kFrameMessage);
  py::object columns = data.attr("columns");
  check_column_lists(cat_col, cont_col);

  py::object LabelEncoder = import("sklearn.preprocessing").attr("LabelEncoder");
  py::dict encoder, codes;
  for (py::handle name : py::iter(cat_col)) {
    py::object le = LabelEncoder();
    // Each column is cast to text before fitting, so 1 and "1" get the same code and NaN becomes
    // the text "nan" with its own code.
    py::object values = data[name].attr("astype")(py::str().get_type());
    codes[name] = le.attr("fit_transform")(values);
    encoder[name] = le;
  }
  const auto rows = py::len(data);
  // A table with rows but no categorical columns fails with an error worded like pandas' length
  // mismatch. An empty table passes.
  if (codes.empty() && rows > 0) {
    raise(PyExc_ValueError, "Length mismatch: Expected axis has 0 elements, new values have " +
                                std::to_string(rows) + " elements");
  }

  py::module_ pd = import("pandas");
  if (!columns.attr("is_unique").cast<bool>()) {
    // Repeated column names: put the pieces side by side and select as the names say.
    py::object encoded = pd.attr("DataFrame")(codes);
    encoded.attr("index") = data.attr("index");
    py::object joined =
        pd.attr("concat")(py::make_tuple(data[py::list(cont_col)], encoded), "axis"_a = 1);
    return py::make_tuple(joined[columns].attr("copy")(), encoder);
  }

  // The table's columns in its own order: categorical ones as codes, continuous ones copied
  // as they are. Columns go in as arrays, so nothing is aligned on the index, and the new
  // frame takes them over without another copy.
  py::object numpy_dtype = import("numpy").attr("dtype");
  py::set cont_names;
  py::list missing;
  // Every missing continuous name is gathered before anything is built, so one KeyError lists them
  // all.
  for (py::handle name : py::iter(cont_col)) {
    if (!columns.attr("__contains__")(name).cast<bool>()) missing.append(name);
    cont_names.add(name);
  }
  if (py::len(missing)) raise_missing_columns(missing);
  py::dict out;
  for (py::handle name : columns) {
    if (codes.contains(name)) {
      out[name] = codes[name];
    } else if (cont_names.contains(name)) {
      py::object column = data[name];
      // Plain numpy dtypes are copied with to_numpy(copy=True). Extension dtypes, such as pandas
      // categoricals, copy their array and keep their dtype.
      out[name] = py::isinstance(column.attr("dtype"), numpy_dtype)
                      ? column.attr("to_numpy")("copy"_a = true)
                      : column.attr("array").attr("copy")();
    } else {
      // A column that is neither categorical nor continuous is also reported. For example, columns
      // ['a', 'b', 'c'] with cat ['a'] and cont ['b'] raise "['c'] not in index".
      missing.append(name);
    }
  }
  if (py::len(missing)) raise_missing_columns(missing);
  // With copy=False the frame takes over the arrays, and the original index is kept.
  py::object result = pd.attr("DataFrame")(out, "index"_a = data.attr("index"), "copy"_a = false);
  result.attr("columns") = columns;  // keeps the kind and name of the column index
  return py::make_tuple(result, encoder);
}

py::object decode_labels(py::object encoder, py::object data, py::object cont_col,
                         py::object cat_col) {
  check_column_lists(cat_col, cont_col);
  py::module_ pd = import("pandas");
  // The frame starts empty, so its index comes from the first assigned column. It is then replaced
  // by the input's index so concat lines up the rows.
  py::object decoded = pd.attr("DataFrame")();
  for (py::handle name : py::iter(cat_col)) {
    decoded[name] = encoder[name].attr("inverse_transform")(data[name]);
  }
  decoded.attr("index") = data.attr("index");
  // The result puts the continuous columns first and the decoded ones after them, not in the
  // table's original order.
  return pd.attr("concat")(py::make_tuple(data[py::list(cont_col)], decoded), "axis"_a = 1)
      .attr("copy")();
}

void init_transforms(py::module_&) {
  py::module_ m = module("transforms");

  py::object ConvertUnknownToNaN = make_class(m, "ConvertUnknownToNaN");
  ConvertUnknownToNaN.attr("__doc__") =
      "Replace every cell that holds exactly the unknown-value marker by NaN";
  // The extra **kwargs let a loader pass the same keyword arguments to every transform; each
  // transform ignores the ones it does not use.
  def_staticmethod(ConvertUnknownToNaN, "encode",
                   [](py::object data, py::object unknown_symbol, py::kwargs) {
                     return convert_unknown(data, unknown_symbol);
                   },
                   py::arg("data") = py::none(), py::arg("unknown_symbol") = "?");

  py::object Dropna = make_class(m, "Dropna");
  Dropna.attr("__doc__") = "Drop every row that holds a missing value";
  def_staticmethod(Dropna, "encode", [](py::object data, py::kwargs) { return dropna(data); },
                   py::arg("data") = py::none());

  py::object EncodeLabels = make_class(m, "EncodeLabels");
  EncodeLabels.attr("__doc__") =
      "Label-encode the categorical columns; the encoder maps each column to its LabelEncoder";
  def_staticmethod(EncodeLabels, "encode",
                   [](py::object data, py::object cont_col, py::object cat_col, py::kwargs) {
                     return encode_labels(data, cont_col, cat_col);
                   },
                   py::arg("data") = py::none(), py::arg("cont_col") = py::none(),
                   py::arg("cat_col") = py::none());
  def_staticmethod(EncodeLabels, "decode",
                   [](py::object encoder, py::object data, py::object cont_col,
                      py::object cat_col, py::kwargs) {
                     return decode_labels(encoder, data, cont_col, cat_col);
                   },
                   py::arg("encoder") = py::none(), py::arg("data") = py::none(),
                   py::arg("cont_col") = py::none(), py::arg("cat_col") = py::none());
}

}  // namespace
KELO_MODULE_INIT(order::kTransforms, init_transforms);
}  // namespace kelo
