// kelo_core.eda_decisiontree: growth on the core's engine (kelo/eda_tree.hpp). The table and the
// target are converted once, the engine grows the whole tree, and the Python nodes are made
// afterwards; each node's test runs in preorder.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kelo/eda_tree.hpp"
#include "kelo_core/eda_decisiontree_impl.hpp"
#include "kelo_core/eda_support.hpp"

namespace kelo::eda_tree {

namespace ce = core::eda;

Classes& classes() {
  static Classes c;
  return c;
}

namespace {

// The methods whose overrides send growth through the Python-level path.
constexpr const char* kGrowthMethods[] = {
    "calculate_score", "find_best_split", "score_split_categorical", "score_split_continuous",
    "score_segment", "_score_masked_segment", "build_decision_tree", "stop_split",
    "is_categorical", "is_continuous", "create_split_node"};

}  // namespace

bool keeps_growth_methods(py::handle cls) {
  py::handle tree = classes().tree;
  if (cls.is(tree)) return true;
  for (const char* name : kGrowthMethods) {
    if (!cls.attr(name).is(tree.attr(name))) return false;
  }
  return true;
}

namespace {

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

}  // namespace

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

}  // namespace kelo::eda_tree
