// kelo_core.eda_decisiontree: the exploratory tree, whose splits separate the rows whose
// target distribution lies farthest from that of all rows.
//
// BaseEDADecisionTree and KeloBaseEDADecisionTree are abstract (abc.ABCMeta); every node of a
// tree is an instance of the tree's class and the whole tree grows inside the root's
// constructor. KeloEDADecisionTree with the built-in distances (scipy.stats.ks_2samp or
// hellinger_distance) grows on the core's engine (kelo/eda_tree.hpp): the target is encoded
// once, sides are scored from class counts or target ranks, and the Python nodes are made
// afterwards, their masks and row selections computed when first read. A subclass that
// overrides a growth or scoring method, another distance, or a root logger tracing at debug
// level grows node by node through the Python-level methods instead; that path raises
// RecursionError rather than exhausting the stack.
//
// Only the node's own test gives a p-value: the split search reads the distances alone, so with
// the Hellinger distance no permutation test runs during a search. The tests run in preorder
// (a node, its first child's subtree, its second child's), which fixes the random draws each
// test receives under a seeded numpy generator.
#include <pybind11/numpy.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kelo/eda_stats.hpp"
#include "kelo/eda_tree.hpp"
#include "kelo_core/bind/common.hpp"
#include "kelo_core/eda_support.hpp"

