// kelo_core.dataset_loader: DatasetLoader turns a raw table (a data frame or a 2-D array with
// its column names), the label column's name and the bias parameters into a validated,
// encoded initial Dataset of training and validation rows, the held-out test rows, the
// encoder of its transforms, the bias parameters in raw and in encoded form, the split
// proportions and the lineage of every dataset derived from it.
#include "kelo_core/bind/common.hpp"

#include <pybind11/numpy.h>

#include <optional>

#include "kelo/gather.hpp"
#include "kelo_core/utils.hpp"

namespace kelo {
namespace {

const std::string k30(30, ' ');
const std::string k32(32, ' ');
const std::string k35(35, ' ');

const std::string kNoData =
    "'data' must not be empty. Please pass in the" + k30 + "dataset to be analyzed";
const std::string kNoLabel =
    "'label' must not be empty. Please pass in the" + k30 + "label to be predicted";
const std::string kNoNames =
    "'names_col' must not be empty. Please pass in" + k30 + "the list of column names";
const std::string kLabelNotFound = "'label' column name is not found in the dataset";
const std::string kNoBiasParams = "'bias_params' must not be empty. Please pass in" + k30 +
                                  "the parameters for the debiasing analysis";
const std::string kProtectedNotFound =
    "'protected' column name from bias_params is not" + k32 + "found in the dataset";

using Int64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

bool is_frame(py::handle obj) { return py::isinstance(obj, import("pandas").attr("DataFrame")); }

// Position of the first entry of `names` equal to `name`.
std::optional<std::size_t> position_of(py::handle names, py::handle name) {
  std::size_t i = 0;
  for (py::handle entry : py::iter(names)) {
    if (py::reinterpret_borrow<py::object>(entry).equal(name)) return i;
    ++i;
  }
  return std::nullopt;
}

py::array text_array(py::handle values) {
  return import("numpy").attr("array")(values, "dtype"_a = py::str().get_type());
}

// `names` without its first entry equal to `name` (unchanged when there is none).
py::array without(py::array names, py::handle name) {
  auto pos = position_of(names, name);
  if (!pos) return names;
  return import("numpy").attr("delete")(names, *pos);
}

// Python's unpacking of `obj` into exactly n items, with its messages.
std::vector<py::object> unpack(py::handle obj, std::size_t n) {
  PyObject* it = PyObject_GetIter(obj.ptr());
  if (!it) {
    PyErr_Clear();
    raise(PyExc_TypeError, "cannot unpack non-iterable " +
                               str(py::type::of(obj).attr("__name__")) + " object");
  }
  auto iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  for (py::handle item : iter) {
    if (items.size() == n) {
      raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
    items.push_back(py::reinterpret_borrow<py::object>(item));
  }
  if (items.size() < n) {
    raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                ", got " + std::to_string(items.size()) + ")");
  }
  return items;
}

// Whether a value or a column's values are text or numbers; empty when neither.
std::string value_kind(py::handle value) {
  if (py::isinstance<py::str>(value)) return "text";
  py::object number = import("numbers").attr("Number");
  if (py::isinstance(value, number) && !py::isinstance<py::bool_>(value)) return "number";
  return "";
}

std::string column_kind(py::handle column) {
  py::object types = import("pandas").attr("api").attr("types");
  if (truthy(types.attr("is_bool_dtype")(column))) return "";
  if (truthy(types.attr("is_numeric_dtype")(column))) return "number";
  const std::string inferred =
      types.attr("infer_dtype")(column, "skipna"_a = true).cast<std::string>();
  if (inferred == "string") return "text";
  if (inferred == "integer" || inferred == "floating" || inferred == "mixed-integer-float" ||
      inferred == "decimal") {
    return "number";
  }
  return "";
}

// A sentence telling that a value and the column it was looked up in are of different kinds
// (text against numbers); empty when they are not.
std::string kind_mismatch(py::handle value, py::handle column, py::handle column_name) {
  const std::string given = value_kind(value), held = column_kind(column);
  if (given.empty() || held.empty() || given == held) return "";
  if (given == "text") {
    return " The value is given as text (" + kelo::repr(value) + "), but the column " +
           str(column_name) + " holds numbers.";
  }
  return " The value is given as a number (" + kelo::repr(value) + ", " +
         str(py::type::of(value).attr("__name__")) + "), but the column " + str(column_name) +
         " holds text.";
}

std::string outcome_message(const char* which, py::handle value, py::handle label,
                            py::handle column) {
  return std::string("'bias_params' ") + which + " outcome label " + str(value) + " not found in " +
         str(label) + "." + k35 + "Please pass in a valid value for the debiasing analysis." +
         kind_mismatch(value, column, label);
}

// Whether `value` occurs among the values of a column (a series or a 1-D array).
bool occurs_in(py::object column, py::handle value) {
  py::module_ pd = import("pandas");
  if (!py::isinstance(column, pd.attr("Series"))) {
    column = pd.attr("Series")(column, "copy"_a = false);
  }
  return truthy(column.attr("isin")(py::make_tuple(value)).attr("any")());
}

// ---- splitting and assembly ---------------------------------------------------------------

struct Part {
  py::object x, y, protected_;
};

// The table rows are read from: a 2-D array, or, for a data frame of plain numbers, its
// columns read in place (the frame's own array form would first copy all of its blocks into
// one). The columns then hold the element type the frame's array form would have.
struct Source {
  py::object data;
  py::dtype dtype;
  std::size_t rows = 0, cols = 0;
  py::object table = py::none();    // 2-D array, made on demand for a frame
  std::vector<py::array> columns;   // frame columns, each of `dtype` unless `as_double`
  bool as_double = false;           // float64 table: columns of other number types convert
  std::vector<core::ElementType> types;  // when as_double

