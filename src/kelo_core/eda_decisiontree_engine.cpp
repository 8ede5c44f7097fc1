// kelo_core.eda_decisiontree: growth on the core's tree engine (kelo/tree_engine.hpp) with the
// distance kinds (Hellinger, Kolmogorov-Smirnov). The table and the target are converted once,
// as the issue trees convert theirs (tree_columns.hpp: a continuous column of any numeric dtype
// becomes float64 and keeps its dtype's arithmetic for the cut values and comparisons; level
// values keep the column's dtype; an `object` column of numbers is read as the column of those
// numbers), the engine grows the whole tree, and the Python nodes are
// made afterwards in preorder (a node, its "==" or "<=" child's subtree, then its other
// child's: eda_decisiontree_nodes.cpp).
#include <pybind11/numpy.h>

#include <algorithm>
#include <limits>
#include <cstdint>
#include <string>
#include <vector>

#include "kelo/tree_engine.hpp"
#include "kelo/tree_presort.hpp"
#include "kelo/workers.hpp"
#include "kelo_core/eda_decisiontree_impl.hpp"
#include "kelo_core/eda_support.hpp"
#include "kelo_core/tree_columns.hpp"

namespace kelo::eda_tree {

namespace tr = core::tree;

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
  std::vector<tr::Column> columns;
  std::vector<py::object> keep;  // owners of the arrays the columns point into
  std::vector<py::object> levels;  // categorical: the values of the level codes
  std::vector<py::object> read;    // the columns as read (object columns of numbers converted)
  std::vector<std::vector<std::int32_t>> codes;   // categorical: a missing value is the last code
  std::vector<std::vector<std::uint32_t>> sorted;  // continuous: the rows by value
  std::vector<std::int32_t> target_codes;  // class codes (Hellinger) or ranks (Kolmogorov-Smirnov)
  std::int32_t n_codes = 0;
  unsigned threads = 0;  // the tree's threads, read while the interpreter lock is held
  bool ks = false;
  eda::ClassCodes classes;
  py::object y_values;  // the target's values, or their ranks, as float64 (Kolmogorov-Smirnov)
};

// Ranks of a Kolmogorov-Smirnov target, in the order numpy sorts its values (ks_2samp's order).
// Numbers of every dtype taken here are read as float64, which holds them exactly. Text, objects
// and pandas categories (the values numpy reads from them) are grouped once by pandas'
// hashing, their distinct values ranked by numpy.unique, and those ranks, as float64, stand for
// them in the nodes' tests as an integer target of the same order would. False for missing
// values and for values numpy cannot order.
bool target_ranks(py::handle y, EngineInput& in) {
  py::object raw = np().attr("asarray")(y);
  tree_columns::Numbers numbers;
  py::object groups;                // per row: its position among the distinct values found
  py::object rank_of = py::none();  // per distinct value: its rank (None: already ranks)
  py::tuple u;                      // numpy.unique's values, and their inverse
  if (tree_columns::continuous_numbers(raw, true, numbers)) {
    in.y_values = numbers.values;
    if (truthy(np().attr("isnan")(in.y_values).attr("any")())) return false;
    u = np().attr("unique")(in.y_values, "return_inverse"_a = true);
    groups = u[1];
  } else {
    const char kind = tree_columns::dtype_kind(raw.attr("dtype"));
    if (kind != 'U' && kind != 'S' && kind != 'O') return false;
    if (raw.attr("ndim").cast<int>() != 1) return false;  // pandas factorizes one dimension
    py::tuple f = import("pandas").attr("factorize")(raw);
    try {
      u = np().attr("unique")(f[1], "return_inverse"_a = true);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;  // objects that do not compare: the general way
      return false;
    }
    groups = f[0];
    rank_of = u[1];
  }
  auto group = as_array<std::int64_t>(groups);
  const auto n = static_cast<std::size_t>(group.size());
  py::array_t<double> ranks(rank_of.is_none() ? 0 : static_cast<py::ssize_t>(n));
  py::array_t<std::int64_t> ranks_found;  // holds the array `rank` points into
  const std::int64_t* rank = nullptr;
  if (!rank_of.is_none()) {
    ranks_found = as_array<std::int64_t>(rank_of);
    rank = ranks_found.data();
  }
  in.target_codes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t g = group.data()[i];
    if (g < 0) return false;  // a missing value (pandas.factorize's sentinel)
    const auto r = static_cast<std::int32_t>(rank ? rank[g] : g);
    in.target_codes[i] = r;
    if (rank) ranks.mutable_data()[i] = r;
  }
  if (rank) in.y_values = ranks;
  in.n_codes = static_cast<std::int32_t>(py::len(u[0]));
  in.ks = true;
  return true;
}

