// kelo_core.dataset_loader: DatasetLoader turns a raw table (a data frame or a 2-D array with
// its column names), the label column's name and the bias parameters into a validated,
// encoded initial Dataset of training and validation rows, the held-out test rows, the
// encoder of its transforms, the bias parameters in raw and in encoded form, the split
// proportions and the lineage of every dataset derived from it. This file holds the class,
// the argument checks and the transforms; dataset_loader_assembly.cpp the split and the
// datasets.
#include "kelo_core/dataset_loader_impl.hpp"

#include "kelo_core/utils.hpp"

namespace kelo {
namespace loader {

bool is_frame(py::handle obj) { return py::isinstance(obj, import("pandas").attr("DataFrame")); }

std::optional<std::size_t> position_of(py::handle names, py::handle name) {
  std::size_t i = 0;
  for (py::handle entry : py::iter(names)) {
    if (py::reinterpret_borrow<py::object>(entry).equal(name)) return i;
    ++i;
  }
  return std::nullopt;
}

void check_width(const py::array& names, std::size_t cols) {
  if (py::len(names) != cols) {
    raise(PyExc_ValueError, "'names_col' names " + std::to_string(py::len(names)) +
                                " columns, but 'data' has " + std::to_string(cols));
  }
}

std::vector<py::object> unpack(py::handle obj, std::size_t n) {
  PyObject* it = PyObject_GetIter(obj.ptr());
  if (!it) {
    PyErr_Clear();
    raise(PyExc_TypeError, "cannot unpack non-iterable " +
                               type_name(obj) + " object");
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

}  // namespace loader

namespace {

using namespace loader;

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

// The text forms of names, as wide as the longest needs: numpy writes numbers at its widest
// text width (21 characters for int64), and names 0, 1 are then the same as names "0", "1".
py::array text_array(py::handle values) {
  py::object array = import("numpy").attr("array");
  py::object text = py::reinterpret_borrow<py::object>(py::str().get_type());
  return array(array(values, "dtype"_a = text).attr("tolist")(), "dtype"_a = text);
}

// Refuses two different names of 'names_col' with the same text form (1 and "1"): the loader
// holds every name as text and could not tell their columns apart. A name given twice as the
// same value stays allowed, as repeated column names are.
void check_distinct_text(py::object names_col, const py::array& names) {
  if (names.ndim() != 1) return;  // not a flat list of names
  py::list given(names_col);
  py::dict first;  // text form -> the first name of that form
  for (std::size_t i = 0; i < py::len(given); ++i) {
    py::str text(names[py::int_(i)]);
    py::object name = given[i];
    if (!first.contains(text)) {
      first[text] = name;
      continue;
    }
    py::object earlier = first[text];
    if (!earlier.equal(name)) {
      raise(PyExc_ValueError, "'names_col' holds the names " + kelo::repr(earlier) + " and " +
                                  kelo::repr(name) + ", which read alike as text (" +
                                  kelo::repr(text) + "): the loader holds column names as "
                                  "text, so give these columns different names");
    }
  }
}

// The frame under the text names of 'names_col', by position: the transforms, the column
// typing and the checks look its columns up by those names (a frame made from an array names
// its columns 0, 1, ...). The caller's frame keeps its own names; the data are not copied.
py::object frame_named(py::object frame, const py::array& names) {
  py::object columns = frame.attr("columns");
  check_width(names, py::len(columns));
  py::object text = import("pandas").attr("Index")(names, "dtype"_a = "object",
                                                   "name"_a = columns.attr("name"));
  if (truthy(columns.attr("equals")(text))) return frame;
  py::object named = frame.attr("copy")("deep"_a = false);
  named.attr("columns") = text;
  return named;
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
         type_name(value) + "), but the column " + str(column_name) +
         " holds text.";
}

// The distinct values of a column with its dtype, in ascending order where they sort, at most
// ten of them: "the int64 values 0, 1", "40 distinct float64 values, among them 0.0, ..., 4.5".
std::string held_values(py::handle column) {
  constexpr std::size_t kShown = 10;
  py::object values = import("pandas").attr("Series")(column, "copy"_a = false);
  const std::string dtype = str(values.attr("dtype"));
  values = values.attr("drop_duplicates")();
  try {
    values = values.attr("sort_values")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;  // values of several types: as they come
  }
  const std::size_t count = py::len(values);
  std::string text = count > kShown
                         ? std::to_string(count) + " distinct " + dtype + " values, among them "
                         : "the " + dtype + " values ";
  std::size_t i = 0;
  for (py::handle v : values.attr("head")(kShown).attr("tolist")()) {
    text += (i++ ? ", " : "") + kelo::repr(v);
  }
  return text;
}

std::string outcome_message(const char* which, py::handle value, py::handle label,
                            py::handle column) {
  return std::string("'bias_params' ") + which + " outcome label " + str(value) + " not found in " +
         str(label) + "." + k35 + "Please pass in a valid value for the debiasing analysis." +
         kind_mismatch(value, column, label);
}

// An outcome label that equals a value of the label column (0.0 or False where the column
// holds the integer 0) but that the column's encoder does not know: EncodeLabels knows the
// cells by their text form, so the value must be given as the column holds it.
std::string unencoded_outcome_message(const char* which, py::handle value, py::handle label,
                                      py::handle column) {
  return outcome_message(which, value, label, column) + " The value is given as " +
         kelo::repr(value) + " (" + type_name(value) + "), but the column " + str(label) +
         " holds " + held_values(column) + ".";
}

// Whether `value` occurs among the values of a column (a series or a 1-D array).
bool occurs_in(py::object column, py::handle value) {
  py::module_ pd = import("pandas");
  if (!py::isinstance(column, pd.attr("Series"))) {
    column = pd.attr("Series")(column, "copy"_a = false);
  }
  return truthy(column.attr("isin")(py::make_tuple(value)).attr("any")());
}

// Why the encoder of the transforms has no entry for the label or the protected column
// (`role`), and what to do: EncodeLabels encodes the categorical columns only, and a column of
// numbers with few distinct values may have been typed continuous. `typed` is the table the
// column typing ran on when the loader typed the columns (none when the caller gave both lists).
std::string no_encoder_message(const std::string& role, py::handle column, py::handle names,
                               py::handle cont, py::handle typed) {
  const std::string opening = "the " + role + " column " + kelo::repr(column) +
                              " has no encoder among those the transforms returned: ";
  const std::string or_without = ", or, for a table of numbers only, leave out EncodeLabels";
  if (!position_of(cont, column)) {
    return opening + "the label and the protected column must be among the columns the "
                     "transforms encode (for EncodeLabels, the columns of cat_col)";
  }
  if (typed.is_none()) {
    return opening + "cont_col lists it, and EncodeLabels encodes only the columns of cat_col. "
                     "Move it to cat_col" + or_without;
  }
  const std::string because = utils::typed_continuous_because(
      py::reinterpret_borrow<py::object>(typed), position_of(names, column).value());
  return opening + "the loader typed it continuous" +
         (because.empty() ? "" : " (" + because + ")") + ", and EncodeLabels encodes only categorical columns. Pass both cat_col and cont_col "
         "(given one alone, both are typed again), with " + kelo::repr(column) + " in cat_col" +
         or_without;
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
  check_distinct_text(names_col, names);
  if (!position_of(names, label_text)) raise(PyExc_ValueError, kLabelNotFound);
  if (is_frame(data)) data = frame_named(data, names);

  py::array cat, cont;
  py::object typed = py::none();  // the table the loader typed the columns of
  if (cat_col.is_none() || cont_col.is_none()) {
    typed = data;
    py::tuple guessed = utils::guess_cont_cat_col(data, names);
    cat = guessed[0];
    cont = guessed[1];
  } else {
    cat = text_array(cat_col);
    cont = text_array(cont_col);
  }

  if (bias_params.is_none()) raise(PyExc_ValueError, kNoBiasParams);
  py::object protected_name = bias_params.attr("protected");
  const bool protected_named =
      !protected_name.is_none() && !(py::isinstance<py::str>(protected_name) &&
                                     py::len(protected_name) == 0);
  if (protected_named && !py::isinstance<py::str>(protected_name)) {
    // Held as text, as the label and every column name are (a column named 0 is "0").
    protected_name = py::str(protected_name);
    bias_params = bias_params_cls(protected_name, bias_params.attr("privileged"),
                                  bias_params.attr("unprivileged"),
                                  bias_params.attr("positive_outcome_label"),
                                  bias_params.attr("negative_outcome_label"));
  }
  if (protected_named) {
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
    labels_column = data[label_text];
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
    // The encoder's entry for a column, or a KeyError that says why there is none.
    auto column_encoder = [&](py::object column, const char* role) -> py::object {
      try {
        return encoder[column];
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        raise_in_handler(PyExc_KeyError, no_encoder_message(role, column, names, cont, typed),
                         e);
      }
    };
    py::object protected_encoder = column_encoder(bias_params.attr("protected"), "protected");
    py::object privileged = group_code(protected_encoder, "privileged");
    py::object unprivileged = group_code(protected_encoder, "unprivileged");
    py::object label_encoder = column_encoder(label_text, "label");
    // An outcome label the encoder does not know passed the check on the raw column by
    // equality alone: said with the value's type and the values the column holds.
    auto outcome_code = [&](const char* which, const char* field) -> py::object {
      py::object value = bias_params.attr(field);
      try {
        return code(label_encoder, value);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) || labels_column.is_none()) throw;
        raise_in_handler(PyExc_ValueError,
                         unencoded_outcome_message(which, value, label, labels_column), e);
      }
    };
    py::object positive = outcome_code("positive", "positive_outcome_label");
    py::object negative = outcome_code("negative", "negative_outcome_label");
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
