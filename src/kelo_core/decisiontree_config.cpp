// kelo_core.decisiontree: the issue-tree configuration, completed from the table where keys
// are missing, and the names of child segments.
#include "kelo_core/decisiontree_impl.hpp"
#include "kelo_core/tree_arguments.hpp"
#include "kelo_core/tree_columns.hpp"

#include <vector>

namespace kelo::decisiontree {

const char* const kConfigKeys[9] = {"continuous",   "categorical",  "threshold",
                                    "score_feature", "protected",   "privileged",
                                    "unprivileged",  "positive_class", "negative_class"};

namespace {

// ---- configuration (issue-tree bases) ------------------------------------------------------

// A column list counts as supplied when one of its entries is true as a value.
bool supplied(py::handle list) {
  if (list.is_none()) return false;
  for (py::handle entry : list) {
    if (truthy(entry)) return true;
  }
  return false;
}

// A single value counts as missing when absent, None or false as a value.
bool missing(py::dict config, const char* key) {
  if (!config.contains(key)) return true;
  py::object v = config[key];
  return v.is_none() || !truthy(v);
}

// The distinct values of a column (or of y) that a draw can take, as a set of plain values.
// Missing values (NaN, None, NA) are never drawn: they match no row, and a NaN in a set makes
// the draw depend on the set's iteration order. Draws take the smallest values (at most two of
// them, after leaving out one given value), so for numbers the three smallest distinct values
// stand for the whole set.
py::object value_set(py::handle values) {
  py::object arr = tree_columns::number_values(values);  // numbers held as objects too
  const std::string kind = arr.attr("dtype").attr("kind").cast<std::string>();
  const bool numeric = kind == "b" || kind == "i" || kind == "u" || kind == "f";
  if (numeric && arr.attr("ndim").cast<int>() == 1) {
    if (kind == "f") arr = arr[np().attr("logical_not")(np().attr("isnan")(arr))];
    py::object smallest = np().attr("unique")(arr)[builtins_attr("slice")(3)];
    return builtins_attr("set")(smallest.attr("tolist")());
  }
  py::object distinct = pd().attr("unique")(values);
  py::object present = np().attr("logical_not")(pd().attr("isna")(distinct));
  return builtins_attr("set")(distinct[present].attr("tolist")());
}

// Where a draw takes its values from and what it chooses, for the error of an empty draw.
struct DrawSource {
  std::string values;  // "the protected column 'sex'", "y"
  const char* key;     // the config entry being chosen
};

// Takes one value out of `values` (a set): the smallest when the values are ordered, else the
// first in iteration order. An empty set raises KeyError saying which value could not be
// chosen and why (`left_out`: the value already taken, or null), or gives None when lenient.
py::object draw(py::object values, bool lenient, const DrawSource& source,
                py::handle left_out = py::handle()) {
  if (len_of(values) == 0) {
    if (lenient) return py::none();
    raise_args(PyExc_KeyError,
               py::make_tuple("cannot choose " + std::string(source.key) + ": " + source.values +
                              (left_out ? " holds no value besides " + kelo::repr(left_out)
                                        : std::string(" holds no value that is not missing"))));
  }
  try {
    return builtins_attr("min")(values);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
  }
  return builtins_attr("next")(builtins_attr("iter")(values));
}

py::object without(py::object values, py::handle value) {
  py::object out = values.attr("copy")();
  out.attr("discard")(value);
  return out;
}

// Draws the missing one(s) of a pair (first, second) of config values from `values`:
// second missing -> drawn without first; first missing -> drawn without second; both ->
// second first, then first from what remains.
void draw_pair(py::dict config, const char* first, const char* second, py::object values,
               bool lenient, const std::string& source) {
  const bool first_missing = missing(config, first);
  const bool second_missing = missing(config, second);
  if (second_missing && !first_missing) {
    py::object taken = config[first];
    config[second] = draw(without(values, taken), lenient, {source, second},
                          len_of(values) ? taken : py::handle());
  } else if (first_missing && !second_missing) {
    py::object taken = config[second];
    config[first] = draw(without(values, taken), lenient, {source, first},
                         len_of(values) ? taken : py::handle());
  } else if (first_missing && second_missing) {
    py::object s = draw(values, lenient, {source, second});
    config[second] = s;
    config[first] = draw(without(values, s), lenient, {source, first}, s);
  }
}

py::object with_default(py::dict config, const char* key, py::object dflt) {
  return config.contains(key) ? py::object(config[key]) : dflt;
}

// The position of the one column of x that `name` names, or -1 (absent, repeated or not a
// label).
py::ssize_t column_position(py::handle x, py::handle name) {
  py::object columns = x.attr("columns");
  const int present = PySequence_Contains(columns.ptr(), name.ptr());
  if (present < 0) PyErr_Clear();
  if (present != 1) return -1;
  py::object at = columns.attr("get_loc")(name);
  return py::isinstance<py::int_>(at) ? at.cast<py::ssize_t>() : -1;
}

// A tree that correlates the values of the columns it scores with y cannot score text: such a
// column is refused, naming it and how to hand over its codes instead.
void refuse_scored_text(py::dict config, py::handle x, const ConfigUse& use) {
  if (!use.scores_columns) return;
  const py::ssize_t sfi = column_position(x, config["score_feature"]);
  const py::ssize_t pidx = use.reads_protected ? column_position(x, config["protected"]) : -1;
  py::object columns = x.attr("columns");
  std::vector<py::ssize_t> scored;
  if (sfi >= 0) {
    scored.push_back(sfi);
  } else {
    for (py::ssize_t j = 0; j < len_of(columns); ++j) {
      if (j != pidx) scored.push_back(j);
    }
  }
  py::list dtypes(x.attr("dtypes"));
  for (py::ssize_t j : scored) {
    py::handle dtype = dtypes[static_cast<std::size_t>(j)];
    if (tree_columns::is_numpy_dtype(dtype) && tree_columns::dtype_kind(dtype) != 'O') continue;
    py::object column = column_at(x, py::int_(j));
    if (!tree_columns::holds_text(column)) continue;
    const std::string label = kelo::repr(columns[py::int_(j)]);
    const std::string subject = sfi >= 0 ? "the score feature " + label +
                                               " (argument 'score_feature')"
                                         : "the column " + label;
    const std::string reason =
        sfi >= 0 ? "the tree correlates the values of the score feature with y"
                 : std::string("without argument 'score_feature' the tree correlates the "
                               "values of every column") +
                       (pidx >= 0 ? " but the protected one" : "") + " with y";
    raise(PyExc_ValueError,
          "__init__(): " + subject + " holds text (dtype " + str(column.attr("dtype")) +
              "), but " + reason + ", so they must be numbers: pass the column's codes "
              "instead (EncodeLabels encodes the categorical columns of a table on the way "
              "in, and the encoder it returns, given as the tree's argument 'encoders', names "
              "the levels in segment names)");
  }
}

// These trees correlate y as they do the scored columns: a target of text (text or bytes among
// its values, pandas' `string` dtype, text categories) is refused as a scored text column is.
void refuse_text_target(py::handle y, const ConfigUse& use) {
  if (!use.scores_columns) return;
  py::object target;
  if (py::isinstance(y, pd().attr("Series"))) {
    target = py::reinterpret_borrow<py::object>(y);
  } else {
    try {
      target = pd().attr("Series")(y);
    } catch (py::error_already_set&) {
      return;  // not one column of values: growth reports what it cannot read
    }
  }
  if (!tree_columns::holds_text(target)) return;
  py::object dtype = py::getattr(y, "dtype", target.attr("dtype"));
  raise(PyExc_ValueError,
        "__init__(): the target (argument 'y') holds text (dtype " + str(dtype) +
            "), but the tree correlates the values of the columns it scores with y, so y must "
            "hold numbers: pass the codes of its values instead (a LabelEncoder's "
            "fit_transform(y), or the column's codes from EncodeLabels when y is a column of "
            "the table)");
}

}  // namespace

void complete_config(py::dict config, py::object x, py::object y, const ConfigUse& use) {
  const bool lenient = use.lenient;
  py::object continuous = with_default(config, "continuous", py::list());
  py::object categorical = with_default(config, "categorical", py::list());
  const bool has_cont = supplied(continuous);
  const bool has_cat = supplied(categorical);
  if (!(has_cont && has_cat)) {
    py::object columns = x.attr("columns");
    if (has_cont) {
      py::list rest;
      for (py::handle c : columns) {
        if (!contains(continuous, c)) rest.append(c);
      }
      categorical = rest;
    } else if (has_cat) {
      py::list rest;
      for (py::handle c : columns) {
        if (!contains(categorical, c)) rest.append(c);
      }
      continuous = rest;
    } else {
      py::tuple kinds = utils_attr("guess_cont_cat_col")(x, builtins_attr("list")(columns));
      categorical = kinds[0];
      continuous = kinds[1];
    }
  }
  config["continuous"] = continuous;
  config["categorical"] = categorical;
  config["threshold"] = with_default(config, "threshold", py::float_(0.5));
  config["score_feature"] = with_default(config, "score_feature", py::none());
  py::object first_column = x.attr("columns")[py::int_(0)];
  const bool protected_given = config.contains("protected");
  config["protected"] = with_default(config, "protected", first_column);
  const bool draws_groups = missing(config, "privileged") || missing(config, "unprivileged");

  // A name read as one column must name one column (the table reads a repeated one as several).
  if (use.reads_protected || draws_groups) {
    py::object name = config["protected"];
    require_unique_column(x, name,
                          "the protected column " + kelo::repr(name) +
                              (protected_given
                                   ? std::string(" (argument 'protected')")
                                   : std::string(" (the first column, as argument 'protected' "
                                                 "is not given)")));
  }
  if (use.reads_score_feature) {
    py::object name = config["score_feature"];
    require_unique_column(x, name, "the score feature " + kelo::repr(name) +
                                       " (argument 'score_feature')");
  }

  if (draws_groups) {
    if (!config.contains("privileged")) config["privileged"] = py::none();
    if (!config.contains("unprivileged")) config["unprivileged"] = py::none();
    py::object values;
    try {
      values = value_set(x[config["protected"]]);
    } catch (py::error_already_set& e) {
      if (!lenient || !e.matches(PyExc_KeyError)) throw;
      values = builtins_attr("set")();
    }
    draw_pair(config, "privileged", "unprivileged", values, lenient,
              "the protected column " + kelo::repr(config["protected"]));
  }
  if (missing(config, "positive_class") || missing(config, "negative_class")) {
    if (!config.contains("positive_class")) config["positive_class"] = py::none();
    if (!config.contains("negative_class")) config["negative_class"] = py::none();
    draw_pair(config, "positive_class", "negative_class", value_set(y), lenient, "y");
  }
  for (const char* key : {"privileged", "unprivileged", "positive_class", "negative_class"}) {
    if (!config.contains(key)) config[key] = py::none();
  }
  refuse_scored_text(config, x, use);
  refuse_text_target(y, use);
}

py::object py_max(py::object a, py::object b) { return greater(b, a) ? b : a; }

py::object numpy_cut_values(py::object values, py::object min_samples,
                            py::object number_of_samples, bool trace) {
  py::object ratio = divide(min_samples, number_of_samples);
  py::object step = py_max(ratio, py::float_(0.01));
  if (trace) debug("Quantile Step = " + str(step));
  const py::ssize_t k =
      builtins_attr("int")(np().attr("floor")(divide(py::int_(1), step))).cast<py::ssize_t>();
  py::list probs;
  for (py::ssize_t i = 1; i < k; ++i) probs.append(times(py::int_(i), step));
  py::object row_values = np().attr("unique")(np().attr("quantile")(values, probs));
  if (len_of(row_values) == 0) {
    py::list one;
    one.append(np().attr("median")(values));
    row_values = one;
  }
  return row_values;
}

std::string child_name(py::handle parent_name, py::handle column_label, const char* symbol,
                       py::handle value, py::handle config) {
  std::string text = str(value);
  if (config && !config.is_none() && contains(config, py::str("encoders"))) {
    py::object encoders = config[py::str("encoders")];
    if (truthy(encoders) && contains(encoders, column_label)) {
      py::object code = builtins_attr("int")(value);
      py::object encoder = encoders[column_label];
      // A plain LabelEncoder decodes a known code as its classes_ entry: read it directly
      // (named nodes are many, inverse_transform's checks cost more than the naming); any
      // other encoder, or a code it does not know, goes through inverse_transform.
      static PyObject* label_encoder = nullptr;
      if (!label_encoder) {
        label_encoder = py::object(import("sklearn.preprocessing").attr("LabelEncoder")).release().ptr();
      }
      py::object classes = Py_TYPE(encoder.ptr()) == reinterpret_cast<PyTypeObject*>(label_encoder)
                               ? py::getattr(encoder, "classes_", py::none())
                               : py::object(py::none());
      const Py_ssize_t k = PyLong_AsSsize_t(code.ptr());
      if (k == -1 && PyErr_Occurred()) PyErr_Clear();
      if (!classes.is_none() && k >= 0 && k < static_cast<Py_ssize_t>(py::len(classes))) {
        text = str(classes[py::int_(k)]);
      } else {
        py::list one;
        one.append(code);
        text = str(encoder.attr("inverse_transform")(one)[py::int_(0)]);
      }
    }
  }
  const std::string condition = "'" + str(column_label) + "' " + symbol + " " + text;
  if (parent_name && truthy(parent_name)) return str(parent_name) + " and " + condition;
  return condition;
}


}  // namespace kelo::decisiontree