namespace kelo {
namespace {

namespace ce = core::eda;

py::module_ np() { return import("numpy"); }
py::object nan_float() { return py::float_(std::numeric_limits<double>::quiet_NaN()); }


// Python's unpacking of a result into exactly `n` values.
py::tuple unpack(py::handle result, std::size_t n) {
  py::tuple t = builtins_attr("tuple")(result);
  if (t.size() > n) {
    raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
  }
  if (t.size() < n) {
    raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                ", got " + std::to_string(t.size()) + ")");
  }
  return t;
}


// Raises RecursionError before nested growth could exhaust the thread's stack or pass the
// interpreter's recursion limit.
struct RecursionGuard {
  RecursionGuard() {
    ensure_stack_room("growing an exploratory tree");
    if (Py_EnterRecursiveCall(" while growing an exploratory tree") != 0) {
      throw py::error_already_set();
    }
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

// The structured conditions handed from a parent's growth to the child it constructs.
thread_local py::object* pending_conditions = nullptr;

// ---- configuration --------------------------------------------------------------------------

// A column list counts as present when one of its entries is true as a value.
bool present(py::handle list) {
  for (py::handle entry : list) {
    if (truthy(entry)) return true;
  }
  return false;
}

py::list labels_not_in(py::handle x, py::handle names) {
  py::list out;
  for (py::handle label : x.attr("columns")) {
    if (!contains(names, label)) out.append(label);
  }
  return out;
}

// Text form of a split value: its decoded name when an encoder exists, quoted for a
// categorical column.
std::string value_label(py::handle config, py::handle column, py::handle value) {
  py::object name = py::str(value);
  if (config.contains("encoders") && contains(config["encoders"], column)) {
    py::list one;
    one.append(value);
    name = py::str(config["encoders"][column].attr("inverse_transform")(one)[py::int_(0)]);
  }
  return name.cast<std::string>();
}

void kelo_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build,
               py::object segment_name, py::kwargs kwargs, py::handle cls) {
  py::dict config(kwargs);
  self.attr("config") = config;
  py::object continuous = config.contains("continuous") ? py::object(config["continuous"])
                                                         : py::object(py::list());
  py::object categorical = config.contains("categorical") ? py::object(config["categorical"])
                                                           : py::object(py::list());
  py::object metric = config.contains("distance_metric")
                          ? py::object(config["distance_metric"])
                          : py::object(import("scipy.stats").attr("ks_2samp"));
  config["distance_metric"] = metric;
  const bool has_cont = present(continuous), has_cat = present(categorical);
  if (!(has_cont && has_cat)) {
    if (has_cont) {
      categorical = labels_not_in(x, continuous);
    } else if (has_cat) {
      continuous = labels_not_in(x, categorical);
    } else {
      py::tuple guess = unpack(import("kelo_core.utils").attr("guess_cont_cat_col")(
                                   x, builtins_attr("list")(x.attr("columns"))),
                               2);
      categorical = guess[0];
      continuous = guess[1];
    }
    config["continuous"] = continuous;
    config["categorical"] = categorical;
  }
  self.attr("continuous") = continuous;
  self.attr("categorical") = categorical;
  self.attr("distance_metric") = metric;
  if (!config.contains("cat_sets")) {
    py::dict cat_sets;
    const bool has_encoders = config.contains("encoders");
    for (py::handle c : categorical) {
      py::object column = x[c];
      if (has_encoders && contains(config["encoders"], c)) {
        cat_sets[c] = py::set(config["encoders"][c].attr("inverse_transform")(column));
      } else {
        cat_sets[c] = py::set(column);
      }
    }
    config["cat_sets"] = cat_sets;
  }
  py::object threshold = config.contains("threshold") ? py::object(config["threshold"])
                                                       : py::object(py::float_(0.05));
  config["threshold"] = threshold;
  self.attr("threshold") = threshold;
  super(cls, self).attr("__init__")("x"_a = x, "y"_a = y, "mask"_a = mask, "depth"_a = depth,
                                    "min_samples"_a = min_samples, "max_depth"_a = max_depth,
                                    "build"_a = build, "segment_name"_a = segment_name,
                                    **config);
}

// ---- the engine path ----------------------------------------------------------------------------

struct Classes {
  py::handle tree;  // KeloEDADecisionTree
};
Classes& classes() {
  static Classes c;
  return c;
}

// The methods whose overrides send growth through the Python-level path.
constexpr const char* kGrowthMethods[] = {
    "calculate_score", "find_best_split", "score_split_categorical", "score_split_continuous",
    "score_segment", "_score_masked_segment", "build_decision_tree", "stop_split",
    "is_categorical", "is_continuous", "create_split_node"};

bool keeps_growth_methods(py::handle cls) {
  py::handle tree = classes().tree;
  if (cls.is(tree)) return true;
  for (const char* name : kGrowthMethods) {
    if (!cls.attr(name).is(tree.attr(name))) return false;
  }
  return true;
}

// Column and target arrays converted once for the engine; empty when the engine cannot take the
// table.
struct EngineInput {
  std::vector<ce::Column> columns;
  std::vector<py::object> keep;  // owners of the arrays the columns point into
  std::vector<py::object> levels;  // categorical: the values of the level codes
  std::vector<std::vector<std::int32_t>> codes;
  std::vector<std::int32_t> target_codes;
  ce::Target target;
  eda::ClassCodes classes;
  py::object y_values;  // numeric target values (Kolmogorov-Smirnov)
};

bool prepare(py::object self, EngineInput& in, bool ks) {
  py::module_ pd = import("pandas");
  py::object x = self.attr("x");
  py::list labels(x.attr("columns"));
  const std::size_t n_cols = labels.size();
  in.columns.resize(n_cols);
  in.levels.resize(n_cols);
  in.codes.resize(n_cols);
  for (std::size_t j = 0; j < n_cols; ++j) {
    py::handle label = labels[j];
    py::object column = x.attr("iloc")[py::make_tuple(builtins_attr("slice")(py::none()), j)];
    ce::Column& col = in.columns[j];
    if (truthy(self.attr("is_categorical")(label))) {
      py::tuple f = pd.attr("factorize")(column);
      auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(f[0]);
      if (!codes) throw py::error_already_set();
      auto& out = in.codes[j];
      out.resize(static_cast<std::size_t>(codes.size()));
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int32_t>(codes.data()[i]);
      col.kind = ce::ColumnKind::kCategorical;
      col.codes = out.data();
      col.n_levels = static_cast<std::int32_t>(py::len(f[1]));
      in.levels[j] = f[1];
    } else if (truthy(self.attr("is_continuous")(label))) {
      py::object dtype = column.attr("dtype");
      const std::string kind = py::str(np().attr("dtype")(dtype).attr("kind")).cast<std::string>();
      if (kind != "i" && kind != "u" && kind != "f" && kind != "b") return false;
      py::object values = np().attr("ascontiguousarray")(column.attr("to_numpy")(),
                                                           "dtype"_a = "float64");
      in.keep.push_back(values);
      col.kind = ce::ColumnKind::kContinuous;
      col.values = static_cast<const double*>(py::array(values).data());
      in.levels[j] = dtype;
    }
  }
  py::object y = self.attr("y");
  if (ks) {
    py::object values = np().attr("asarray")(y);
    const std::string kind = py::str(values.attr("dtype").attr("kind")).cast<std::string>();
    if (kind != "i" && kind != "u" && kind != "f" && kind != "b") return false;
    values = np().attr("ascontiguousarray")(values, "dtype"_a = "float64");
    if (truthy(np().attr("isnan")(values).attr("any")())) return false;
    py::tuple u = np().attr("unique")(values, "return_inverse"_a = true);
    auto inv = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(u[1]);
    in.target_codes.resize(static_cast<std::size_t>(inv.size()));
    for (std::size_t i = 0; i < in.target_codes.size(); ++i) {
      in.target_codes[i] = static_cast<std::int32_t>(inv.data()[i]);
    }
    in.target.distance = ce::Distance::kKolmogorovSmirnov;
    in.target.n_codes = static_cast<std::int32_t>(py::len(u[0]));
    in.y_values = values;
  } else {
    in.classes = eda::class_codes(y);
    in.target_codes = in.classes.codes;
    in.target.distance = ce::Distance::kHellinger;
    in.target.n_codes = in.classes.n_classes;
  }
  in.target.codes = in.target_codes.data();
  return static_cast<py::ssize_t>(in.target_codes.size()) == py::len(x);
}

// The node's (statistic, p-value) pair, in preorder.
py::tuple node_test(const EngineInput& in, const ce::Tree& tree, const ce::Node& node,
                    const std::vector<std::int64_t>& reference, py::handle ks_2samp) {
  const std::int64_t* rows = tree.rows.data() + node.begin;
  if (in.target.distance == ce::Distance::kKolmogorovSmirnov) {
    py::array_t<double> side(node.size());
    const double* y = static_cast<const double*>(py::array(in.y_values).data());
    for (std::int64_t i = 0; i < node.size(); ++i) side.mutable_data()[i] = y[rows[i]];
    py::object r = ks_2samp(in.y_values, side);
    return py::make_tuple(r[py::int_(0)], r[py::int_(1)]);
  }
  const auto counts = ce::code_counts(in.target, rows, static_cast<std::size_t>(node.size()));
  return eda::hellinger_pair(reference, counts);
}

// Grows the whole tree under `self` on the engine; false when the engine does not take it.
bool grow_with_engine(py::object self, py::handle hellinger) {
  py::object metric = self.attr("distance_metric");
  py::object ks_2samp = import("scipy.stats").attr("ks_2samp");
  const bool ks = metric.is(ks_2samp);
  if (!ks && !metric.is(hellinger)) return false;
  if (debug_on()) return false;
  EngineInput in;
  if (!prepare(self, in, ks)) return false;

  py::object mask = self.attr("mask");
  py::array_t<bool> mask_arr = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(mask);
  std::vector<std::int64_t> root_rows;
  for (py::ssize_t i = 0; i < mask_arr.size(); ++i) {
    if (mask_arr.data()[i]) root_rows.push_back(i);
  }
  if (root_rows.empty()) return false;  // the test itself reports an empty sample
  ce::Options options;
  options.min_samples = self.attr("min_samples").cast<double>();
  options.max_depth = self.attr("max_depth").cast<std::int64_t>();
  const std::int64_t n_rows = static_cast<std::int64_t>(py::len(self.attr("x")));
  ce::Tree tree = ce::grow(in.columns, n_rows, in.target, root_rows, options, true);

  std::vector<std::int64_t> all(static_cast<std::size_t>(n_rows));
  for (std::int64_t r = 0; r < n_rows; ++r) all[static_cast<std::size_t>(r)] = r;
  const auto reference = ce::code_counts(in.target, all.data(), all.size());

  // Python nodes, in preorder. A node keeps its own condition and its parent; its name and
  // its path's conditions are made when first read (a deep tree's names would otherwise cost
  // memory in proportion to rows times depth).
  py::module_ numpy = np();
  py::array_t<std::int64_t> rows_arr(static_cast<py::ssize_t>(tree.rows.size()));
  std::copy(tree.rows.begin(), tree.rows.end(), rows_arr.mutable_data());
  py::object cls = py::type::of(self);
  py::object x = self.attr("x");
  py::dict config = self.attr("config");
  py::list labels(x.attr("columns"));
  std::vector<py::object> threshold_type(labels.size());
  for (std::size_t j = 0; j < labels.size(); ++j) {
    if (in.columns[j].kind == ce::ColumnKind::kContinuous) {
      threshold_type[j] = numpy.attr("dtype")(in.levels[j]).attr("type");
    }
  }
  py::object float64 = numpy.attr("float64");
  py::dict shared;  // the fields every node holds the same object of
  for (const char* key : {"x", "y", "min_samples", "max_depth", "number_of_features",
                          "continuous", "categorical", "distance_metric", "threshold"}) {
    shared[key] = self.attr(key);
  }
  py::object new_node = builtins_attr("object").attr("__new__");
  py::object copy_config = config.attr("copy");
  const std::size_t count = tree.nodes.size();
  std::vector<py::object> nodes(count), children(count), item_labels(count);
  for (std::size_t id = 0; id < count; ++id) {
    const ce::Node& n = tree.nodes[id];
    py::object node = id == 0 ? self : py::object(new_node(cls));
    py::dict d = node.attr("__dict__");
    d["children"] = children[id] = py::list();
    if (id != 0) {
      const std::size_t parent = static_cast<std::size_t>(n.parent);
      const ce::Node& parent_n = tree.nodes[parent];
      const bool first = parent_n.first_child == static_cast<std::int32_t>(id);
      const std::size_t j = static_cast<std::size_t>(parent_n.split_column);
      const bool categorical = in.columns[j].kind == ce::ColumnKind::kCategorical;
      const char* op = categorical ? (first ? "==" : "!=") : (first ? "<=" : ">");
      d.attr("update")(shared);
      d["depth"] = py::int_(n.depth);
      d[eda::kParent] = nodes[parent];
      d[eda::kCondition] = py::make_tuple(labels[j], op, item_labels[parent]);
      d["config"] = copy_config();
      children[parent].attr("append")(node);
    }
    d[eda::kRows] = rows_arr[py::slice(n.begin, n.end, 1)];
    d["number_of_samples"] = py::int_(n.size());
    d["split_column"] = py::none();
    d["split_item"] = py::none();
    if (n.searched && n.split_column >= 0) {
      const std::size_t j = static_cast<std::size_t>(n.split_column);
      py::object item;
      if (in.columns[j].kind == ce::ColumnKind::kCategorical) {
        item = in.levels[j][py::int_(n.split_level)];
      } else {
        item = (n.threshold_is_value ? threshold_type[j] : float64)(n.split_threshold);
      }
      d["split_column"] = py::int_(n.split_column);
      d["split_item"] = item;
      if (!n.is_leaf()) item_labels[id] = py::str(value_label(config, labels[j], item));
    }
    nodes[id] = node;
  }
  // The node tests, in preorder.
  for (std::size_t id = 0; id < tree.nodes.size(); ++id) {
    py::tuple t = node_test(in, tree, tree.nodes[id], reference, ks_2samp);
    nodes[id].attr("score") = t[0];
    nodes[id].attr("significance") = t[1];
  }
  return true;
}

// ---- the node-by-node path -----------------------------------------------------------------

void base_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build,
               py::object segment_name, py::kwargs, py::handle hellinger_module) {
  py::object conditions;
  if (pending_conditions) {
    conditions = *pending_conditions;
    pending_conditions = nullptr;
  }
  self.attr("x") = x;
  self.attr("y") = y;
  const py::ssize_t n_rows = py::len(x);
  if (py::len(mask) == 0) {
    mask = np().attr("ones")(n_rows, "dtype"_a = "bool");
  } else {
    mask = np().attr("array")(mask);
  }
  self.attr("mask") = mask;
  self.attr("children") = py::list();
  self.attr("score") = nan_float();
  self.attr("split_column") = py::none();
  self.attr("split_item") = py::none();
  self.attr("depth") = depth;
  self.attr("min_samples") = min_samples;
  self.attr("max_depth") = max_depth;
  self.attr("number_of_samples") = np().attr("count_nonzero")(mask);
  self.attr("number_of_features") = py::tuple(x.attr("shape"))[1];
  self.attr("segment_name") = segment_name;
  if (!conditions) {
    // A root given a name of its own: its conditions as far as they can be read.
    try {
      conditions = truthy(segment_name) ? py::object(eda::parse_segment_name(segment_name))
                                        : py::object(py::tuple());
    } catch (py::error_already_set&) {
      conditions = py::tuple();
    }
  }
  self.attr(eda::kConditions) = conditions;

  const bool grow = truthy(build);
  if (grow && keeps_growth_methods(py::type::of(self)) &&
      grow_with_engine(self, import("kelo_core.pipelines.eda_pipeline").attr("hellinger_distance"))) {
    return;
  }
  (void)hellinger_module;
  py::tuple pair = unpack(self.attr("calculate_score")(), 2);
  self.attr("score") = pair[0];
  self.attr("significance") = pair[1];
  if (grow) {
    if (debug_on()) {
      const std::string tail = " samples and score = " + str(self.attr("score"));
      if (truthy(segment_name)) {
        debug("Expanding node for " + str(segment_name) + " with " +
              str(self.attr("number_of_samples")) + tail);
      } else {
        debug("Expanding root with " + str(self.attr("number_of_samples")) + tail);
      }
    }
    self.attr("build_decision_tree")();
  }
}

bool stop_split(py::object self) {
  py::object n = self.attr("number_of_samples"), min_samples = self.attr("min_samples");
  if (min_samples > py::int_(0) && n < min_samples) return true;
  py::object max_depth = self.attr("max_depth");
  if (max_depth > py::int_(0) && py::object(self.attr("depth")) >= max_depth) return true;
  return py::object(self.attr("score")).equal(py::float_(std::numeric_limits<double>::infinity()));
}

py::object split_predicate(py::handle column, py::handle value, const std::string& op) {
  if (op == "==") return column.attr("__eq__")(value);
  if (op == "!=") return column.attr("__ne__")(value);
  if (op == "<=") return column.attr("__le__")(value);
  return column.attr("__gt__")(value);
}

// The child's mask: the predicate over the whole column, restricted to the node's rows.
py::object child_mask(py::object self, py::handle column_pos, py::handle value,
                      const std::string& op) {
  py::object column = self.attr("x").attr("iloc")[py::make_tuple(
      builtins_attr("slice")(py::none()), column_pos)];
  py::object flags = np().attr("asarray")(split_predicate(column, value, op), "dtype"_a = "bool");
  return np().attr("logical_and")(self.attr("mask"), flags);
}

void create_split_node(py::object self, py::object mask, py::object value, const std::string& op,
                       py::object cls, py::object column_name) {
  py::dict config = self.attr("config");
  const bool categorical = truthy(self.attr("is_categorical")(column_name));
  const std::string label = value_label(config, column_name, value);
  const std::string shown = categorical ? "\"" + label + "\"" : label;
  const std::string cond = str(column_name) + " " + op + " " + shown;
  const std::string own = self.attr("segment_name").cast<std::string>();
  const std::string name = own.empty() ? cond : own + " and " + cond;
  if (debug_on()) debug("Creating split " + name);
  py::object min_samples = self.attr("min_samples");
  const bool expand = py::object(np().attr("count_nonzero")(mask)) >= min_samples;
  py::list conds = builtins_attr("list")(self.attr(eda::kConditions));
  conds.append(py::make_tuple(column_name, op, label));
  py::object handed = py::tuple(conds);
  pending_conditions = &handed;
  py::object child;
  try {
    child = cls("x"_a = self.attr("x"), "y"_a = self.attr("y"), "mask"_a = mask,
                "depth"_a = py::reinterpret_steal<py::object>(
                                   PyNumber_Add(self.attr("depth").ptr(), py::int_(1).ptr())), "min_samples"_a = min_samples,
                "max_depth"_a = self.attr("max_depth"), "segment_name"_a = name,
                "build"_a = expand, **config);
  } catch (...) {
    pending_conditions = nullptr;
    throw;
  }
  pending_conditions = nullptr;
  self.attr("children").attr("append")(child);
}

void build_decision_tree(py::object self) {
  RecursionGuard guard;
  self.attr("children") = py::list();
  if (self.attr("number_of_samples") < self.attr("min_samples")) return;
  py::tuple best = unpack(self.attr("find_best_split")(), 3);
  self.attr("split_column") = best[1];
  self.attr("split_item") = best[2];
  if (truthy(self.attr("stop_split")()) ||
      py::object(best[0]).equal(py::float_(-std::numeric_limits<double>::infinity()))) {
    return;
  }
  py::object column_name = self.attr("x").attr("columns")[best[1]];
  if (debug_on()) {
    debug("Best split is for feature " + str(column_name) + " for value " + str(best[2]) +
          " with score " + str(best[0]));
  }
  py::object cls = py::type::of(self);
  std::string first, second;
  if (truthy(self.attr("is_categorical")(column_name))) {
    first = "==";
    second = "!=";
  } else if (truthy(self.attr("is_continuous")(column_name))) {
    first = "<=";
    second = ">";
  } else {
    return;
  }
  // A split that would leave a child without rows is declined: the node stays a leaf.
  py::object first_mask = child_mask(self, best[1], best[2], first);
  py::object second_mask = child_mask(self, best[1], best[2], second);
  if (!truthy(first_mask.attr("any")()) || !truthy(second_mask.attr("any")())) {
    self.attr("children") = py::list();
    return;
  }
  create_split_node(self, first_mask, best[2], first, cls, column_name);
  create_split_node(self, second_mask, best[2], second, cls, column_name);
}

// ---- split search through the Python-level scorers ------------------------------------------

py::object column_of(py::handle frame, py::handle j) {
  return frame.attr("iloc")[py::make_tuple(builtins_attr("slice")(py::none()), j)];
}

py::tuple find_best_split(py::object self) {
  const bool trace = debug_on();
  double best_score = -std::numeric_limits<double>::infinity();
  py::object best_col = py::none(), best_item = py::none();
  py::object x = self.attr("x"), x_mask = self.attr("x_mask");
  const py::ssize_t n_features = self.attr("number_of_features").cast<py::ssize_t>();
  auto consider = [&](double s, py::ssize_t c, py::handle v) {
    if (s > best_score) {
      best_score = s;
      best_col = py::int_(c);
      best_item = py::reinterpret_borrow<py::object>(v);
    }
  };
  for (py::ssize_t c = 0; c < n_features; ++c) {
    py::object label = x.attr("columns")[py::int_(c)];
    py::object column = column_of(x_mask, py::int_(c));
    if (truthy(self.attr("is_categorical")(label))) {
      if (trace) debug("Testing split on categorical colummn " + str(label));
      py::object items = import("pandas").attr("unique")(column);
      if (trace) debug(str(label) + " split values =  " + str(items));
      if (py::len(items) < 2) {
        if (trace) debug("No split");
        continue;
      }
      for (py::handle v : items) {
        // A candidate that leaves a side without rows is never a split.
        py::object eq = np().attr("asarray")(column.attr("__eq__")(v), "dtype"_a = "bool");
        const py::ssize_t n_eq = np().attr("count_nonzero")(eq).cast<py::ssize_t>();
        if (n_eq == 0 || n_eq == py::len(column)) continue;
        const double s = self.attr("score_split_categorical")(v, c).cast<double>();
        if (trace) debug("Split Score = " + str(py::float_(s)));
        consider(s, c, v);
      }
    } else if (truthy(self.attr("is_continuous")(label))) {
      if (trace) debug("Testing split on continuous colummn " + str(label));
      if (py::len(import("pandas").attr("unique")(column)) < 2) {
        if (trace) debug("No split");
        continue;
      }
      // Thresholds over the values present: a missing value never becomes a threshold.
      py::object values = np().attr("asarray")(column.attr("dropna")());
      const double n = self.attr("number_of_samples").cast<double>();
      const double ratio = self.attr("min_samples").cast<double>() / n;
      const double step = ratio > 0.01 ? ratio : 0.01;
      py::list probs;
      const double k = std::floor(1.0 / step);
      for (double i = 1; i < k; i += 1) probs.append(i * step);
      py::object thresholds = np().attr("array")(py::list());
      if (py::len(values) > 0 && py::len(probs) > 0) {
        thresholds = np().attr("unique")(np().attr("quantile")(values, probs));
      }
      if (py::len(thresholds) < 2) thresholds = np().attr("unique")(values);
      if (trace) {
        debug("Quantile Step = " + str(py::float_(step)));
        debug(str(label) + " split values =  " + str(thresholds));
      }
      for (py::handle t : thresholds) {
        py::object le = np().attr("asarray")(column.attr("__le__")(t), "dtype"_a = "bool");
        py::object gt = np().attr("asarray")(column.attr("__gt__")(t), "dtype"_a = "bool");
        if (!truthy(le.attr("any")()) || !truthy(gt.attr("any")())) continue;
        const double s = self.attr("score_split_continuous")(t, c).cast<double>();
        if (trace) debug("Split Score at " + str(t) + " = " + str(py::float_(s)));
        consider(s, c, t);
      }
    }
  }
  return py::make_tuple(best_score, best_col, best_item);
}

double score_split(py::object self, py::object value, py::object col_idx, bool categorical) {
  py::object column = column_of(self.attr("x_mask"), col_idx);
  py::object lhs = np().attr("asarray")(
      categorical ? column.attr("__eq__")(value) : column.attr("__le__")(value), "dtype"_a = "bool");
  py::object rhs = np().attr("asarray")(
      categorical ? column.attr("__ne__")(value) : column.attr("__gt__")(value), "dtype"_a = "bool");
  const py::ssize_t n_l = np().attr("count_nonzero")(lhs).cast<py::ssize_t>();
  const py::ssize_t n_r = np().attr("count_nonzero")(rhs).cast<py::ssize_t>();
  const bool trace = debug_on();
  if (!categorical && trace) {
    debug(" <= " + str(value) + " = " + std::to_string(n_l) + " , > " + str(value) + " = " +
          std::to_string(n_r));
  }
  if (n_l < 2 || n_r < 2) return 0.0;
  double running = 0.0;
  py::object label = self.attr("x").attr("columns")[col_idx];
  // The search reads only the distances: with the built-in Hellinger test no permutation null
  // is drawn for a side (unless a subclass scores the sides itself).
  py::module_ eda_mod = import("kelo_core.pipelines.eda_pipeline");
  const bool distance_only =
      self.attr("distance_metric").is(eda_mod.attr("hellinger_distance")) &&
      py::type::of(self).attr("_score_masked_segment").is(
          classes().tree.attr("_score_masked_segment"));
  for (const py::object& side : {lhs, rhs}) {
    const double s =
        distance_only
            ? eda_mod.attr("calculate_hellinger_distance")(self.attr("y"),
                                                           self.attr("y_mask")[side])
                  .cast<double>()
            : unpack(self.attr("_score_masked_segment")(side), 2)[0].cast<double>();
    if (trace) {
      debug("Scoring for split at feature " + str(label) + " at value " + str(value) + " is " +
            str(py::float_(s)));
    }
    if (!(running > s)) running = s;
  }
  return running;
}

py::tuple test_pair(py::object self, py::object reference, py::object sample) {
  py::object r = self.attr("distance_metric")(reference, sample);
  return py::make_tuple(r[py::int_(0)], r[py::int_(1)]);
}

// ---- lazy node attributes ---------------------------------------------------------------------

py::object node_attribute_get(py::object self, py::object node, py::object) {
  if (node.is_none()) return self;
  const std::string name = self.attr("name").cast<std::string>();
  py::dict d = node.attr("__dict__");
  py::object value;
  if (name == "mask") {
    if (!d.contains(eda::kRows)) {
      raise(PyExc_AttributeError, "'" + str(py::type::of(node).attr("__name__")) +
                                      "' object has no attribute 'mask'");
    }
    value = np().attr("zeros")(py::len(node.attr("x")), "dtype"_a = "bool");
    value[d[eda::kRows]] = true;
  } else if (name == "segment_name" || name == eda::kConditions) {
    if (!d.contains(eda::kParent)) {
      raise(PyExc_AttributeError, "'" + str(py::type::of(node).attr("__name__")) +
                                      "' object has no attribute '" + name + "'");
    }
    // Walk up to the nearest node that knows its path, then extend it downwards.
    std::vector<py::object> chain;
    py::object at = node;
    while (true) {
      py::dict ad = at.attr("__dict__");
      if (ad.contains(name) || !ad.contains(eda::kParent)) break;
      chain.push_back(at);
      at = ad[eda::kParent];
    }
    py::object known = at.attr(name.c_str());
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      py::tuple cond = (*it).attr("__dict__")[eda::kCondition];
      if (name == eda::kConditions) {
        py::list extended = builtins_attr("list")(known);
        extended.append(cond);
        known = py::tuple(extended);
      } else {
        const std::string op = py::str(cond[1]);
        const bool quoted = op == "==" || op == "!=";
        const std::string text = str(cond[0]) + " " + op + " " +
                                 (quoted ? "\"" + str(cond[2]) + "\"" : str(cond[2]));
        const std::string before = known.cast<std::string>();
        known = py::str(before.empty() ? text : before + " and " + text);
      }
      if (it + 1 != chain.rend()) (*it).attr("__dict__")[py::str(name)] = known;
    }
    value = known;
  } else if (name == "x_mask") {
    value = node.attr("x").attr("iloc")[node.attr("mask")];
  } else {
    value = node.attr("y")[node.attr("mask")];
  }
  d[py::str(name)] = value;
  return value;
}

