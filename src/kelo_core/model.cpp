// kelo_core.model: the wrapper through which every pipeline trains and queries its classifier,
// and the three default estimators with their fixed settings.
//
// A model's state is its instance __dict__ (model_architecture, model_fitted, _model_fit_run),
// so models pickle with the default protocol and come back without running a constructor.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "kelo_core/bind/common.hpp"
#include "kelo_core/column_numbers.hpp"

namespace kelo {
namespace {

bool is_true(py::handle obj) {
  const int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Shared bodies of fit and predict.
py::object fit(py::object self, py::object x, py::object y) {
  py::object fitted = self.attr("model_architecture").attr("fit")(x, y);
  self.attr("model_fitted") = fitted;
  self.attr("_model_fit_run") = true;
  return py::none();
}

py::object predict(py::object self, py::object x) {
  return self.attr("model_fitted").attr("predict")(x);
}

void def_fit_predict(py::handle cls) {
  def_method(cls, "fit", &fit, py::arg("x"), py::arg("y"));
  def_method(cls, "predict", &predict, py::arg("x"));
}

// ---- what the default wrappers hand their estimator ---------------------------------------
//
// A default wrapper's estimator gets only a two-dimensional table of numbers with at least one
// row, and labels in one dimension, one per row: the boosted-tree library reads a text as the
// name of a file to load and ends the process on some values it cannot read. One check serves
// the three wrappers, so they refuse alike and in the same words; what passes goes on to the
// estimator unchanged, but for `object` values that are all numbers, which go on as the numbers
// they are (column_numbers.hpp): the loader hands on every column of a table with one `object`
// column as objects, and scikit-learn takes such labels for no kind of labels at all.

struct TableShape {
  py::ssize_t rows, columns;
};

[[noreturn]] void refuse(py::handle type, const char* fn, const char* arg,
                         const std::string& why) {
  raise(type, std::string(fn) + "() argument '" + arg + "' " + why);
}

[[noreturn]] void refuse_x(py::handle type, const char* fn, const std::string& why) {
  refuse(type, fn, "x", why);
}

// An argument read as a numpy array, in the words of its errors.
struct ArrayArgument {
  const char* name;
  int ndim;
  const char* kind;      // what it must be
  const char* examples;  // the usual types of such a value
  const char* shape;     // its dimensions
};
constexpr ArrayArgument kTable{"x", 2, "a two-dimensional table of numbers",
                               "a numpy array or a pandas DataFrame",
                               "two-dimensional (rows by features)"};
constexpr ArrayArgument kLabels{"y", 1, "a one-dimensional sequence of labels",
                                "a numpy array, a list or a pandas Series",
                                "one-dimensional (one label per row)"};

// `value`, given to the function `fn` as `arg`, as the numpy array it reads as: anything numpy
// reads as an array of arg.ndim dimensions (an array, nested lists, a pandas object).
py::object array_argument(const char* fn, const ArrayArgument& arg, py::handle value) {
  if (!py::isinstance<py::array>(value) && !PyList_Check(value.ptr()) &&
      !PyTuple_Check(value.ptr()) && !py::hasattr(value, "__array__")) {
    refuse(PyExc_TypeError, fn, arg.name, std::string("must be ") + arg.kind + " (" +
                                              arg.examples + "), not " + type_name(value));
  }
  py::object array;
  try {
    array = numpy().attr("asarray")(value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    raise_in_handler(PyExc_ValueError,
                     std::string(fn) + "() argument '" + arg.name + "' must be " + arg.kind +
                         ": " + str(e.value()),
                     e);
  }
  if (array.attr("ndim").cast<int>() != arg.ndim) {
    refuse(PyExc_ValueError, fn, arg.name,
           std::string("must be ") + arg.shape + ", not of shape " + repr(array.attr("shape")));
  }
  return array;
}

// Values of one dtype (a whole array's or one frame column's) are numbers when numpy reads them
// as floats, as the estimators convert them: numeric and boolean dtypes at once, objects, texts
// and categories by trying that conversion; complex numbers, dates and records never.
bool plain_numbers(py::handle dtype) {
  const std::string kind = str(dtype.attr("kind"));
  return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

void check_numbers(const char* fn, py::handle dtype, py::handle values, const std::string& where) {
  if (plain_numbers(dtype)) return;
  const std::string kind = str(dtype.attr("kind"));
  if (kind == "c" || kind == "M" || kind == "m" || kind == "V") {
    refuse_x(PyExc_TypeError, fn, "must hold numbers" + where + ", not values of dtype " +
                                      str(dtype));
  }
  try {
    numpy().attr("asarray")(values, "dtype"_a = "float64");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    raise_in_handler(PyExc_TypeError,
                     std::string(fn) + "() argument 'x' must hold numbers" + where + ": " +
                         str(e.value()),
                     e);
  }
}

TableShape shape_of(py::handle shaped) {
  py::tuple shape(shaped.attr("shape"));
  return {shape[0].cast<py::ssize_t>(), shape[1].cast<py::ssize_t>()};
}

// A table as its estimator gets it, and its rows and columns.
struct Table {
  py::object value;
  TableShape shape;
};

// `x`, given to the function `fn`, once it is known to be a table of numbers: a data frame, a
// sparse matrix, or anything numpy reads as a two-dimensional array (an array, nested lists).
// An `object` column (or array) of numbers goes on as those numbers, a frame in a shallow copy.
Table table_of(const char* fn, py::object x) {
  if (is_instance(x, pandas().attr("DataFrame"))) {
    py::object frame = column_numbers::number_table(x);
    py::list dtypes(frame.attr("dtypes"));
    py::list labels(frame.attr("columns"));
    for (std::size_t j = 0; j < dtypes.size(); ++j) {
      if (plain_numbers(dtypes[j])) continue;
      py::object column =
          frame.attr("iloc")[py::make_tuple(builtins_attr("slice")(py::none()), py::int_(j))];
      check_numbers(fn, dtypes[j], column, " (column " + repr(labels[j]) + ")");
    }
    return {frame, shape_of(frame)};
  }
  // A sparse matrix can only come from an imported scipy.sparse.
  py::object sparse = import("sys").attr("modules").attr("get")("scipy.sparse");
  if (!sparse.is_none() && truthy(sparse.attr("issparse")(x))) {
    check_numbers(fn, x.attr("dtype"), x, "");
    return {x, shape_of(x)};
  }
  py::object array = array_argument(fn, kTable, x);
  py::object numbers = column_numbers::number_table(array);
  check_numbers(fn, numbers.attr("dtype"), numbers, "");
  return {numbers.is(array) ? x : numbers, shape_of(array)};
}

// `x` as table_of reads it; a table without rows is refused (scikit-learn's estimators refuse
// one, the boosted trees would fit and predict on it).
Table checked_table(const char* fn, py::object x) {
  Table table = table_of(fn, x);
  if (table.shape.rows == 0) refuse_x(PyExc_ValueError, fn, "has no rows; at least one is needed");
  return table;
}

// The labels `y` of fit, read as the array `labels`, as the estimator gets them. `object`
// labels that are all numbers go on as those numbers and all booleans as booleans; all texts
// (class names) go on as given; any other mix is refused here, as scikit-learn reads it as no
// kind of labels.
py::object labels_of(py::object y, py::object labels) {
  if (column_numbers::dtype_kind(labels.attr("dtype")) != 'O') return y;
  py::object numbers = column_numbers::number_table(labels);
  if (!numbers.is(labels)) return numbers;
  // (Held: a type's name may be computed by Python code, which may rewrite the labels.)
  const std::vector<py::object> held =
      column_numbers::held_values(numpy().attr("ascontiguousarray")(labels));
  bool texts = true, booleans = true;
  std::vector<std::string> types;
  for (const py::object& label : held) {
    texts = texts && PyUnicode_Check(label.ptr());
    booleans = booleans && PyBool_Check(label.ptr());
    const std::string type = type_name(label);
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  }
  if (texts) return y;
  if (booleans) return labels.attr("astype")("bool");
  refuse(PyExc_TypeError, "fit", "y",
         "must hold numbers, texts or booleans as labels, all of one kind, not values of " +
             std::string(types.size() == 1 ? "type " : "types ") + listed(types));
}

py::object checked_fit(py::object self, py::object x, py::object y) {
  const Table table = checked_table("fit", x);
  py::object labels = array_argument("fit", kLabels, y);
  const py::ssize_t entries = labels.attr("shape")[py::int_(0)].cast<py::ssize_t>();
  if (entries != table.shape.rows) {
    refuse_x(PyExc_ValueError, "fit",
             "has " + std::to_string(table.shape.rows) + " rows but argument 'y' has " +
                 std::to_string(entries) + " entries; every row needs its label");
  }
  return fit(self, table.value, labels_of(y, labels));
}

py::object checked_predict(py::object self, py::object x) {
  py::object fitted = self.attr("model_fitted");
  if (fitted.is_none()) {
    py::object not_fitted = import("sklearn.exceptions").attr("NotFittedError");
    raise(not_fitted, "predict() cannot be used yet: this " + type_name(self) +
                          " must be fitted first (call fit(x, y))");
  }
  py::object predict = fitted.attr("predict");
  const Table table = checked_table("predict", x);
  py::object fitted_columns = py::getattr(fitted, "n_features_in_", py::none());
  if (PyLong_Check(fitted_columns.ptr()) &&
      fitted_columns.cast<py::ssize_t>() != table.shape.columns) {
    refuse_x(PyExc_ValueError, "predict",
             "has " + std::to_string(table.shape.columns) +
                 " columns but the model was fitted on " + str(fitted_columns));
  }
  return predict(table.value);
}

// A default wrapper: builds its estimator from the class found under `estimator` in the
// module's namespace when called (None there when the estimator libraries are missing, and
// calling None fails with TypeError).
template <typename Build>
void default_wrapper(py::module_ m, py::handle base, const char* name, const char* algorithm,
                     const char* doc, Build build) {
  py::dict ns;
  ns["NAME"] = algorithm;
  ns["__doc__"] = doc;
  py::object cls = make_class(m, name, py::make_tuple(base), ns);
  py::handle mod = m;
  def_method(cls, "__init__", [mod, build](py::object self, py::kwargs) {
    self.attr("model_architecture") = build(mod);
    self.attr("model_fitted") = py::none();
    self.attr("_model_fit_run") = false;
  });
  def_method(cls, "fit", &checked_fit, py::arg("x"), py::arg("y"));
  def_method(cls, "predict", &checked_predict, py::arg("x"));
}

// The default estimators' classes: attribute name, module, class name.
constexpr const char* kEstimators[][3] = {
    {"RandomForestClassifier", "sklearn.ensemble", "RandomForestClassifier"},
    {"LogisticRegression", "sklearn.linear_model", "LogisticRegression"},
    {"XGBClassifier", "xgboost", "XGBClassifier"}};

void init_model(py::module_&) {
  py::module_ m = module("model");
  m.doc() = "\nKELO Core data model representations\n";

  // The three estimator classes, imported together when one of them is first read: when any
  // of them is missing all three names hold None and a Model with a caller's estimator still
  // works.
  for (const auto& row : kEstimators) {
    const std::string name = row[0];
    lazy_attr(m, row[0], [name](py::module_& mod) -> py::object {
      std::vector<py::object> found;
      try {
        for (const auto& e : kEstimators) found.push_back(import(e[1]).attr(e[2]));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        found.assign(std::size(kEstimators), py::none());
      }
      py::object asked = py::none();
      for (std::size_t i = 0; i < found.size(); ++i) {
        mod.attr(kEstimators[i][0]) = found[i];
        if (name == kEstimators[i][0]) asked = found[i];
      }
      return asked;
    });
  }

  py::dict ns;
  ns["NAME"] = py::none();
  ns["__doc__"] = "User supplied dataset model";
  py::object Model = make_class(m, "Model", py::tuple(), ns);
  def_method(
      Model, "__init__",
      [](py::object self, py::object architecture, py::object fitted, py::kwargs) {
        // The trained estimator's truth is asked only when the architecture is absent.
        const bool has_architecture = is_true(architecture);
        if (!has_architecture && !is_true(fitted)) {
          raise(PyExc_ValueError, "model_architecture or model_fitted must be provided");
        }
        self.attr("model_fitted") = fitted;
        // A model built from a trained estimator alone retrains that very object on fit.
        self.attr("model_architecture") = has_architecture ? architecture : fitted;
        self.attr("_model_fit_run") = false;
      },
      py::arg("model_architecture") = py::none(), py::arg("model_fitted") = py::none());
  def_fit_predict(Model);
  def_property(Model, "has_model_fit_run",
               [](py::object self) -> py::object { return self.attr("_model_fit_run"); });

  default_wrapper(m, Model, "DefaultRandomForestClassifier", "RandomForest",
                  " Wrapper for sklearn Random Forest Classifier", [](py::handle mod) {
                    return mod.attr("RandomForestClassifier")(
                        "n_estimators"_a = 100, "min_samples_leaf"_a = 3,
                        "max_features"_a = 0.5, "max_depth"_a = 30, "n_jobs"_a = -1,
                        "oob_score"_a = false, "random_state"_a = 4);
                  });
  default_wrapper(m, Model, "DefaultXGBoostClassifier", "XGBoost",
                  " Wrapper for XGBoost Classifier", [](py::handle mod) {
                    return mod.attr("XGBClassifier")(
                        "use_label_encoder"_a = false, "eval_metric"_a = "logloss",
                        "random_state"_a = 4, "verbosity"_a = 0, "silent"_a = true);
                  });
  default_wrapper(m, Model, "DefaultLogisticRegression", "LogisticRegression",
                  " Wrapper for sklearn Logistic Regression", [](py::handle mod) {
                    return mod.attr("LogisticRegression")("random_state"_a = 4,
                                                          "max_iter"_a = 1000);
                  });
}

}  // namespace
KELO_MODULE_INIT(order::kModel, init_model);
}  // namespace kelo