  py::array as_table() {
    if (table.is_none()) table = import("numpy").attr("asarray")(data);
    return table;
  }
};

// The core's name for a number type in native byte order, if it has one.
std::optional<core::ElementType> element_type(const py::dtype& dt) {
  if (!dt.attr("isnative").cast<bool>()) return std::nullopt;
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  using E = core::ElementType;
  if (kind == 'f') {
    if (size == 4) return E::kFloat32;
    if (size == 8) return E::kFloat64;
    return std::nullopt;
  }
  const bool u = kind == 'u';
  if (kind != 'i' && !u) return std::nullopt;
  switch (size) {
    case 1: return u ? E::kUInt8 : E::kInt8;
    case 2: return u ? E::kUInt16 : E::kInt16;
    case 4: return u ? E::kUInt32 : E::kInt32;
    case 8: return u ? E::kUInt64 : E::kInt64;
    default: return std::nullopt;
  }
}

Source make_source(py::object data) {
  py::module_ np = import("numpy");
  Source s;
  s.data = data;
  if (is_frame(data)) {
    py::list dtypes;
    bool numbers = true;
    for (py::handle dt : data.attr("dtypes").attr("tolist")()) {
      const bool plain = py::isinstance(dt, np.attr("dtype")) &&
                         std::string("iuf").find(dt.attr("kind").cast<char>()) != std::string::npos;
      numbers = numbers && plain;
      dtypes.append(dt);
    }
    if (numbers && py::len(dtypes) > 0) {
      s.dtype = np.attr("result_type")(*dtypes);
      s.rows = py::len(data);
      s.cols = py::len(dtypes);
      s.as_double = s.dtype.equal(py::dtype::of<double>());
      py::object iloc = data.attr("iloc");
      const py::slice all{py::none(), py::none(), py::none()};
      for (std::size_t j = 0; j < s.cols; ++j) {
        py::array column = iloc[py::make_tuple(all, j)].attr("to_numpy")();
        std::optional<core::ElementType> type;
        if (s.as_double) type = element_type(column.dtype());
        if (type) {
          s.types.push_back(*type);  // converted while it is read
        } else if (!column.dtype().equal(s.dtype)) {
          column = column.attr("astype")(s.dtype);
          if (s.as_double) s.types.push_back(core::ElementType::kFloat64);
        } else if (s.as_double) {
          s.types.push_back(core::ElementType::kFloat64);
        }
        s.columns.push_back(column);
      }
      return s;
    }
  }
  py::array table = np.attr("asarray")(data);
  s.table = table;
  s.dtype = table.dtype();
  if (table.ndim() != 2) {
    raise(PyExc_ValueError, "'data' must be a two-dimensional table, not one of " +
                                std::to_string(table.ndim()) + " dimensions");
  }
  s.rows = static_cast<std::size_t>(table.shape(0));
  s.cols = static_cast<std::size_t>(table.shape(1));
  return s;
}

// A new array of `shape` filled by `fill(destination)`. Object elements are references:
// each one taken gains a reference.
template <typename Fill>
py::array gather_into(const py::dtype& dtype, std::vector<py::ssize_t> shape, Fill fill) {
  py::array out(dtype, shape);
  if (dtype.kind() != 'O') {
    void* dest = out.mutable_data();
    py::gil_scoped_release nogil;
    fill(dest);
    return out;
  }
  std::vector<PyObject*> taken(static_cast<std::size_t>(out.size()));
  fill(taken.data());
  auto** slots = static_cast<PyObject**>(out.mutable_data());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    PyObject* previous = slots[i];
    Py_XINCREF(taken[i]);
    slots[i] = taken[i];
    Py_XDECREF(previous);
  }
  return out;
}

// Rows `positions` of the table: the feature columns, the label and the protected value.
// Integer positions are read by the core (plain values or object references); anything else
// (boolean masks, positions of other types) is selected by numpy with its own rules.
Part select_rows(Source& src, py::object positions, const Int64Array& features,
                 std::int64_t label_pos, std::int64_t protected_pos) {
  py::module_ np = import("numpy");
  py::array idx = np.attr("asarray")(positions);
  if (idx.size() == 0) idx = np.attr("empty")(0, "dtype"_a = np.attr("intp"));
  const char kind = src.dtype.kind();
  const bool readable = kind != 'V' && (kind != 'O' || src.dtype.itemsize() == sizeof(PyObject*));
  if (readable && idx.ndim() == 1 && idx.dtype().kind() == 'i') {
    Int64Array rows = Int64Array::ensure(idx);
    const auto n = static_cast<std::size_t>(rows.size());
    const auto nf = static_cast<std::size_t>(features.size());
    const std::int64_t* r = rows.data();
    const auto elem = static_cast<std::size_t>(src.dtype.itemsize());
    const std::vector<py::ssize_t> x_shape{static_cast<py::ssize_t>(n),
                                           static_cast<py::ssize_t>(nf)};
    const std::vector<py::ssize_t> v_shape{static_cast<py::ssize_t>(n)};
    if (src.as_double) {
      auto view = [&](std::int64_t j) {
        const auto k = static_cast<std::size_t>(j);
        const py::array& c = src.columns.at(k);
        return core::TypedColumnView{c.data(), c.strides(0), src.types.at(k)};
      };
      std::vector<core::TypedColumnView> xs;
      for (py::ssize_t k = 0; k < features.size(); ++k) xs.push_back(view(features.at(k)));
      const core::TypedColumnView y = view(label_pos), p = view(protected_pos);
      const std::size_t m = src.rows;
      auto as_double = [&](const core::TypedColumnView* cols, std::size_t count) {
        return [=](void* o) {
          core::gather_columns_as_double(cols, count, m, r, n, static_cast<double*>(o));
        };
      };
      return {gather_into(src.dtype, x_shape, as_double(xs.data(), nf)),
              gather_into(src.dtype, v_shape, as_double(&y, 1)),
              gather_into(src.dtype, v_shape, as_double(&p, 1))};
    }
    if (!src.columns.empty()) {
      auto view = [&](std::int64_t j) {
        const py::array& c = src.columns.at(static_cast<std::size_t>(j));
        return core::ColumnView{c.data(), c.strides(0)};
      };
      std::vector<core::ColumnView> xs;
      for (py::ssize_t k = 0; k < features.size(); ++k) xs.push_back(view(features.at(k)));
      const core::ColumnView y = view(label_pos), p = view(protected_pos);
      const std::size_t m = src.rows;
      return {gather_into(src.dtype, x_shape,
                          [&](void* o) { core::gather_columns(xs.data(), nf, m, elem, r, n, o); }),
              gather_into(src.dtype, v_shape,
                          [&](void* o) { core::gather_columns(&y, 1, m, elem, r, n, o); }),
              gather_into(src.dtype, v_shape,
                          [&](void* o) { core::gather_columns(&p, 1, m, elem, r, n, o); })};
    }
    py::array table = src.as_table();
    const core::TableView view{table.data(), src.rows, src.cols, table.strides(0),
                               table.strides(1), elem};
    const std::int64_t* f = features.data();
    return {gather_into(src.dtype, x_shape, [&](void* o) { core::gather(view, r, n, f, nf, o); }),
            gather_into(src.dtype, v_shape,
                        [&](void* o) { core::gather(view, r, n, &label_pos, 1, o); }),
            gather_into(src.dtype, v_shape,
                        [&](void* o) { core::gather(view, r, n, &protected_pos, 1, o); })};
  }
  py::object selected = src.as_table()[idx];
  const py::slice all{py::none(), py::none(), py::none()};
  return {selected[py::make_tuple(all, features)],
          selected[py::make_tuple(all, label_pos)].attr("copy")(),
          selected[py::make_tuple(all, protected_pos)].attr("copy")()};
}

void assemble(py::object self, py::object data, py::array names, py::array cat, py::array cont,
              py::object bias_params, py::object splits_arg, py::object name,
              py::handle dataset_cls) {
  py::module_ np = import("numpy");
  py::dict d = self.attr("__dict__");
  d["bias_params"] = bias_params;

  Source source = make_source(data);
  if (py::len(names) != source.cols) {
    raise(PyExc_ValueError, "'names_col' names " + std::to_string(py::len(names)) +
                                " columns, but 'data' has " + std::to_string(source.cols));
  }
  py::object rows = py::int_(source.rows);
  py::object random_seed = d["random_seed"];

  // Row positions of the three parts.
  py::object splits;
  std::vector<py::object> positions;
  if (splits_arg.is_none()) {
    splits = py::list(py::make_tuple(0.6, 0.2, 0.2));
    for (auto& a : utils::split_positions(rows, splits, random_seed)) positions.push_back(a);
  } else if (PyList_Check(splits_arg[py::int_(0)].ptr())) {
    // Explicit row positions for each part; the proportions follow from their lengths.
    positions = unpack(splits_arg, 3);
    std::size_t total = 0;
    for (const auto& p : positions) total += py::len(p);
    if (total == 0) raise(PyExc_ZeroDivisionError, "division by zero");
    py::list fractions;
    for (const auto& p : positions) {
      fractions.append(static_cast<double>(py::len(p)) / static_cast<double>(total));
    }
    splits = fractions;
  } else {
    splits = splits_arg[py::slice(py::none(), py::none(), py::none())];
    for (auto& a : utils::split_positions(rows, splits_arg, random_seed)) positions.push_back(a);
  }
  d["splits"] = splits;

  // The protected and label columns leave the features; the protected one goes first.
  py::object protected_name = bias_params.attr("protected");
  py::object label = d["label"];
  // Both names were found in names_col by the checks of the first half.
  const auto protected_pos = static_cast<std::int64_t>(position_of(names, protected_name).value());
  const auto label_pos = static_cast<std::int64_t>(position_of(names, label).value());
  py::array features = np.attr("delete")(names, py::make_tuple(protected_pos, label_pos));
  Int64Array feature_pos(static_cast<py::ssize_t>(features.size()));
  {
    auto out = feature_pos.mutable_unchecked<1>();
    py::ssize_t k = 0;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(source.cols); ++i) {
      if (i != protected_pos && i != label_pos) out(k++) = i;
    }
  }
  cat = without(cat, protected_name);
  cont = without(cont, protected_name);
  cat = without(cat, label);
  cont = without(cont, label);