bool prepare(py::object self, EngineInput& in, bool ks) {
  py::module_ pd = import("pandas");
  py::object x = self.attr("x");
  py::list labels(x.attr("columns"));
  const std::size_t n_cols = labels.size();
  in.columns.resize(n_cols);
  in.levels.resize(n_cols);
  in.read.resize(n_cols);
  in.codes.resize(n_cols);
  in.sorted.resize(n_cols);
  std::vector<std::size_t> continuous;  // sorted together once every column is read
  for (std::size_t j = 0; j < n_cols; ++j) {
    py::handle label = labels[j];
    // An `object` column of numbers is read as the column of those numbers.
    py::object column = tree_columns::column_values(x, py::int_(j));
    in.read[j] = column;
    tr::Column& col = in.columns[j];
    if (truthy(self.attr("is_categorical")(label))) {
      py::tuple f = pd.attr("factorize")(column);
      auto codes = as_array<std::int64_t>(f[0]);
      const auto n_levels = static_cast<std::int32_t>(py::len(f[1]));
      auto& out = in.codes[j];
      out.resize(static_cast<std::size_t>(codes.size()));
      for (std::size_t i = 0; i < out.size(); ++i) {
        const std::int64_t code = codes.data()[i];
        out[i] = code < 0 ? n_levels : static_cast<std::int32_t>(code);
      }
      col.role = tr::Role::kCategorical;
      col.codes = out.data();
      col.n_levels = n_levels + 1;
      col.missing_code = n_levels;
      in.levels[j] = tree_columns::level_values(f[1], column.attr("dtype"));
    } else if (truthy(self.attr("is_continuous")(label))) {
      // float64 values with the dtype whose arithmetic numpy's cut values and comparisons
      // follow, as the issue trees hand them over; booleans are read as 0 and 1.
      tree_columns::Numbers numbers;
      if (!tree_columns::continuous_numbers(column, true, numbers)) return false;
      in.keep.push_back(numbers.values);
      col.role = tr::Role::kContinuous;
      col.values = numbers.values.data();
      col.type = numbers.type;
      continuous.push_back(j);
      in.levels[j] = column.attr("dtype");
    }
  }
  py::object y = self.attr("y");
  if (ks) {
    if (!target_ranks(y, in)) return false;
  } else {
    in.classes = eda::class_codes(y);
    in.target_codes = in.classes.codes;
    in.n_codes = in.classes.n_classes;
  }
  const std::size_t n_rows = static_cast<std::size_t>(py::len(x));
  if (in.target_codes.size() != n_rows) return false;

  // The sort, the costliest step here, once nothing above has turned the table away.
  std::vector<const double*> values;
  for (std::size_t j : continuous) values.push_back(in.columns[j].values);
  in.threads = core::default_threads();
  std::vector<std::vector<std::uint32_t>> sorted;
  {
    py::gil_scoped_release nogil;
    sorted = tr::sort_columns(values, n_rows, in.threads);
  }
  for (std::size_t k = 0; k < continuous.size(); ++k) {
    in.sorted[continuous[k]] = std::move(sorted[k]);
    in.columns[continuous[k]].sorted = in.sorted[continuous[k]].data();
  }
  return true;
}

// The engine's nodes in preorder: a node, then its first child's subtree, then its second's.
std::vector<std::int32_t> preorder(const tr::Tree& tree) {
  std::vector<std::int32_t> order, stack = {0};
  order.reserve(tree.nodes.size());
  while (!stack.empty()) {
    const std::int32_t id = stack.back();
    stack.pop_back();
    order.push_back(id);
    const tr::Node& n = tree.nodes[static_cast<std::size_t>(id)];
    for (std::int32_t c = n.n_children; c-- > 0;) stack.push_back(n.first_child + c);
  }
  return order;
}

}  // namespace

// Grows the whole tree under `self` on the engine; false when the engine does not take it.
bool grow_with_engine(py::object self, py::handle hellinger) {
  py::object metric = self.attr("distance_metric");
  // scipy.stats is imported only when the metric may be its test.
  const bool ks = !metric.is(hellinger) && metric.is(import("scipy.stats").attr("ks_2samp"));
  if (!ks && !metric.is(hellinger)) return false;
  if (debug_on()) return false;
  EngineInput in;
  if (!prepare(self, in, ks)) return false;

  py::object mask = self.attr("mask");
  // A mask that numpy does not read as flags goes the general way, which reports it.
  auto mask_arr = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(mask);
  if (!mask_arr) return false;
  const std::int64_t n_rows = static_cast<std::int64_t>(py::len(self.attr("x")));
  if (mask_arr.size() != n_rows) return false;
  std::vector<std::uint8_t> root_rows(static_cast<std::size_t>(n_rows));
  bool any = false;
  for (py::ssize_t i = 0; i < mask_arr.size(); ++i) {
    root_rows[static_cast<std::size_t>(i)] = mask_arr.data()[i] ? 1 : 0;
    any = any || mask_arr.data()[i];
  }
  if (!any) return false;  // the test itself reports an empty sample
  tr::Spec spec;
  spec.kind = ks ? tr::Kind::kKolmogorovSmirnov : tr::Kind::kHellinger;
  spec.n_rows = static_cast<std::size_t>(n_rows);
  spec.columns = in.columns;
  spec.codes = in.target_codes.data();
  spec.n_codes = in.n_codes;
  spec.root_rows = root_rows.data();
  spec.threads = in.threads;
  // A whole number or a float compares as its double does (a whole number beyond a double's
  // range goes the general way); a value of another kind is refused by the conversion.
  double limits[2];
  const char* names[2] = {"min_samples", "max_depth"};
  for (int i = 0; i < 2; ++i) {
    py::object v = self.attr(names[i]);
    if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) {
      limits[i] = v.cast<double>();
      continue;
    }
    limits[i] = PyFloat_AsDouble(v.ptr());
    if (limits[i] == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
  }
  spec.min_samples = limits[0];
  spec.max_depth = limits[1];
  spec.threshold = std::numeric_limits<double>::infinity();  // no score makes a node a leaf
  spec.level_split = tr::LevelSplit::kLevelAgainstRest;
  spec.cut_policy = tr::CutPolicy::kPresentQuantiles;
  spec.skip_one_sided = true;
  spec.zero_split_ends_growth = false;
  const tr::Tree tree = tr::grow(spec);

  make_nodes(self, Grown{tree, preorder(tree), in.columns, in.levels, in.read, in.target_codes,
                         in.n_codes, ks ? in.y_values : py::none()});
  return true;
}

}  // namespace kelo::eda_tree
