// kelo_core.decisiontree: the segmentation trees.
//
// BaseDecisionTree (a node that grows inside its constructor), KeloBaseDecisionTree (issue-tree
// configuration, leaf and segment rules, split search) and the three issue trees: proxy,
// correlation and skew. All five are ordinary Python classes (the two bases on abc.ABCMeta), so
// they subclass like classes written in Python.
//
// Two ways to grow a tree:
// - the engine (decisiontree_engine.cpp): the three issue trees, and subclasses that keep every
//   growth and scoring method, grow in the core library; their nodes are built afterwards, and
//   a node's mask and row copies are made when first read;
// - the per-call path (this file): every node is constructed through its class, calls its own
//   scoring methods and constructs its children, so a subclass that overrides any of them is
//   honoured. It also runs whenever the root logger traces at debug level, since it writes the
//   trace of every candidate. Its depth is bounded: it raises RecursionError before the stack
//   runs out.
#include "kelo_core/decisiontree_engine.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kelo::decisiontree {

const char* const kConfigKeys[9] = {"continuous",   "categorical",  "threshold",
                                    "score_feature", "protected",   "privileged",
                                    "unprivileged",  "positive_class", "negative_class"};

namespace {

// ---- small helpers ------------------------------------------------------------------------

py::module_ np() { return import("numpy"); }
py::module_ pd() { return import("pandas"); }

bool truthy(py::handle h) {
  const int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool greater(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}



py::object abs_of(py::handle v) {
  auto r = py::reinterpret_steal<py::object>(PyNumber_Absolute(v.ptr()));
  if (!r) throw py::error_already_set();
  return r;
}

py::object checked(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
py::object minus(py::handle a, py::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object plus(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
py::object times(py::handle a, py::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object divide(py::handle a, py::handle b) {
  return checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
// Rich comparison with Python's semantics (reflected operands, arrays answer element-wise).
py::object compare(py::handle a, py::handle b, int op) {
  return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}
bool compare_bool(py::handle a, py::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
py::object compare_eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
py::object compare_le(py::handle a, py::handle b) { return compare(a, b, Py_LE); }
py::object compare_gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
// Element-wise AND of two boolean arrays.
py::object both(py::handle a, py::handle b);
py::ssize_t index_of(py::handle v) {
  py::object i = checked(PyNumber_Index(v.ptr()));
  return i.cast<py::ssize_t>();
}



py::object slice_all() { return builtins_attr("slice")(py::none()); }

// frame.iloc[:, j]
py::object column_at(py::handle frame, py::handle j) {
  return frame.attr("iloc")[py::make_tuple(slice_all(), j)];
}

// A boolean numpy array of n entries from a comparison result (numpy answers a failed
// element-wise comparison with one scalar).
py::object bool_array(py::handle values, py::ssize_t n) {
  py::object arr = np().attr("asarray")(values, "dtype"_a = "bool");
  if (arr.attr("ndim").cast<int>() == 0) {
    return np().attr("full")(n, arr.attr("item")(), "dtype"_a = "bool");
  }
  return arr;
}

py::object as_numpy(py::handle values) { return np().attr("asarray")(values); }

py::object both(py::handle a, py::handle b) { return np().attr("logical_and")(a, b); }

py::object utils_attr(const char* name) { return import("kelo_core.utils").attr(name); }

// Position of `label` among the columns of x when it is one of them, else -1.
py::ssize_t position_if_column(py::handle x, py::handle label) {
  py::object columns = x.attr("columns");
  if (!contains(columns, label)) return -1;
  return columns.attr("get_loc")(label).cast<py::ssize_t>();
}

py::object label_at(py::handle x, py::handle position) {
  if (position.is_none()) return py::none();
  return x.attr("columns")[position];
}

py::ssize_t len_of(py::handle h) { return py::len(h); }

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
// Draws take the smallest values (at most two of them, after leaving out one given value), so
// for numbers without NaN the three smallest distinct values stand for the whole set.
py::object value_set(py::handle values) {
  py::object arr = np().attr("asarray")(values);
  const std::string kind = arr.attr("dtype").attr("kind").cast<std::string>();
  const bool numeric = kind == "b" || kind == "i" || kind == "u" ||
                       (kind == "f" && !np().attr("isnan")(arr).attr("any")().cast<bool>());
  if (numeric && arr.attr("ndim").cast<int>() == 1) {
    py::object smallest = np().attr("unique")(arr)[builtins_attr("slice")(3)];
    return builtins_attr("set")(smallest.attr("tolist")());
  }
  return builtins_attr("set")(pd().attr("unique")(values).attr("tolist")());
}

// Takes one value out of `values` (a set): the smallest when the values are ordered, else the
// first in iteration order. An empty set raises KeyError like set.pop(), or gives None when
// lenient.
py::object draw(py::object values, bool lenient) {
  if (len_of(values) == 0) {
    if (lenient) return py::none();
    raise_args(PyExc_KeyError, py::make_tuple("pop from an empty set"));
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
               bool lenient) {
  const bool first_missing = missing(config, first);
  const bool second_missing = missing(config, second);
  if (second_missing && !first_missing) {
    config[second] = draw(without(values, config[first]), lenient);
  } else if (first_missing && !second_missing) {
    config[first] = draw(without(values, config[second]), lenient);
  } else if (first_missing && second_missing) {
    py::object s = draw(values, lenient);
    config[second] = s;
    config[first] = draw(without(values, s), lenient);
  }
}

py::object with_default(py::dict config, const char* key, py::object dflt) {
  return config.contains(key) ? py::object(config[key]) : dflt;
}

}  // namespace

void complete_config(py::dict config, py::object x, py::object y, bool lenient) {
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
  config["protected"] = with_default(config, "protected", first_column);

  if (missing(config, "privileged") || missing(config, "unprivileged")) {
    if (!config.contains("privileged")) config["privileged"] = py::none();
    if (!config.contains("unprivileged")) config["unprivileged"] = py::none();
    py::object values;
    try {
      values = value_set(x[config["protected"]]);
    } catch (py::error_already_set& e) {
      if (!lenient || !e.matches(PyExc_KeyError)) throw;
      values = builtins_attr("set")();
    }
    draw_pair(config, "privileged", "unprivileged", values, lenient);
  }
  if (missing(config, "positive_class") || missing(config, "negative_class")) {
    if (!config.contains("positive_class")) config["positive_class"] = py::none();
    if (!config.contains("negative_class")) config["negative_class"] = py::none();
    draw_pair(config, "positive_class", "negative_class", value_set(y), lenient);
  }
  for (const char* key : {"privileged", "unprivileged", "positive_class", "negative_class"}) {
    if (!config.contains(key)) config[key] = py::none();
  }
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

namespace {

// ---- the classes ----------------------------------------------------------------------------

struct Classes {
  py::handle base, kelo, proxy, correlation, skew;
  py::handle node_attribute;
};
Classes& classes() {
  static Classes c;
  return c;
}

// Methods that growth and scoring rely on: a class that overrides any of them grows through
// the per-call path.
const char* const kEngineMethods[] = {
    "__init__",           "calculate_score",        "find_best_split",
    "isleaf",             "stop_split",             "build_decision_tree",
    "create_split_node",  "score_split_categorical", "score_split_continuous",
    "score_segment",      "corr_diff_abs",          "_score_masked_segment"};

// The object a class resolves `name` to (first class of the MRO that defines it).
py::object resolve(py::handle cls, const char* name) {
  for (py::handle klass : cls.attr("__mro__")) {
    py::dict d = klass.attr("__dict__");
    if (d.contains(name)) return d[name];
  }
  return py::none();
}

// The engine kind of a tree class, when it keeps every method of one of the issue trees.
bool engine_kind(py::handle cls, TreeKind* kind) {
  const Classes& c = classes();
  const std::pair<py::handle, TreeKind> issue_trees[] = {
      {c.proxy, TreeKind::kProxy},
      {c.correlation, TreeKind::kCorrelation},
      {c.skew, TreeKind::kSkew}};
  for (const auto& [tree_cls, k] : issue_trees) {
    if (!PyObject_IsSubclass(cls.ptr(), tree_cls.ptr())) continue;
    for (const char* name : kEngineMethods) {
      if (!resolve(cls, name).is(resolve(tree_cls, name))) return false;
    }
    *kind = k;
    return true;
  }
  return false;
}

// BaseDecisionTree.__init__
void base_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build,
               py::object segment_name, py::kwargs) {
  self.attr("x") = x;
  self.attr("y") = y;
  const py::ssize_t n_rows = len_of(x);
  if (len_of(mask) == 0) {
    mask = np().attr("ones")(n_rows, "dtype"_a = "bool");
  } else {
    mask = np().attr("array")(mask);
    if (mask.attr("ndim").cast<int>() != 1 ||
        mask.attr("dtype").attr("kind").cast<std::string>() != "b") {
      raise(PyExc_TypeError, "mask must be a one-dimensional sequence of booleans, got dtype " +
                                 str(mask.attr("dtype")));
    }
    if (len_of(mask) != n_rows) {
      raise(PyExc_IndexError, "mask holds " + std::to_string(len_of(mask)) +
                                  " entries for a table of " + std::to_string(n_rows) + " rows");
    }
  }
  self.attr("mask") = mask;
  self.attr("children") = py::list();
  self.attr("score") = py::float_(std::numeric_limits<double>::quiet_NaN());
  self.attr("split_column") = py::none();
  self.attr("split_items") = py::list();
  self.attr("depth") = depth;
  self.attr("min_samples") = min_samples;
  self.attr("max_depth") = max_depth;
  self.attr("number_of_samples") = np().attr("sum")(mask);
  self.attr("number_of_features") = x.attr("shape")[py::int_(1)];
  // x_mask and y_mask are computed when first read (class-level descriptors).
  self.attr("segment_name") = segment_name;

  const bool grow = truthy(build);
  TreeKind kind;
  if (engine_kind(py::type::of(self), &kind) && grow_with_engine(self, kind, grow)) return;

  self.attr("score") = self.attr("calculate_score")();
  if (grow) {
    if (debug_on()) {
      if (truthy(segment_name)) {
        debug("Expanding node for " + str(segment_name) + " with " +
              str(self.attr("number_of_samples")) + " samples and score = " +
              str(self.attr("score")));
      } else {
        debug("Expanding root with " + str(self.attr("number_of_samples")) +
              " samples and score = " + str(self.attr("score")));
      }
    }
    self.attr("build_decision_tree")();
  }
}

bool base_isleaf(py::object self) {
  return compare_bool(self.attr("number_of_samples"), self.attr("min_samples"), Py_LT);
}

bool base_stop_split(py::object self) {
  py::object n = self.attr("number_of_samples");
  py::object min_samples = self.attr("min_samples");
  py::object max_depth = self.attr("max_depth");
  py::int_ zero(0);
  if (greater(min_samples, zero) && compare_bool(n, min_samples, Py_LT)) return true;
  if (greater(max_depth, zero) && compare_bool(self.attr("depth"), max_depth, Py_GE)) return true;
  return compare_bool(self.attr("score"), np().attr("inf"), Py_EQ);
}

// Creates one child of `self` (its predicate applied to the split column and value).
py::object create_split_node(py::object self, py::object predicate, py::object split_value,
                             py::object split_symbol, py::object child_class,
                             py::object column_name) {
  py::object x = self.attr("x");
  py::object config = py::getattr(self, "config", py::dict());
  const std::string name =
      child_name(self.attr("segment_name"), column_name,
                 split_symbol.cast<std::string>().c_str(), split_value, config);
  py::object column = column_at(x, self.attr("split_column"));
  py::object selected = bool_array(predicate(column, split_value), len_of(x));
  py::object child_mask = np().attr("logical_and")(self.attr("mask"), selected);
  if (debug_on()) debug("Creating split " + name);
  const bool expand =
      compare_bool(np().attr("sum")(child_mask), self.attr("min_samples"), Py_GE);
  py::dict kwargs;
  for (auto item : py::dict(config)) kwargs[item.first] = item.second;
  return child_class("x"_a = x, "y"_a = self.attr("y"), "mask"_a = child_mask,
                     "depth"_a = plus(self.attr("depth"), py::int_(1)),
                     "min_samples"_a = self.attr("min_samples"),
                     "max_depth"_a = self.attr("max_depth"), "segment_name"_a = name,
                     "build"_a = expand, **kwargs);
}

// BaseDecisionTree.build_decision_tree: the per-call growth of one node.
void base_build(py::object self) {
  self.attr("children") = py::list();
  if (truthy(self.attr("isleaf")())) return;
  py::object found = self.attr("find_best_split")();
  py::sequence triple = found;
  if (len_of(triple) != 3) raise(PyExc_ValueError, "find_best_split must return three values");
  py::object split_score = triple[0];
  py::object split_column = triple[1];
  py::object split_items = triple[2];
  self.attr("split_column") = split_column;
  self.attr("split_items") = split_items;
  py::object x = self.attr("x");
  if (debug_on()) {
    debug("Best split is for feature " + str(label_at(x, split_column)) + " for values " +
          str(split_items) + " with score " + str(split_score));
  }
  if (truthy(self.attr("stop_split")()) || compare_bool(split_score, py::float_(0.0), Py_EQ)) {
    return;
  }
  if (split_column.is_none()) return;  // no column offered a split

  py::object column_name = label_at(x, split_column);
  py::object cls = py::type::of(self);
  py::module_ op = import("operator");
  std::vector<std::pair<py::object, py::object>> children;  // (value, predicate) by symbol
  std::vector<std::string> symbols;
  if (len_of(split_items) == 1) {
    py::object v = split_items[py::int_(0)];
    children = {{v, op.attr("le")}, {v, op.attr("gt")}};
    symbols = {"<=", ">"};
  } else {
    for (py::handle v : split_items) {
      children.emplace_back(py::reinterpret_borrow<py::object>(v), op.attr("eq"));
      symbols.push_back("=");
    }
  }
  // A split that keeps every row of the node on one side would grow the same rows again.
  py::object column = column_at(x, split_column);
  py::object mask = self.attr("mask");
  py::object n = self.attr("number_of_samples");
  for (const auto& [value, predicate] : children) {
    py::object rows =
        np().attr("logical_and")(mask, bool_array(predicate(column, value), len_of(x)));
    if (compare_bool(np().attr("sum")(rows), n, Py_EQ)) return;
  }
  ensure_stack_room("growing a decision tree");
  if (Py_EnterRecursiveCall(" while growing a decision tree")) throw py::error_already_set();
  try {
    py::list grown;
    for (std::size_t i = 0; i < children.size(); ++i) {
      py::object child = self.attr("create_split_node")(
          children[i].second, children[i].first, symbols[i], cls, column_name);
      grown.append(child);
    }
    self.attr("children") = grown;
  } catch (...) {
    Py_LeaveRecursiveCall();
    throw;
  }
  Py_LeaveRecursiveCall();
}

// get_segments without recursion: the topmost valid nodes, children in order; a later mask
// replaces an earlier one under the same name and keeps its position.
py::dict get_segments(py::object self) {
  py::handle base_method = resolve(classes().base, "get_segments");
  py::dict out;
  std::vector<py::object> stack = {self};
  bool first = true;
  while (!stack.empty()) {
    py::object node = stack.back();
    stack.pop_back();
    if (!first && !resolve(py::type::of(node), "get_segments").is(base_method)) {
      py::dict sub = node.attr("get_segments")();
      for (auto item : sub) out[item.first] = item.second;
      continue;
    }
    first = false;
    if (truthy(node.attr("is_valid_segment")())) {
      py::object name = node.attr("segment_name");
      if (!truthy(name)) name = py::str("all");
      out[name] = node.attr("mask");
      continue;
    }
    py::list kids = node.attr("children");
    for (py::ssize_t i = len_of(kids); i-- > 0;) stack.push_back(kids[py::int_(i)]);
  }
  return out;
}

void tree_traversal(py::object self, py::object indent) {
  py::handle base_method = resolve(classes().base, "tree_traversal");
  py::object print = builtins_attr("print");
  py::object counter = import("collections").attr("Counter");
  std::vector<std::pair<py::object, py::ssize_t>> stack = {{self, index_of(indent)}};
  bool first = true;
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!first && !resolve(py::type::of(node), "tree_traversal").is(base_method)) {
      node.attr("tree_traversal")(depth);
      continue;
    }
    first = false;
    const std::string tabs(static_cast<std::size_t>(std::max<py::ssize_t>(depth, 0)), '\t');
    if (truthy(node.attr("isleaf")())) {
      print(tabs + " Leaf " + str(node.attr("segment_name")) + " with score = " +
            str(node.attr("score")) + " and " + str(node.attr("number_of_samples")) +
            " samples - decision set " + str(counter(node.attr("y_mask"))));
      continue;
    }
    print(tabs + " Node with split at feature " +
          str(label_at(node.attr("x"), node.attr("split_column"))) + " (" +
          str(node.attr("split_items")) + ") and " + str(node.attr("number_of_samples")) +
          " samples");
    py::list kids = node.attr("children");
    for (py::ssize_t i = len_of(kids); i-- > 0;) stack.emplace_back(kids[py::int_(i)], depth + 1);
  }
}

// A copy of the node's state for pickling: masks are made, the engine handle is dropped.
py::dict get_state(py::object self) {
  py::object mask = self.attr("mask");  // computed now if it is still pending
  auto state = py::reinterpret_steal<py::dict>(PyDict_Copy(self.attr("__dict__").ptr()));
  state["mask"] = mask;
  if (state.contains(kEngineNodeKey)) state.attr("pop")(kEngineNodeKey);
  return state;
}

// ---- KeloBaseDecisionTree ------------------------------------------------------------------

void kelo_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build,
               py::object segment_name, py::kwargs kwargs) {
  auto config = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
  self.attr("config") = config;
  const bool lenient = PyObject_IsInstance(self.ptr(), classes().proxy.ptr()) == 1;
  complete_config(config, x, y, lenient);
  for (const char* key : kConfigKeys) self.attr(key) = config[key];
  kelo::super(classes().kelo, self)
      .attr("__init__")("x"_a = x, "y"_a = y, "mask"_a = mask, "depth"_a = depth,
                        "min_samples"_a = min_samples, "max_depth"_a = max_depth,
                        "build"_a = build, "segment_name"_a = segment_name, **config);
}

bool kelo_isleaf(py::object self) {
  if (base_isleaf(self)) return true;
  return greater(self.attr("score"), self.attr("threshold"));
}

bool kelo_is_valid_segment(py::object self) {
  return greater(self.attr("score"), self.attr("threshold")) &&
         compare_bool(self.attr("number_of_samples"), self.attr("min_samples"), Py_GE);
}

// The per-call split search.
py::tuple kelo_find_best_split(py::object self) {
  const bool trace = debug_on();
  py::object x = self.attr("x");
  py::object x_mask = self.attr("x_mask");
  py::object columns = x.attr("columns");
  py::object categorical = self.attr("categorical");
  py::object continuous = self.attr("continuous");
  py::object protected_ = self.attr("protected");
  py::object score_feature = self.attr("score_feature");
  py::object split_col = py::none();
  py::object split_items = py::list();
  py::object split_score = py::float_(-std::numeric_limits<double>::infinity());
  const py::ssize_t F = self.attr("number_of_features").cast<py::ssize_t>();
  for (py::ssize_t col = 0; col < F; ++col) {
    py::object name = columns[py::int_(col)];
    const bool excluded = name.equal(protected_) || name.equal(score_feature);
    py::int_ pos(col);
    if (contains(categorical, name) && !excluded) {
      if (trace) debug("Testing split on categorical colummn " + str(name));
      py::object cat_items = column_at(x_mask, pos).attr("unique")();
      if (len_of(cat_items) > 1) {
        py::object score = self.attr("score_split_categorical")(pos);
        if (trace) debug("Split Score = " + str(score));
        if (greater(score, split_score)) {
          split_col = pos;
          split_score = score;
          split_items = cat_items;
        }
      } else if (trace) {
        debug("No split");
      }
    } else if (contains(continuous, name) && !excluded) {
      if (trace) debug("Testing split on continuous colummn " + str(name));
      py::object values = column_at(x_mask, pos);
      if (len_of(values.attr("unique")()) > 1) {
        py::object row_values = numpy_cut_values(values.attr("to_numpy")(),
                                                 self.attr("min_samples"),
                                                 self.attr("number_of_samples"), trace);
        if (trace) debug(str(name) + " split values =  " + str(row_values));
        for (py::handle row_value : row_values) {
          py::object score = self.attr("score_split_continuous")(row_value, pos);
          if (trace) debug("Split Score = " + str(score));
          if (greater(score, split_score)) {
            split_col = pos;
            split_score = score;
            py::list one;
            one.append(row_value);
            split_items = one;
          }
        }
      } else if (trace) {
        debug("No split");
      }
    }
  }
  return py::make_tuple(split_score, split_col, split_items);
}

py::object kelo_issue_segments_by_feature(py::object self) {
  py::dict segments = self.attr("get_segments")();
  py::object result = import("collections").attr("defaultdict")(builtins_attr("list"));
  py::object columns = self.attr("x").attr("columns");
  py::object threshold = self.attr("threshold");
  const py::ssize_t F = self.attr("number_of_features").cast<py::ssize_t>();
  for (auto item : segments) {
    for (py::ssize_t col = 0; col < F; ++col) {
      py::object score = self.attr("score_segment")(py::int_(col), item.second);
      if (greater(score, threshold)) {
        result[columns[py::int_(col)]].attr("append")(item.first);
      }
    }
  }
  return result;
}

// ---- proxy tree (per-call scores) ----------------------------------------------------------

py::object abscorr(py::handle a, py::handle b) { return utils_attr("abscorrcoef")(a, b); }
py::object safecorr(py::handle a, py::handle b) { return utils_attr("safecorrcoef")(a, b); }

py::ssize_t score_feature_position(py::object self) {
  return position_if_column(self.attr("x"), self.attr("score_feature"));
}

// Node column values and labels as numpy arrays (positional).
struct NodeData {
  py::object frame;               // x_mask (or x)
  py::object labels;              // y_mask (or y) as a numpy array
  std::vector<py::object> cols;   // cached columns as numpy arrays
  py::object column(py::ssize_t j) {
    if (cols.empty()) cols.resize(static_cast<std::size_t>(len_of(frame.attr("columns"))));
    auto& c = cols[static_cast<std::size_t>(j)];
    if (!c) c = column_at(frame, py::int_(j)).attr("to_numpy")();
    return c;
  }
};

NodeData node_data(py::object self) {
  return NodeData{self.attr("x_mask"), as_numpy(self.attr("y_mask")), {}};
}

// Largest |r| over the columns (all but `skip`) on the rows `sel` (None: all rows).
py::object proxy_max(NodeData& d, py::ssize_t F, py::ssize_t skip, py::handle sel) {
  py::object best;
  for (py::ssize_t j = 0; j < F; ++j) {
    if (j == skip) continue;
    py::object xs = sel.is_none() ? d.column(j) : d.column(j)[sel];
    py::object ys = sel.is_none() ? d.labels : d.labels[sel];
    py::object v = abscorr(xs, ys);
    if (!best || greater(v, best)) best = v;
  }
  return best ? best : py::float_(0.0);
}

py::object proxy_side(NodeData& d, py::object self, py::ssize_t sfi, py::ssize_t skip,
                      py::handle sel) {
  if (sfi >= 0) return abscorr(d.column(sfi)[sel], d.labels[sel]);
  return proxy_max(d, self.attr("number_of_features").cast<py::ssize_t>(), skip, sel);
}

py::object proxy_calculate_score(py::object self) {
  NodeData d = node_data(self);
  const py::ssize_t sfi = score_feature_position(self);
  if (sfi >= 0) return abscorr(d.column(sfi), d.labels);
  return proxy_max(d, self.attr("number_of_features").cast<py::ssize_t>(), -1, py::none());
}

py::object proxy_score_segment(py::object self, py::object acol, py::object segment) {
  py::object sel = as_numpy(segment);
  py::object xs = column_at(self.attr("x"), acol).attr("to_numpy")()[sel];
  return abscorr(xs, as_numpy(self.attr("y"))[sel]);
}

py::object proxy_split_categorical(py::object self, py::object split_col_idx) {
  NodeData d = node_data(self);
  const py::ssize_t sfi = score_feature_position(self);
  py::object column = column_at(d.frame, split_col_idx);
  py::object score = py::float_(0.0);
  for (py::handle item : builtins_attr("list")(column.attr("unique")())) {
    py::object sel = bool_array(compare_eq(column, item), len_of(column));
    score = py_max(proxy_side(d, self, sfi, index_of(split_col_idx), sel), score);
  }
  return score;
}

py::object proxy_split_continuous(py::object self, py::object split_value,
                                  py::object split_col_idx) {
  NodeData d = node_data(self);
  py::object column = column_at(d.frame, split_col_idx);
  const py::ssize_t n = len_of(column);
  py::object lhs = bool_array(compare_le(column, split_value), n);
  py::object rhs = bool_array(compare_gt(column, split_value), n);
  py::object n_lhs = np().attr("sum")(lhs);
  py::object n_rhs = np().attr("sum")(rhs);
  if (debug_on()) {
    debug("LHS Split count = " + str(n_lhs) + ", RHS Split count = " + str(n_rhs));
  }
  py::int_ two(2);
  if (greater(two, n_rhs) || greater(two, n_lhs)) return py::float_(0.0);
  const py::ssize_t sfi = score_feature_position(self);
  py::object score = py::float_(0.0);
  for (py::handle side : {lhs, rhs}) score = py_max(proxy_side(d, self, sfi, -1, side), score);
  return score;
}

// ---- correlation tree (per-call scores) ----------------------------------------------------

py::object corr_diff_abs(py::object self, py::object amask1, py::object amask2,
                         py::object acol) {
  py::object values = column_at(self.attr("x_mask"), acol).attr("to_numpy")();
  py::object labels = as_numpy(self.attr("y_mask"));
  py::object m1 = np().attr("asarray")(amask1, "dtype"_a = "bool");
  py::object m2 = np().attr("asarray")(amask2, "dtype"_a = "bool");
  py::object r1 = safecorr(values[m1], labels[m1]);
  py::object r2 = safecorr(values[m2], labels[m2]);
  return abs_of(minus(r1, r2));
}

struct Groups {
  py::object priv, unpriv;  // boolean numpy arrays over the node's rows
};

Groups node_groups(py::object self, py::object frame) {
  py::object prot = frame[self.attr("protected")];
  const py::ssize_t n = len_of(frame);
  return {bool_array(compare_eq(prot, self.attr("privileged")), n),
          bool_array(compare_eq(prot, self.attr("unprivileged")), n)};
}

py::object corr_column_max(py::object self, py::object mask_priv, py::object mask_unpriv,
                           py::ssize_t protected_idx, py::ssize_t sfi) {
  py::object diff = self.attr("corr_diff_abs");
  if (sfi >= 0) return diff(mask_priv, mask_unpriv, py::int_(sfi));
  py::object best;
  const py::ssize_t F = self.attr("number_of_features").cast<py::ssize_t>();
  for (py::ssize_t j = 0; j < F; ++j) {
    if (j == protected_idx) continue;
    py::object v = diff(mask_priv, mask_unpriv, py::int_(j));
    if (!best || greater(v, best)) best = v;
  }
  return best ? best : py::float_(0.0);
}

py::ssize_t protected_position(py::object self) {
  return self.attr("x").attr("columns").attr("get_loc")(self.attr("protected"))
      .cast<py::ssize_t>();
}

py::object corr_calculate_score(py::object self) {
  const py::ssize_t pidx = protected_position(self);
  Groups g = node_groups(self, self.attr("x_mask"));
  const py::ssize_t sfi = score_feature_position(self);
  return corr_column_max(self, g.priv, g.unpriv, pidx, sfi);
}

void corr_trace_score_feature(py::object self, py::ssize_t sfi) {
  if (sfi >= 0 && debug_on()) {
    debug("Scoring for feature " + str(self.attr("score_feature")) + " with index " +
          std::to_string(sfi));
  }
}

py::object corr_split_categorical(py::object self, py::object split_col_idx) {
  py::object frame = self.attr("x_mask");
  py::object column = column_at(frame, split_col_idx);
  py::object items = builtins_attr("list")(column.attr("unique")());
  const py::ssize_t pidx = protected_position(self);
  const py::ssize_t sfi = score_feature_position(self);
  corr_trace_score_feature(self, sfi);
  Groups g = node_groups(self, frame);
  py::object score = py::float_(0.0);
  for (py::handle item : items) {
    py::object sel = bool_array(compare_eq(column, item), len_of(column));
    score = py_max(corr_column_max(self, both(sel, g.priv),
                                   both(sel, g.unpriv), pidx, sfi),
                   score);
  }
  return score;
}

py::object corr_split_continuous(py::object self, py::object row_value, py::object split_col_idx) {
  py::object frame = self.attr("x_mask");
  py::object column = column_at(frame, split_col_idx);
  const py::ssize_t n = len_of(column);
  py::object lhs = bool_array(compare_le(column, row_value), n);
  py::object rhs = bool_array(compare_gt(column, row_value), n);
  py::int_ two(2);
  if (greater(two, np().attr("sum")(rhs)) || greater(two, np().attr("sum")(lhs))) {
    return py::float_(0.0);
  }
  const py::ssize_t pidx = protected_position(self);
  const py::ssize_t sfi = score_feature_position(self);
  corr_trace_score_feature(self, sfi);
  Groups g = node_groups(self, frame);
  py::object score = py::float_(0.0);
  for (py::handle side : {lhs, rhs}) {
    score = py_max(corr_column_max(self, both(side, g.priv),
                                   both(side, g.unpriv), pidx, sfi),
                   score);
  }
  return score;
}

py::object corr_score_segment(py::object self, py::object acol, py::object segment) {
  py::object x = self.attr("x");
  py::object sel = np().attr("asarray")(segment, "dtype"_a = "bool");
  Groups g = node_groups(self, x);
  py::object mp = both(sel, g.priv);
  py::object mu = both(sel, g.unpriv);
  py::object values = column_at(x, acol).attr("to_numpy")();
  py::object labels = as_numpy(self.attr("y"));
  return abs_of(minus(safecorr(values[mp], labels[mp]), safecorr(values[mu], labels[mu])));
}

// ---- skew tree (per-call scores) -----------------------------------------------------------

py::object skew_of(py::object self, py::object X, py::object Y, py::object S) {
  const py::ssize_t n = len_of(X);
  py::object sel = np().attr("asarray")(S, "dtype"_a = "bool");
  Groups g = node_groups(self, X);
  py::object positive = bool_array(compare_eq(Y, self.attr("positive_class")), n);
  py::object mp = both(sel, g.priv);
  py::object mu = both(sel, g.unpriv);
  py::object count = np().attr("count_nonzero");
  const auto vup = count(both(mu, positive)).cast<std::int64_t>();
  const auto vu = count(mu).cast<std::int64_t>();
  const auto vpp = count(both(mp, positive)).cast<std::int64_t>();
  const auto vp = count(mp).cast<std::int64_t>();
  const double u = vu > 0 ? static_cast<double>(vup) / static_cast<double>(vu) : 0.0;
  const double p = vp > 0 ? static_cast<double>(vpp) / static_cast<double>(vp) : 0.0;
  return py::float_(std::fabs(u - p));
}

py::object skew_masked_segment(py::object self, py::object masked_segment) {
  return skew_of(self, self.attr("x_mask"), self.attr("y_mask"), masked_segment);
}

py::object skew_score_segment(py::object self, py::object, py::object segment) {
  return skew_of(self, self.attr("x"), self.attr("y"), segment);
}

py::object skew_calculate_score(py::object self) {
  return self.attr("score_segment")(py::int_(0), self.attr("mask"));
}

void skew_trace(py::object self, py::handle col, py::handle value, py::handle score) {
  if (debug_on()) {
    debug("Scoring for split at feature " + str(label_at(self.attr("x"), col)) + " at value " +
          str(value) + " is " + str(score));
  }
}

py::object skew_split_categorical(py::object self, py::object split_col_idx) {
  py::object column = column_at(self.attr("x_mask"), split_col_idx);
  py::object score = py::float_(0.0);
  for (py::handle item : builtins_attr("list")(column.attr("unique")())) {
    py::object sel = bool_array(compare_eq(column, item), len_of(column));
    py::object ascore = self.attr("_score_masked_segment")(sel);
    skew_trace(self, split_col_idx, item, ascore);
    score = py_max(ascore, score);
  }
  return score;
}

py::object skew_split_continuous(py::object self, py::object split_value,
                                 py::object split_col_idx) {
  py::object column = column_at(self.attr("x_mask"), split_col_idx);
  const py::ssize_t n = len_of(column);
  py::object score = py::float_(0.0);
  for (py::object side : {bool_array(compare_le(column, split_value), n),
                          bool_array(compare_gt(column, split_value), n)}) {
    py::object ascore = self.attr("_score_masked_segment")(side);
    skew_trace(self, split_col_idx, split_value, ascore);
    score = py_max(ascore, score);
  }
  return score;
}

// ---- module ------------------------------------------------------------------------------

// Node attributes computed when first read: the mask of an engine-grown node, and the rows of
// x and y that a mask selects.
py::object node_attribute_get(py::object self, py::object node, py::object) {
  if (node.is_none()) return self;
  const std::string name = self.attr("name").cast<std::string>();
  py::dict d = node.attr("__dict__");
  py::object value;
  if (name == "mask") {
    if (!d.contains(kEngineNodeKey)) {
      raise(PyExc_AttributeError, "'" + str(py::type::of(node).attr("__name__")) +
                                      "' object has no attribute 'mask'");
    }
    value = d[kEngineNodeKey].attr("mask")();
  } else if (name == "x_mask") {
    value = node.attr("x").attr("iloc")[node.attr("mask")];
  } else {
    value = node.attr("y")[node.attr("mask")];
  }
  d[py::str(name)] = value;
  return value;
}

py::object empty_mask() { return np().attr("array")(py::list()); }

void init_decisiontree(py::module_&) {
  py::module_ m = module("decisiontree");
  register_engine_types(m);
  py::object abc_meta = import("abc").attr("ABCMeta");
  Classes& c = classes();

  py::object node_attribute = make_class(m, "_NodeAttribute");
  def_method(node_attribute, "__init__", [](py::object self, py::str name) {
    self.attr("name") = name;
  });
  def_method(node_attribute, "__get__", &node_attribute_get, py::arg("node"),
             py::arg("owner") = py::none());
  c.node_attribute = node_attribute;

  // BaseDecisionTree
  py::dict ns;
  ns["__doc__"] = "Abstract decision tree";
  ns["__init__"] = method(m, "__init__", &base_init, py::arg("x"), py::arg("y"),
                          py::arg("mask") = empty_mask(), py::arg("depth") = 0,
                          py::arg("min_samples") = 2, py::arg("max_depth") = -1,
                          py::arg("build") = true, py::arg("segment_name") = "");
  ns["calculate_score"] = abstract_method(py::cpp_function(
      [](py::object) { return 0.0; }, py::name("calculate_score"), py::arg("self")));
  ns["find_best_split"] = abstract_method(py::cpp_function(
      [](py::object) { return py::none(); }, py::name("find_best_split"), py::arg("self")));
  ns["is_valid_segment"] = method(m, "is_valid_segment", [](py::object self) {
    return truthy(self.attr("isleaf")());
  });
  ns["isleaf"] = method(m, "isleaf", &base_isleaf);
  ns["stop_split"] = method(m, "stop_split", &base_stop_split);
  ns["build_decision_tree"] = method(m, "build_decision_tree", &base_build);
  ns["create_split_node"] =
      method(m, "create_split_node", &create_split_node, py::arg("predicate"),
             py::arg("split_value"), py::arg("split_symbol"), py::arg("child_class"),
             py::arg("column_name"));
  ns["get_segments"] = method(m, "get_segments", &get_segments);
  ns["tree_traversal"] =
      method(m, "tree_traversal", &tree_traversal, py::arg("indent") = 0);
  ns["__getstate__"] = method(m, "__getstate__", &get_state);
  for (const char* lazy : {"mask", "x_mask", "y_mask"}) ns[lazy] = node_attribute(lazy);
  py::object base = make_class(m, "BaseDecisionTree", py::tuple(), ns, abc_meta);
  c.base = base;

  // KeloBaseDecisionTree
  py::dict kns;
  kns["__doc__"] = "Abstract decision tree for kelo segmentation";
  kns["__init__"] = method(m, "__init__", &kelo_init, py::arg("x"), py::arg("y"),
                           py::arg("mask") = empty_mask(), py::arg("depth") = 0,
                           py::arg("min_samples") = 2, py::arg("max_depth") = -1,
                           py::arg("build") = true, py::arg("segment_name") = "");
  kns["isleaf"] = method(m, "isleaf", &kelo_isleaf);
  kns["is_valid_segment"] = method(m, "is_valid_segment", &kelo_is_valid_segment);
  kns["find_best_split"] = method(m, "find_best_split", &kelo_find_best_split);
  kns["score_split_categorical"] = abstract_method(
      py::cpp_function([](py::object, py::object) { return 0.0; },
                       py::name("score_split_categorical"), py::arg("self"),
                       py::arg("split_col_idx")));
  kns["score_split_continuous"] = abstract_method(
      py::cpp_function([](py::object, py::object, py::object) { return 0.0; },
                       py::name("score_split_continuous"), py::arg("self"),
                       py::arg("split_value"), py::arg("split_col_idx")));
  kns["score_segment"] = abstract_method(
      py::cpp_function([](py::object, py::object, py::object) { return 0.0; },
                       py::name("score_segment"), py::arg("self"), py::arg("acol"),
                       py::arg("segment")));
  kns["get_issue_segments_by_feature"] =
      method(m, "get_issue_segments_by_feature", &kelo_issue_segments_by_feature);
  py::object kelo_cls = make_class(m, "KeloBaseDecisionTree", py::make_tuple(base), kns, abc_meta);
  c.kelo = kelo_cls;

  // ProxyIssueDecisionTree
  py::dict pns;
  pns["__doc__"] = "Proxy issue decision tree class.";
  pns["calculate_score"] = method(m, "calculate_score", &proxy_calculate_score);
  pns["score_segment"] = method(m, "score_segment", &proxy_score_segment, py::arg("acol"),
                                py::arg("segment"));
  pns["score_split_categorical"] = method(m, "score_split_categorical",
                                          &proxy_split_categorical, py::arg("split_col_idx"));
  pns["score_split_continuous"] =
      method(m, "score_split_continuous", &proxy_split_continuous, py::arg("split_value"),
             py::arg("split_col_idx"));
  c.proxy = make_class(m, "ProxyIssueDecisionTree", py::make_tuple(kelo_cls), pns, abc_meta);

  // CorrelationIssueDecisionTree
  py::dict cns;
  cns["__doc__"] = "Correlation Difference Decision Tree";
  cns["corr_diff_abs"] = method(m, "corr_diff_abs", &corr_diff_abs, py::arg("amask1"),
                                py::arg("amask2"), py::arg("acol"));
  cns["score_split_categorical"] = method(m, "score_split_categorical", &corr_split_categorical,
                                          py::arg("split_col_idx"));
  cns["score_split_continuous"] =
      method(m, "score_split_continuous", &corr_split_continuous, py::arg("row_value"),
             py::arg("split_col_idx"));
  cns["score_segment"] = method(m, "score_segment", &corr_score_segment, py::arg("acol"),
                                py::arg("segment"));
  cns["calculate_score"] = method(m, "calculate_score", &corr_calculate_score);
  c.correlation =
      make_class(m, "CorrelationIssueDecisionTree", py::make_tuple(kelo_cls), cns, abc_meta);

  // SkewIssueDecisionTree
  py::dict sns;
  sns["__doc__"] = "Skew issue decision tree class.";
  sns["_score_masked_segment"] = method(m, "_score_masked_segment", &skew_masked_segment,
                                        py::arg("masked_segment"));
  sns["score_split_categorical"] = method(m, "score_split_categorical", &skew_split_categorical,
                                          py::arg("split_col_idx"));
  sns["score_split_continuous"] =
      method(m, "score_split_continuous", &skew_split_continuous, py::arg("split_value"),
             py::arg("split_col_idx"));
  sns["calculate_score"] = method(m, "calculate_score", &skew_calculate_score);
  sns["score_segment"] =
      method(m, "score_segment", &skew_score_segment, py::arg("_"), py::arg("segment"));
  c.skew = make_class(m, "SkewIssueDecisionTree", py::make_tuple(kelo_cls), sns, abc_meta);
}

}  // namespace
KELO_MODULE_INIT(order::kDecisionTree, init_decisiontree);
}  // namespace kelo::decisiontree
