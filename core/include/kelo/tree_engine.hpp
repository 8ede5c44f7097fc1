// Growth engine of every tree: the segmentation trees (skew, proxy and correlation issue trees)
// and the exploratory tree (the distance kinds).
//
// Layout: the builder (tree_builder.cpp) grows the tree node by node over the presorted rows
// (tree_presort.hpp), asks the kind's criterion (tree_criterion.hpp) for every score and
// partitions the row lists into the children (tree_partition.hpp); the loops run on the tree's
// worker pool (tree_parallel.hpp).
//
// The engine grows one tree over a column-major table:
// - every continuous column is sorted once per table (`sort_columns`; the caller keeps the order
//   and hands it to every tree grown on that table); a node keeps its rows sorted by each
//   continuous column, and a split partitions these lists stably into the children's lists;
// - the cut values of a continuous column are numpy's quantiles of the node's values, in the
//   arithmetic of the column's dtype, and rows meet a cut as numpy compares them in that dtype
//   (tree_quantile.hpp); all cut values of a column are scored in one pass over the node's
//   sorted rows with prefix accumulators (exact counts for the skew, moments for the
//   correlations; tree_stats.hpp);
// - a categorical column is split on all the levels present in the node, in order of first
//   appearance by row position; a missing level matches no row (`LevelSplit::kEachLevel`); or
//   each level present is one candidate, its rows against all the others, missing ones
//   included (`LevelSplit::kLevelAgainstRest`);
// - growth uses an explicit stack, depth first, so depth never costs call stack;
// - a split that would put every row of the node into one child ends growth at that node.
//
// Growth rules (the node and issue-tree rules):
// - a node is a leaf when it holds fewer than `min_samples` rows or scores above `threshold`;
// - otherwise the best split is searched: the best score wins by strict greater-than, so the
//   first of equal candidates wins (lowest column, lowest cut value);
// - no children when min_samples > 0 and rows < min_samples, when max_depth > 0 and
//   depth >= max_depth, when the score is +inf, when the best split scores exactly 0.0 (unless
//   `zero_split_ends_growth` is off) or when no column offers a split;
// - a searched node keeps its best split (column, score, cut or levels) also when it does not
//   split;
// - each child is scored; it grows in turn when it holds at least `min_samples` rows.
//
// The options (`LevelSplit`, `CutPolicy`, `skip_one_sided`, `zero_split_ends_growth`) keep
// their defaults for the segmentation trees; the exploratory tree sets all four.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelo/tree_kinds.hpp"
#include "kelo/tree_presort.hpp"
#include "kelo/tree_quantile.hpp"

namespace kelo::core::tree {

enum class Role : std::uint8_t { kSkip, kContinuous, kCategorical };

// How a categorical column splits a node.
enum class LevelSplit : std::uint8_t {
  kEachLevel,         // one candidate: a child per level present (missing level: no child)
  kLevelAgainstRest,  // a candidate per level present but the missing one: "==" and "!="
};

// Where the cut values of a continuous column come from.
enum class CutPolicy : std::uint8_t {
  // numpy.unique(numpy.quantile(node values)), the median when no probability is tried, the
  // single cut NaN when the node has a missing value (`cut_values`, tree_quantile.hpp).
  kNodeQuantiles,
  // The distinct quantiles of the values present, never NaN; every distinct value present
  // when fewer than two quantiles differ (`present_cut_values`, tree_quantile.hpp).
  kPresentQuantiles,
};

// Numeric values by row id: doubles, or 64-bit integers read as doubles (converted as numpy
// converts them), so an integer column needs no copy in doubles.
struct Numbers {
  const double* doubles = nullptr;
  const std::int64_t* ints = nullptr;

