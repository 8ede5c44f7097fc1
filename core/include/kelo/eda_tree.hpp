// Growth of the exploratory tree: each node's rows are compared with all rows of the table
// (Hellinger distance of class counts, or the Kolmogorov-Smirnov statistic of a numeric
// target), and a node splits on the candidate whose more distant side lies farthest away.
//
// The rows of a node are a range of one shared row list; the continuous columns are sorted once
// and each node keeps its rows' range of every sorted list; a split partitions all of them
// stably into the children's ranges. Growth uses an explicit stack and numbers the nodes in
// preorder (a node, its first child's subtree, then its second child's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kelo::core::eda {

enum class ColumnKind : std::uint8_t { kIgnored, kCategorical, kContinuous };

struct Column {
  ColumnKind kind = ColumnKind::kIgnored;
  // Categorical: one code per row, 0 .. n_levels - 1, or -1 for a missing value.
  const std::int32_t* codes = nullptr;
  std::int32_t n_levels = 0;
  // Continuous: one value per row, NaN for a missing value.
  const double* values = nullptr;
};

enum class Distance : std::uint8_t { kHellinger, kKolmogorovSmirnov };

struct Target {
  Distance distance = Distance::kHellinger;
  // Hellinger: one class code per row, 0 .. n_codes - 1. Kolmogorov-Smirnov: one rank per
  // row into the ascending distinct target values, 0 .. n_codes - 1.
  const std::int32_t* codes = nullptr;
  std::int32_t n_codes = 0;
};

struct Options {
  double min_samples = 2;   // a node with fewer rows is not searched
  std::int64_t max_depth = -1;  // > 0: nodes at this depth do not split
};

constexpr std::int32_t kNoSplit = -1;

struct Node {
  // The node's rows: rows[begin, end), ascending while the node is searched (its
  // descendants' partitions reorder the range afterwards; the set stays the node's).
  std::int64_t begin = 0, end = 0;
  std::int32_t depth = 0;
  std::int32_t parent = -1;
  std::int32_t first_child = -1, second_child = -1;
  double score = 0.0;  // distance of the node's rows from all rows
  bool searched = false;
  // The best split found by the search (kept also when the node does not split).
  std::int32_t split_column = kNoSplit;
  double split_score = -std::numeric_limits<double>::infinity();
  std::int32_t split_level = -1;      // categorical: the level code
  double split_threshold = 0.0;       // continuous: the threshold
  bool threshold_is_value = false;    // continuous: taken from the column's own values
  std::int64_t size() const { return end - begin; }
  bool is_leaf() const { return first_child < 0; }
};

struct Tree {
  std::vector<Node> nodes;          // preorder
  std::vector<std::int64_t> rows;   // node ranges index this list
};

// Grows the tree over the table's rows listed (ascending) in `root_rows`. `build` false makes
// the root a leaf that is scored but not searched. Every row of the table must have a target
// code; columns are read only at the rows listed.
Tree grow(const std::vector<Column>& columns, std::int64_t n_rows, const Target& target,
          const std::vector<std::int64_t>& root_rows, const Options& options, bool build);

// The class counts (Hellinger) or rank counts (Kolmogorov-Smirnov) of the listed rows.
std::vector<std::int64_t> code_counts(const Target& target, const std::int64_t* rows,
                                      std::size_t n);

}  // namespace kelo::core::eda