void init_eda_decisiontree(py::module_&) {
  py::module_ m = module("eda_decisiontree");
  py::handle mod = m;
  py::object abc_meta = import("abc").attr("ABCMeta");
  m.attr("np") = np();
  m.attr("pd") = import("pandas");
  m.attr("stats") = import("scipy.stats");
  bind_names_from(m, "utils", {"guess_cont_cat_col"});

  py::object node_attribute = make_class(m, "_NodeAttribute");
  def_method(node_attribute, "__init__", [](py::object self, py::str name) {
    self.attr("name") = name;
  });
  def_method(node_attribute, "__get__", &node_attribute_get, py::arg("node"),
             py::arg("owner") = py::none());

  py::object empty_mask = np().attr("array")(py::list());
  auto init_args = [&](auto&& f) {
    return method(m, "__init__", std::forward<decltype(f)>(f), py::arg("x"), py::arg("y"),
                  py::arg("mask") = empty_mask, py::arg("depth") = 0, py::arg("min_samples") = 2,
                  py::arg("max_depth") = -1, py::arg("build") = true,
                  py::arg("segment_name") = "");
  };

  py::dict ns;
  ns["__init__"] = init_args([mod](py::object self, py::object x, py::object y, py::object mask,
                                   py::object depth, py::object min_samples,
                                   py::object max_depth, py::object build,
                                   py::object segment_name, py::kwargs kwargs) {
    base_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name, kwargs, mod);
  });
  ns["is_categorical"] = abstract_method(py::cpp_function(
      [](py::object, py::object) { return false; }, py::name("is_categorical"), py::arg("self"),
      py::arg("acolumn")));
  ns["is_continuous"] = abstract_method(py::cpp_function(
      [](py::object, py::object) { return true; }, py::name("is_continuous"), py::arg("self"),
      py::arg("acolumn")));
  ns["calculate_score"] = abstract_method(py::cpp_function(
      [](py::object) { return py::make_tuple(0.0, 1.0); }, py::name("calculate_score"),
      py::arg("self")));
  ns["find_best_split"] = abstract_method(py::cpp_function(
      [](py::object) { return py::none(); }, py::name("find_best_split"), py::arg("self")));
  ns["is_valid_segment"] = method(m, "is_valid_segment", [](py::object) { return py::none(); });
  ns["isleaf"] = method(m, "isleaf", [](py::object self) {
    return py::len(self.attr("children")) == 0;
  });
  ns["stop_split"] = method(m, "stop_split", &stop_split);
  ns["build_decision_tree"] = method(m, "build_decision_tree", &build_decision_tree);
  for (const char* lazy : {"mask", "x_mask", "y_mask", "segment_name", eda::kConditions}) {
    ns[lazy] = node_attribute(lazy);
  }
  py::object base = make_class(m, "BaseEDADecisionTree", py::tuple(), ns, abc_meta);

  py::dict kns;
  py::object kelo_base;
  kns["is_categorical"] = method(m, "is_categorical", [](py::object self, py::object c) {
    return contains(self.attr("categorical"), c);
  }, py::arg("acolumn"));
  kns["is_continuous"] = method(m, "is_continuous", [](py::object self, py::object c) {
    return contains(self.attr("continuous"), c);
  }, py::arg("acolumn"));
  kns["is_valid_segment"] = method(m, "is_valid_segment", [](py::object self) {
    return self.attr("significance") < self.attr("threshold") &&
           self.attr("number_of_samples") >= self.attr("min_samples");
  });
  kns["find_best_split"] = method(m, "find_best_split", &find_best_split);
  kns["score_split_categorical"] = abstract_method(py::cpp_function(
      [](py::object, py::object, py::object) { return 0.0; }, py::name("score_split_categorical"),
      py::arg("self"), py::arg("split_value"), py::arg("split_col_idx")));
  kns["score_split_continuous"] = abstract_method(py::cpp_function(
      [](py::object, py::object, py::object) { return 0.0; }, py::name("score_split_continuous"),
      py::arg("self"), py::arg("split_value"), py::arg("split_col_idx")));
  kns["score_segment"] = abstract_method(py::cpp_function(
      [](py::object, py::object) { return py::make_tuple(0.0, 1.0); }, py::name("score_segment"),
      py::arg("self"), py::arg("segment")));
  kelo_base = make_class(m, "KeloBaseEDADecisionTree", py::make_tuple(base), kns, abc_meta);
  py::handle kb = kelo_base;
  kelo_base.attr("__init__") =
      init_args([kb](py::object self, py::object x, py::object y, py::object mask,
                     py::object depth, py::object min_samples, py::object max_depth,
                     py::object build, py::object segment_name, py::kwargs kwargs) {
        kelo_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name, kwargs,
                  kb);
      });

  py::dict tns;
  tns["_score_masked_segment"] = method(
      m, "_score_masked_segment",
      [](py::object self, py::object masked) {
        return test_pair(self, self.attr("y"), self.attr("y_mask")[masked]);
      },
      py::arg("masked_segment"));
  tns["score_split_categorical"] = method(
      m, "score_split_categorical",
      [](py::object self, py::object v, py::object c) { return score_split(self, v, c, true); },
      py::arg("split_value"), py::arg("split_col_idx"));
  tns["score_split_continuous"] = method(
      m, "score_split_continuous",
      [](py::object self, py::object v, py::object c) { return score_split(self, v, c, false); },
      py::arg("split_value"), py::arg("split_col_idx"));
  tns["score_segment"] = method(
      m, "score_segment",
      [](py::object self, py::object segment) {
        py::object flags = np().attr("asarray")(segment, "dtype"_a = "bool");
        return test_pair(self, self.attr("y"), self.attr("y")[flags]);
      },
      py::arg("segment"));
  tns["calculate_score"] = method(m, "calculate_score", [](py::object self) {
    return self.attr("score_segment")(self.attr("mask"));
  });
  py::object tree = make_class(m, "KeloEDADecisionTree", py::make_tuple(kelo_base), tns, abc_meta);
  classes().tree = tree;
  // The growth step that makes one child, for subclasses that call it.
  def_method(base, "create_split_node",
             [](py::object self, py::object splitfunc, py::object value, py::str symbol,
                py::object cls, py::object column_name) {
               py::object column = self.attr("x")[column_name];
               py::object flags = np().attr("asarray")(splitfunc(column, value), "dtype"_a = "bool");
               py::object mask = np().attr("logical_and")(self.attr("mask"), flags);
               create_split_node(self, mask, value, symbol.cast<std::string>(), cls, column_name);
             },
             py::arg("splitfunc"), py::arg("asplit_value"), py::arg("split_symbol"),
             py::arg("current_cls"), py::arg("column_name"));
  eda::add_segment_services(m, base, tree);
  // The Kolmogorov-Smirnov statistic of two samples of finite numbers, equal to the first
  // element of scipy.stats.ks_2samp (its exact mode's rounding included).
  m.def(
      "_ks_statistic",
      [](py::array_t<double, py::array::c_style | py::array::forcecast> a,
         py::array_t<double, py::array::c_style | py::array::forcecast> b) {
        if (a.size() == 0 || b.size() == 0) {
          raise(PyExc_ValueError, "Data passed to ks_2samp must not be empty");
        }
        if (a.ndim() != 1 || b.ndim() != 1) raise(PyExc_ValueError, "samples must be one-dimensional");
        for (const auto* arr : {&a, &b}) {
          for (py::ssize_t i = 0; i < arr->size(); ++i) {
            if (!std::isfinite(arr->data()[i])) raise(PyExc_ValueError, "samples must be finite");
          }
        }
        py::gil_scoped_release release;
        return ce::ks_statistic(a.data(), static_cast<std::size_t>(a.size()), b.data(),
                                static_cast<std::size_t>(b.size()));
      },
      py::arg("dist1"), py::arg("dist2"));
}

}  // namespace
KELO_MODULE_INIT(order::kEdaDecisionTree, init_eda_decisiontree);
}  // namespace kelo