  double operator[](std::size_t r) const {
    return doubles ? doubles[r] : static_cast<double>(ints[r]);
  }
  explicit operator bool() const { return doubles || ints; }
};

// One column of the table. Pointers are borrowed for the duration of `grow`.
struct Column {
  Role role = Role::kSkip;
  const double* values = nullptr;          // numeric values: continuous columns, scored columns
  const std::uint32_t* sorted = nullptr;   // continuous: every row by ascending value, NaN last
  const std::int32_t* codes = nullptr;     // categorical: level code of every row
  std::int32_t n_levels = 0;               // categorical: codes lie in [0, n_levels)
  std::int32_t missing_code = -1;          // categorical: the level of a missing value
  // A scored column that is not continuous may give its values as integers instead.
  const std::int64_t* ints = nullptr;
  // Continuous: the dtype the values came in, which numpy's cut values and comparisons follow.
  ValueType type = ValueType::kFloat64;
};

struct Spec {
  Kind kind = Kind::kSkew;
  std::size_t n_rows = 0;
  std::vector<Column> columns;
  // Row flags (kPrivileged | kUnprivileged | kPositive): skew and correlation trees.
  const std::uint8_t* flags = nullptr;
  // The value correlated with the columns: proxy and correlation trees (y_ints: the same as
  // integers, when y is null).
  const double* y = nullptr;
  const std::int64_t* y_ints = nullptr;
  // A code per row, 0 .. n_codes - 1: the class (Hellinger kind) or the rank among the
  // ascending distinct target values (Kolmogorov-Smirnov kind) of the exploratory kinds.
  const std::int32_t* codes = nullptr;
  std::int32_t n_codes = 0;
  // Columns whose correlation with y is scored (proxy and correlation trees).
  std::vector<std::int32_t> scored;
  // Proxy tree over all columns: a categorical split does not score its own column.
  bool levels_skip_split_column = false;
  // Rows of the root (one flag per row); null means every row.
  const std::uint8_t* root_rows = nullptr;
  std::int64_t root_depth = 0;
  double min_samples = 2;
  double max_depth = -1;
  double threshold = 0.5;
  bool build = true;
  LevelSplit level_split = LevelSplit::kEachLevel;
  CutPolicy cut_policy = CutPolicy::kNodeQuantiles;
  // A candidate that leaves a side without rows is no candidate (it is never the best split).
  bool skip_one_sided = false;
  // A best split scoring exactly 0.0 ends growth at the node.
  bool zero_split_ends_growth = true;
  // Threads that search a node's columns and partition its row lists; 0: default_threads()
  // (kelo/workers.hpp). Any count grows the same tree.
  unsigned threads = 0;
  // A node of fewer rows than the table searches a compact copy of its rows' values when the
  // table's values take at least this many bytes (smaller tables stay in the caches as they
  // are). Tuning only: any value grows the same tree.
  std::size_t compact_from_bytes = std::size_t{64} << 20;
  // The scored values are scanned from a row-major copy that takes at most this many bytes:
  // the whole table's copy when it fits (then compact_from_bytes applies), else a copy of each
  // node's rows that fits; a larger node reads the columns themselves. So growth never holds
  // more than this in copies of the scored values. Tuning only: any value grows the same tree.
  std::size_t copy_max_bytes = std::size_t{32} << 20;
  // Whether the many-column scans may use the processor's widest vector instructions when it
  // has them. Tuning only: either way grows the same tree.
  bool wide_vectors = true;
};

// How a child was selected by its parent's split.
enum class Symbol : std::uint8_t { kRoot, kLessEqual, kGreater, kEqual, kNotEqual };

struct Node {
  std::int32_t parent = -1;
  std::int64_t depth = 0;
  std::size_t begin = 0, end = 0;          // Tree::rows[begin, end): the node's rows
  double score = 0;
  bool grown = false;                      // growth ran on this node
  bool searched = false;                   // the split search ran
  std::int32_t split_column = -1;          // -1: no column offered a split
  double split_score = 0;
  double cut = 0;                          // continuous split value
  bool cut_from_values = false;            // the cut is one of the column's own values
  // Categorical split items in Tree::levels (kLevelAgainstRest: the one level of "==").
  std::size_t levels_begin = 0, levels_end = 0;
  std::int32_t first_child = -1;           // children are nodes first_child .. + n_children - 1
  std::int32_t n_children = 0;
  Symbol symbol = Symbol::kRoot;
  std::int32_t item = -1;                  // index of the node's value among the parent's items

  std::size_t count() const { return end - begin; }
  bool continuous_split() const { return levels_end == levels_begin; }
};

struct Tree {
  std::vector<Node> nodes;                 // nodes[0] is the root
  std::vector<std::uint32_t> rows;         // row ids, grouped by node
  std::vector<std::int32_t> levels;        // categorical split items (level codes)
};

// Grows one tree. Throws std::invalid_argument for an inconsistent spec.
Tree grow(const Spec& spec);

// Score of an arbitrary set of rows as the engine computes node scores (for tests and checks).
double score_rows(const Spec& spec, const std::uint32_t* rows, std::size_t n);

}  // namespace kelo::core::tree