  Part train = select_rows(source, positions[0], feature_pos, label_pos, protected_pos);
  Part valid = select_rows(source, positions[1], feature_pos, label_pos, protected_pos);
  Part test = select_rows(source, positions[2], feature_pos, label_pos, protected_pos);

  py::dict col;
  col["features_col"] = features;
  col["cat_col"] = cat;
  col["cont_col"] = cont;
  // The selections are fresh arrays that nothing else refers to: the dataset owns them.
  py::object initial = dataset_cls(
      "x_train"_a = train.x, "y_train"_a = train.y, "protected_train"_a = train.protected_,
      "x_valid"_a = valid.x, "y_valid"_a = valid.y, "protected_valid"_a = valid.protected_,
      "col"_a = col, "history"_a = py::list(), "name"_a = name);
  d["initial_dataset"] = initial;
  py::list history;
  history.append(initial.attr("get_dataset_history")());
  d["history"] = history;
  d["test_data"] = py::make_tuple(test.x, test.y, test.protected_);
  d["repaired_datasets"] = py::list();
}

// ---- the constructor ----------------------------------------------------------------------

void loader_init(py::object self, py::object data, py::object label, py::object names_col,
                 py::object cat_col, py::object cont_col, py::object bias_params,
                 py::object train_valid_test_splits, py::object transforms,
                 py::object random_seed, py::object name, py::handle dataset_cls,
                 py::handle bias_params_cls) {
  py::module_ np = import("numpy");
  py::dict d = self.attr("__dict__");

  if (data.is_none()) raise(PyExc_ValueError, kNoData);
  if (label.is_none()) raise(PyExc_ValueError, kNoLabel);
  py::object label_text = py::isinstance<py::str>(label) ? label : py::str(label);
  d["label"] = label_text;

  if (names_col.is_none()) raise(PyExc_ValueError, kNoNames);
  py::array names = text_array(names_col);
  if (!position_of(names, label_text)) raise(PyExc_ValueError, kLabelNotFound);

  py::array cat, cont;
  if (cat_col.is_none() || cont_col.is_none()) {
    py::tuple guessed = utils::guess_cont_cat_col(data, names);
    cat = guessed[0];
    cont = guessed[1];
  } else {
    cat = text_array(cat_col);
    cont = text_array(cont_col);
  }

  if (bias_params.is_none()) raise(PyExc_ValueError, kNoBiasParams);
  py::object protected_name = bias_params.attr("protected");
  if (truthy(protected_name)) {
    if (!position_of(names, protected_name)) raise(PyExc_ValueError, kProtectedNotFound);
    if (protected_name.equal(label_text)) {
      raise(PyExc_ValueError,
            "'protected' column name from bias_params names the label column " +
                str(label_text) + "; the protected attribute and the label must be different "
                "columns");
    }
  } else {
    // No protected attribute named: invent a two-valued one, "A" (privileged) or "B".
    const auto number = import("random").attr("randint")(1, 1000);
    py::str feature = py::str("protected_feature") +
                      builtins_attr("format")(number, "04d");
    bias_params = bias_params_cls(
        "protected"_a = feature, "privileged"_a = "A", "unprivileged"_a = "B",
        "positive_outcome_label"_a = bias_params.attr("positive_outcome_label"),
        "negative_outcome_label"_a = bias_params.attr("negative_outcome_label"));
    py::object rows = data.attr("shape")[py::int_(0)];
    py::object values = np.attr("random").attr("choice")(py::make_tuple("A", "B"), rows);
    cat = np.attr("append")(cat, feature);
    names = np.attr("append")(names, feature);
    if (py::isinstance<py::array>(data)) {
      py::object shape = data.attr("shape");
      py::object cols = shape[py::int_(1)];
      py::object widened = np.attr("empty")(py::make_tuple(rows, cols + py::int_(1)),
                                            "dtype"_a = builtins_attr("object"));
      const py::slice all{py::none(), py::none(), py::none()};
      widened[py::make_tuple(all, py::slice(py::none(), cols, py::none()))] = data;
      widened[py::make_tuple(all, cols)] = values;
      data = widened;
    } else if (is_frame(data)) {
      data = data.attr("copy")();
      data[feature] = values;
    }
  }

  // The outcome labels must occur in the raw label column.
  py::object labels_column = py::none();
  if (is_frame(data)) {
    labels_column = data[label];
  } else if (py::isinstance<py::array>(data)) {
    auto pos = position_of(names, label_text);
    labels_column =
        data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), pos.value())];
  }
  if (!labels_column.is_none()) {
    py::object positive = bias_params.attr("positive_outcome_label");
    py::object negative = bias_params.attr("negative_outcome_label");
    if (!occurs_in(labels_column, positive)) {
      raise(PyExc_ValueError, outcome_message("positive", positive, label, labels_column));
    }
    if (!occurs_in(labels_column, negative)) {
      raise(PyExc_ValueError, outcome_message("negative", negative, label, labels_column));
    }
  }

  d["random_seed"] = random_seed;

  // Transforms in order, each on the previous one's table. The last encoder returned is
  // kept: a later transform that returns none (Dropna after EncodeLabels) does not leave
  // encoded data without its encoder.
  py::object encoder = py::none();
  if (!transforms.is_none()) {
    for (py::handle transform : py::iter(transforms)) {
      py::object result = transform.attr("encode")("data"_a = data, "cat_col"_a = cat,
                                                   "cont_col"_a = cont,
                                                   "bias_params"_a = bias_params);
      auto items = unpack(result, 2);
      data = items[0];
      if (!items[1].is_none()) encoder = items[1];
    }
  }
  d["encoder"] = encoder;
  d["natural_bias_params"] = bias_params;

  if (!encoder.is_none()) {
    // EncodeLabels fits its encoders on the text form of the values, so a number such as
    // the outcome label 1 is known to them as "1": a value the encoder refuses is encoded
    // by its text form, the way the table's own cells were.
    auto code = [](py::object column_encoder, py::object value) -> py::object {
      auto encode = [&](py::handle v) -> py::object {
        return column_encoder.attr("transform")(py::make_tuple(v))[py::int_(0)];
      };
      try {
        return encode(value);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) || py::isinstance<py::str>(value)) throw;
        try {
          return encode(py::str(value));
        } catch (py::error_already_set&) {
          throw e;
        }
      }
    };
    // A group value the protected column does not hold: said with the value and the column.
    auto group_code = [&](py::object column_encoder, const char* which) -> py::object {
      py::object value = bias_params.attr(which);
      try {
        return code(column_encoder, value);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::object column = bias_params.attr("protected");
        raise_in_handler(PyExc_ValueError,
                         std::string("'bias_params' ") + which + " value " + kelo::repr(value) +
                             " not found in the protected column " + kelo::repr(column) + "." +
                             k35 + "Please pass in a valid value for the debiasing analysis.",
                         e);
      }
    };
    py::object protected_encoder = encoder[bias_params.attr("protected")];
    py::object privileged = group_code(protected_encoder, "privileged");
    py::object unprivileged = group_code(protected_encoder, "unprivileged");
    py::object label_encoder = encoder[label_text];
    py::object positive = code(label_encoder, bias_params.attr("positive_outcome_label"));
    py::object negative = code(label_encoder, bias_params.attr("negative_outcome_label"));
    bias_params = bias_params_cls(bias_params.attr("protected"), privileged, unprivileged,
                                  positive, negative);
  }

  assemble(self, data, names, cat, cont, bias_params, train_valid_test_splits, name,
           dataset_cls);
}

py::object from_frame(py::handle loader_cls, py::object data, py::object label,
                      py::object names_col, py::object cat_col, py::object cont_col,
                      py::object bias_params, py::object train_valid_test_splits,
                      py::object transforms, py::object random_seed, py::object name) {
  if (names_col.is_none()) names_col = import("numpy").attr("array")(data.attr("columns"));
  return loader_cls("data"_a = data, "label"_a = label, "names_col"_a = names_col,
                    "cat_col"_a = cat_col, "cont_col"_a = cont_col,
                    "bias_params"_a = bias_params, "transforms"_a = transforms,
                    "train_valid_test_splits"_a = train_valid_test_splits,
                    "random_seed"_a = random_seed, "name"_a = name);
}

void init_dataset_loader(py::module_&) {
  py::options options;
  options.disable_function_signatures();  // documentation texts stand as written

  py::module_ m = module("dataset_loader");
  py::handle dataset_cls = module("dataset").attr("Dataset");
  py::handle bias_params_cls = module("biasparams").attr("BiasParams");

  py::dict ns;
  ns["__doc__"] =
      "Validate, encode and split a table into the initial Dataset and the held-out test "
      "data\n\n"
      "The loader keeps the label name, the split seed, the encoder of its transforms, the "
      "bias parameters in the table's own values (natural_bias_params) and encoded "
      "(bias_params), the split proportions, the initial dataset, the test data, the "
      "repaired datasets and the history of every dataset.";
  py::object Loader = make_class(m, "DatasetLoader", py::tuple(), ns);
  py::handle loader_cls = Loader;

  def_method(
      Loader, "__init__",
      [dataset_cls, bias_params_cls](py::object self, py::object data, py::object label,
                                     py::object names_col, py::object cat_col,
                                     py::object cont_col, py::object bias_params,
                                     py::object train_valid_test_splits, py::object transforms,
                                     py::object random_seed, py::object name) {
        loader_init(self, data, label, names_col, cat_col, cont_col, bias_params,
                    train_valid_test_splits, transforms, random_seed, name, dataset_cls,
                    bias_params_cls);
      },
      py::arg("data") = py::none(), py::arg("label") = py::none(),
      py::arg("names_col") = py::none(), py::arg("cat_col") = py::none(),
      py::arg("cont_col") = py::none(), py::arg("bias_params") = py::none(),
      py::arg("train_valid_test_splits") = py::none(), py::arg("transforms") = py::none(),
      py::arg("random_seed") = 2, py::arg("name") = py::none(),
      annotate{"bias_params", py::reinterpret_borrow<py::object>(bias_params_cls)});

  def_method(Loader, "get_initial_dataset",
             [](py::object self) -> py::object { return self.attr("initial_dataset"); });
  def_method(Loader, "get_test_data",
             [](py::object self) -> py::object { return self.attr("test_data"); });
  def_method(Loader, "get_all_repaired_dataset", [](py::object self) -> py::object {
    return builtins_attr("iter")(self.attr("repaired_datasets"));
  });
  def_method(Loader, "get_latest_repaired_dataset", [](py::object self) -> py::object {
    return self.attr("repaired_datasets")[py::int_(-1)];
  });
  def_method(
      Loader, "insert_repaired_dataset",
      [](py::object self, py::object dataset) {
        self.attr("repaired_datasets").attr("append")(dataset);
        self.attr("history").attr("append")(dataset.attr("get_dataset_history")());
      },
      py::arg("dataset"),
      "Add a repaired dataset and record its history.\n\n"
      "Insert repaired datasets through this method rather than by appending to\n"
      "repaired_datasets: only this records the dataset's history in the loader.");
  def_method(
      Loader, "__getstate__",
      [](py::object self) {
        py::dict state = self.attr("__dict__").attr("copy")();
        for (const char* key : {"initial_dataset", "test_data", "repaired_datasets", "history"}) {
          state[key] = py::none();
        }
        return state;
      },
      "Create a state for pickling this loader");

  def_function(
      m, "dataset_loader_from_pandas",
      [loader_cls](py::object data, py::object label, py::object names_col, py::object cat_col,
                   py::object cont_col, py::object bias_params,
                   py::object train_valid_test_splits, py::object transforms,
                   py::object random_seed, py::object name, py::kwargs) {
        if (!is_frame(data)) raise(PyExc_TypeError, "'data' must be a Pandas DataFrame object");
        return from_frame(loader_cls, data, label, names_col, cat_col, cont_col, bias_params,
                          train_valid_test_splits, transforms, random_seed, name);
      },
      "Build a DatasetLoader from a pandas DataFrame (column names default to the frame's).",
      py::arg("data") = py::none(), py::arg("label") = py::none(),
      py::arg("names_col") = py::none(), py::arg("cat_col") = py::none(),
      py::arg("cont_col") = py::none(), py::arg("bias_params") = py::none(),
      py::arg("train_valid_test_splits") = py::none(), py::arg("transforms") = py::none(),
      py::arg("random_seed") = 2, py::arg("name") = py::none());

  def_function(
      m, "dataset_loader_from_csv",
      [loader_cls](py::object filepath, py::object label, py::object names_col,
                   py::object cat_col, py::object cont_col, py::object bias_params,
                   py::object train_valid_test_splits, py::object transforms,
                   py::object random_seed, py::object name, py::kwargs read_options) {
        if (py::isinstance<py::str>(filepath) && py::len(filepath) == 0) {
          raise(PyExc_ValueError, "'filepath' must be a valid file path to a csv file");
        }
        py::object frame = import("pandas").attr("read_csv")(filepath, **read_options);
        return from_frame(loader_cls, frame, label, names_col, cat_col, cont_col, bias_params,
                          train_valid_test_splits, transforms, random_seed, name);
      },
      "Build a DatasetLoader from a CSV file; further keywords go to pandas.read_csv.",
      py::arg("filepath") = py::none(), py::arg("label") = py::none(),
      py::arg("names_col") = py::none(), py::arg("cat_col") = py::none(),
      py::arg("cont_col") = py::none(), py::arg("bias_params") = py::none(),
      py::arg("train_valid_test_splits") = py::none(), py::arg("transforms") = py::none(),
      py::arg("random_seed") = 2, py::arg("name") = py::none());
}

}  // namespace
KELO_MODULE_INIT(order::kDatasetLoader, init_dataset_loader);
}  // namespace kelo
