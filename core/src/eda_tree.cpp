/*
 * Grows a binary tree over a subset of rows, picking splits whose child target distributions lie
 * farthest from the whole table's. Distance is Hellinger on target code counts or a
 * Kolmogorov-Smirnov statistic against cumulative reference counts. grow builds a Grower: its
 * constructor counts target codes over every table row as the reference, and run pops pending
 * nodes from a stack, depth first. Each node owns a contiguous range in tree.rows, in one
 * value-sorted list per continuous column and, for Kolmogorov-Smirnov, in a target-ordered list.
 * split partitions all of them in place with the same per-row side marks, and scratch vectors such
 * as side_ are rewritten by every search and split.
 */
#include "kelo/eda_tree.hpp"

#include <algorithm>
#include <cmath>

#include "kelo/eda_stats.hpp"
#include "kelo/tree_presort.hpp"
#include "kelo/tree_quantile.hpp"

namespace kelo::core::eda {

namespace {

// Compared against split_score after a search: a node whose score was never raised above it stays
// a leaf.
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
// Per-row marks kept in side_; a kNeither row is scored on neither side and is placed after both
// children by partition.
constexpr std::uint8_t kLeft = 0, kRight = 1, kNeither = 2;

using Range = std::pair<std::int64_t, std::int64_t>;

// A node still to be made: its rows' ranges in every list and where it hangs in the tree.
struct Pending {
  // Index of the parent in tree.nodes, or -1 for the root.
  std::int32_t parent;
  std::int32_t depth;
  // Whether split candidates are searched here; children get it from comparing their size with
  // min_samples.
  bool build;
  // Half-open range into tree.rows.
  Range rows;
  Range by_target;             // Kolmogorov-Smirnov: the rows in target order
  std::vector<Range> by_value;  // per continuous column: the rows with a value, by value
};

// The larger of the two sides' distances, as the split scorer combines them: a running score
// from 0.0 that takes each side's statistic unless it is already strictly greater.
double combine(double left, double right) {
  // Worked case: left 0.3, right 0.5 gives 0.0, then 0.3, then 0.5. A NaN left is replaced by
  // right, but a NaN right makes the result NaN, since !(x > NaN) always holds.
  double running = 0.0;
  if (!(running > left)) running = left;
  if (!(running > right)) running = right;
  return running;
}

class Grower {
 public:
  // Maps each column position to its continuous slot (or -1) and builds the reference counts once,
  // so every node is scored against the same distribution.
  Grower(const std::vector<Column>& columns, std::int64_t n_rows, const Target& target,
         const Options& options)
      : columns_(columns), n_rows_(n_rows), target_(target), options_(options),
        k_(static_cast<std::size_t>(target.n_codes)), side_(static_cast<std::size_t>(n_rows)) {
    for (std::size_t j = 0; j < columns_.size(); ++j) {
      if (columns_[j].kind == ColumnKind::kContinuous) {
        slot_.push_back(static_cast<std::int32_t>(continuous_.size()));
        continuous_.push_back(static_cast<std::int32_t>(j));
      } else {
        slot_.push_back(-1);
      }
    }
    // Reference: every row of the table.
    std::vector<std::int64_t> all(static_cast<std::size_t>(n_rows));
    for (std::int64_t r = 0; r < n_rows; ++r) all[static_cast<std::size_t>(r)] = r;
    // The reference covers all n_rows table rows, not only the root rows passed to run.
    reference_ = code_counts(target_, all.data(), all.size());
    if (ks()) {
      cumulative_.resize(k_);
      std::int64_t acc = 0;
      // Prefix sums of the reference: counts {3, 1, 2} give {3, 4, 6}, handed to every
      // KsAgainstReference.
      for (std::size_t c = 0; c < k_; ++c) cumulative_[c] = (acc += reference_[c]);
    }
  }

  // Builds the root's lists, then pops nodes until the stack is empty; the returned tree.rows is
  // the caller's root rows reordered so each node's rows are contiguous.
  Tree run(const std::vector<std::int64_t>& root_rows, bool build) {
    Tree tree;
    tree.rows = root_rows;
    const std::int64_t m = static_cast<std::int64_t>(root_rows.size());
    // by_target stays {0, 0} unless the Kolmogorov-Smirnov branch below fills it.
    Pending root{-1, 0, build, {0, m}, {0, 0}, {}};
    std::vector<std::uint8_t> in_root(static_cast<std::size_t>(n_rows_), 0);
    for (std::int64_t r : root_rows) in_root[static_cast<std::size_t>(r)] = 1;
    for (std::int32_t j : continuous_) {
      // The engine's presort of the whole column, restricted to the root's rows with a value.
      const double* v = columns_[static_cast<std::size_t>(j)].values;
      std::vector<std::int64_t> list;
      list.reserve(root_rows.size());
      // Filtering the full presort keeps the list ordered by value; rows with NaN are left out, so
      // each list holds only rows with a value.
      for (std::uint32_t r : tree::sort_rows(v, static_cast<std::size_t>(n_rows_))) {
        if (in_root[r] && !std::isnan(v[r])) list.push_back(r);
      }
      root.by_value.emplace_back(0, static_cast<std::int64_t>(list.size()));
      by_value_.push_back(std::move(list));
    }
    if (ks()) {
      // Counting sort of the rows by target rank (stable: ascending rows within a rank).
      std::vector<std::int64_t> start(k_ + 1, 0);
      // Counts are shifted one slot so the prefix sums become start offsets: codes {1, 0, 1} give
      // start {0, 1, 3}, placing the code-0 row at 0 and the two code-1 rows at 1 and 2.
      for (std::int64_t r : root_rows) ++start[static_cast<std::size_t>(target_.codes[r]) + 1];
      for (std::size_t c = 0; c < k_; ++c) start[c + 1] += start[c];
      by_target_.assign(root_rows.size(), 0);
      for (std::int64_t r : root_rows) {
        by_target_[static_cast<std::size_t>(start[static_cast<std::size_t>(target_.codes[r])]++)] = r;
      }
      root.by_target = {0, m};
    }
    std::vector<Pending> stack;
    stack.push_back(std::move(root));
    // split pushes right then left, so the left child is popped, numbered and expanded first.
    while (!stack.empty()) {
      Pending p = std::move(stack.back());
      stack.pop_back();
      const auto id = static_cast<std::int32_t>(tree.nodes.size());
      Node node;
      node.begin = p.rows.first;
      node.end = p.rows.second;
      node.depth = p.depth;
      node.parent = p.parent;
      // The first child popped is the left one, so first_child is always the left child and
      // second_child the right.
      if (p.parent >= 0) {
        Node& parent = tree.nodes[static_cast<std::size_t>(p.parent)];
        (parent.first_child < 0 ? parent.first_child : parent.second_child) = id;
      }
      // node_score, search and split all read rows through rows_, which must point at this tree's
      // row list before any of them runs.
      rows_ = &tree.rows;
      node.score = node_score(p);
      const double m_rows = static_cast<double>(node.size());
      // A node that is not searched keeps searched false and becomes a leaf at the next test.
      if (p.build && !(m_rows < options_.min_samples)) {
        search(p, node);
        node.searched = true;
      }
      tree.nodes.push_back(node);
      // Leaf tests in order: no search, no candidate taken, too few rows, depth limit reached (0
      // means no limit), or an infinite node score.
      if (!node.searched || node.split_score == kMinusInf) continue;
      if (options_.min_samples > 0 && m_rows < options_.min_samples) continue;
      if (options_.max_depth > 0 && node.depth >= options_.max_depth) continue;
      if (node.score == std::numeric_limits<double>::infinity()) continue;
      split(p, node, id, stack);
    }
    return tree;
  }

 private:
  bool ks() const { return target_.distance == Distance::kKolmogorovSmirnov; }

  double node_score(const Pending& p) {
    const std::int64_t m = p.rows.second - p.rows.first;
    if (ks()) {
      KsAgainstReference acc(cumulative_.data(), target_.n_codes, m);
      for (std::int64_t i = p.by_target.first; i < p.by_target.second; ++i) {
        acc.add(target_.codes[by_target_[static_cast<std::size_t>(i)]]);
      }
      return acc.finish();
    }
    const auto counts = code_counts(target_, rows_->data() + p.rows.first,
                                    static_cast<std::size_t>(m));
    return hellinger_counts(reference_.data(), n_rows_, counts.data(), m, k_);
  }

  double hellinger_side(const std::int64_t* counts, std::int64_t n) const {
    return hellinger_counts(reference_.data(), n_rows_, counts, n, k_);
  }

  // Both sides' statistics from the side marks of the node's rows (Kolmogorov-Smirnov).
  double ks_split(const Pending& p, std::int64_t n_left, std::int64_t n_right) {
    // Rows marked kNeither are skipped, so each side's statistic uses only rows with a side; both
    // accumulators read the node's rows in target order.
    KsAgainstReference left(cumulative_.data(), target_.n_codes, n_left);
    KsAgainstReference right(cumulative_.data(), target_.n_codes, n_right);
    for (std::int64_t i = p.by_target.first; i < p.by_target.second; ++i) {
      const std::int64_t r = by_target_[static_cast<std::size_t>(i)];
      const std::uint8_t s = side_[static_cast<std::size_t>(r)];
      if (s == kLeft) {
        left.add(target_.codes[r]);
      } else if (s == kRight) {
        right.add(target_.codes[r]);
      }
    }
    const double l = left.finish();
    return combine(l, right.finish());
  }

  // A candidate's score, or NaN for a candidate that leaves a side without rows (never taken).
  double score_sides(std::int64_t n_left, std::int64_t n_right, const std::int64_t* left_counts,
                     const std::int64_t* right_counts, const Pending& p) {
    // take compares with >, which is false for NaN, so such a candidate never wins.
    if (n_left == 0 || n_right == 0) return std::numeric_limits<double>::quiet_NaN();
    // A side with a single row scores 0.0, which can still be taken while split_score is below
    // zero.
    if (n_left < 2 || n_right < 2) return 0.0;
    if (ks()) return ks_split(p, n_left, n_right);
    return combine(hellinger_side(left_counts, n_left), hellinger_side(right_counts, n_right));
  }

  static void take(Node& node, double s, std::int32_t column, std::int32_t level, double t,
                   bool from_values) {
    // Strict comparison keeps the earliest of tied candidates, in column order and then level or
    // threshold order.
    if (s > node.split_score) {
      node.split_score = s;
      node.split_column = column;
      node.split_level = level;
      node.split_threshold = t;
      node.threshold_is_value = from_values;
    }
  }

  // Every column is tried; columns of any other kind are ignored.
  void search(const Pending& p, Node& node) {
    const std::int64_t* rows = rows_->data();
    for (std::size_t j = 0; j < columns_.size(); ++j) {
      const Column& col = columns_[j];
      if (col.kind == ColumnKind::kCategorical) {
        search_categorical(p, node, static_cast<std::int32_t>(j), col, rows);
      } else if (col.kind == ColumnKind::kContinuous) {
        search_continuous(p, node, static_cast<std::int32_t>(j), col, rows);
      }
    }
  }

  void search_categorical(const Pending& p, Node& node, std::int32_t j, const Column& col,
                          const std::int64_t* rows) {
    const std::size_t levels = static_cast<std::size_t>(col.n_levels);
    // seen_ and order_ record the levels present in this node, in first-seen order.
    seen_.assign(levels, 0);
    order_.clear();
    bool missing = false;
    const bool hel = !ks();
    if (hel) {
      level_counts_.resize(levels * k_);
      total_.assign(k_, 0);
    }
    for (std::int64_t i = p.rows.first; i < p.rows.second; ++i) {
      const std::int64_t r = rows[i];
      const std::int32_t code = col.codes[r];
      // A negative code marks a missing value: it counts toward the groups but never forms its own
      // split.
      if (code < 0) {
        missing = true;
      } else if (!seen_[static_cast<std::size_t>(code)]) {
        seen_[static_cast<std::size_t>(code)] = 1;
        order_.push_back(code);
        if (hel) {
          // A level's count row is zeroed on first sight, so level_counts_ needs no full clear per
          // node.
          std::fill_n(level_counts_.begin() + static_cast<std::ptrdiff_t>(code) * k_, k_, 0);
        }
      }
      if (hel) {
        const std::size_t cls = static_cast<std::size_t>(target_.codes[r]);
        ++total_[cls];
        // total_ includes rows with missing codes, so in Hellinger mode they land on the right
        // side of every level split.
        if (code >= 0) ++level_counts_[static_cast<std::size_t>(code) * k_ + cls];
      }
      if (code >= 0) level_size_scratch(code);
    }
    // At least two groups (levels plus missing) are needed; one level with some missing rows still
    // qualifies.
    if (order_.size() + (missing ? 1 : 0) >= 2) score_levels(p, node, j, col, rows);
    // Only the levels seen here were incremented, so resetting them restores level_size_ to all
    // zeros.
    for (std::int32_t level : order_) level_size_[static_cast<std::size_t>(level)] = 0;
  }

  void score_levels(const Pending& p, Node& node, std::int32_t j, const Column& col,
                    const std::int64_t* rows) {
    const bool hel = !ks();
    const std::int64_t m = p.rows.second - p.rows.first;
    right_.resize(k_);
    // Each candidate is one-versus-rest: the level on the left, every other row (missing included)
    // on the right.
    for (std::int32_t level : order_) {
      const std::int64_t n_left = level_size_[static_cast<std::size_t>(level)];
      const std::int64_t n_right = m - n_left;
      double s;
      if (hel) {
        const std::int64_t* left = level_counts_.data() + static_cast<std::size_t>(level) * k_;
        for (std::size_t c = 0; c < k_; ++c) right_[c] = total_[c] - left[c];
        s = score_sides(n_left, n_right, left, right_.data(), p);
      } else {
        // Marks are written only when both sides have two rows, because score_sides returns before
        // ks_split reads them otherwise.
        if (n_left >= 2 && n_right >= 2) {
          for (std::int64_t i = p.rows.first; i < p.rows.second; ++i) {
            const std::int64_t r = rows[i];
            side_[static_cast<std::size_t>(r)] = col.codes[r] == level ? kLeft : kRight;
          }
        }
        s = score_sides(n_left, n_right, nullptr, nullptr, p);
      }
      take(node, s, j, level, 0.0, false);
    }
  }

  // Grows level_size_ lazily to the largest code seen, with new entries zero.
  void level_size_scratch(std::int32_t code) {
    if (level_size_.size() <= static_cast<std::size_t>(code)) {
      level_size_.resize(static_cast<std::size_t>(code) + 1, 0);
    }
    ++level_size_[static_cast<std::size_t>(code)];
  }

  void search_continuous(const Pending& p, Node& node, std::int32_t j, const Column& col,
                         const std::int64_t* rows) {
    const std::int32_t slot = slot_[static_cast<std::size_t>(j)];
    const std::vector<std::int64_t>& list = by_value_[static_cast<std::size_t>(slot)];
    const Range range = p.by_value[static_cast<std::size_t>(slot)];
    const std::int64_t n_valid = range.second - range.first;
    const std::int64_t m = p.rows.second - p.rows.first;
    const double* v = col.values;
    auto at = [&](std::size_t i) { return v[list[static_cast<std::size_t>(range.first) + i]]; };
    // Distinct values among the node's rows, a missing value counting as one of them.
    std::int64_t distinct = n_valid > 0 ? 1 : 0;
    // Counting stops at two, which is all the test below needs.
    for (std::int64_t i = 1; i < n_valid && distinct < 2; ++i) {
      if (at(static_cast<std::size_t>(i)) != at(static_cast<std::size_t>(i - 1))) ++distinct;
    }
    // Rows without a value count as one more distinct value: values {1, 1} plus a missing row give
    // 2.
    if (n_valid < m) ++distinct;
    // Nothing to split when all rows share one value or none has a value.
    if (distinct < 2 || n_valid == 0) return;

    // Thresholds: distinct quantiles of the values present; all distinct values when fewer
    // than two quantiles differ.
    thresholds_.clear();
    bool from_values = false;
    // Quantiles are taken over the n_valid present values, while the number of cut probabilities
    // depends on the node's full size m.
    for (double q : tree::cut_probabilities(options_.min_samples, static_cast<std::size_t>(m))) {
      thresholds_.push_back(tree::quantile_linear(at, static_cast<std::size_t>(n_valid), q));
    }
    thresholds_.erase(std::remove_if(thresholds_.begin(), thresholds_.end(),
                                     [](double t) { return std::isnan(t); }),
                      thresholds_.end());
    // Sorting is needed both for unique and for the monotone sweep below.
    std::sort(thresholds_.begin(), thresholds_.end());
    thresholds_.erase(std::unique(thresholds_.begin(), thresholds_.end()), thresholds_.end());
    // With fewer than two distinct quantiles, every distinct present value becomes a threshold;
    // the list is sorted, so comparing with the last pushed value suffices.
    if (thresholds_.size() < 2) {
      thresholds_.clear();
      from_values = true;
      for (std::int64_t i = 0; i < n_valid; ++i) {
        const double x = at(static_cast<std::size_t>(i));
        if (thresholds_.empty() || thresholds_.back() != x) thresholds_.push_back(x);
      }
    }

    const bool hel = !ks();
    std::int64_t pos = 0;  // values [0, pos) are at most the current threshold
    // Hellinger counts cover only rows with a value; missing rows join neither side for continuous
    // candidates.
    if (hel) {
      left_.assign(k_, 0);
      valid_.assign(k_, 0);
      right_.resize(k_);
      for (std::int64_t i = 0; i < n_valid; ++i) {
        ++valid_[static_cast<std::size_t>(target_.codes[list[static_cast<std::size_t>(range.first + i)]])];
      }
    } else {
      // Every node row starts as kNeither, then rows with a value as kRight; the sweep moves them
      // to kLeft.
      for (std::int64_t i = p.rows.first; i < p.rows.second; ++i) {
        side_[static_cast<std::size_t>(rows[i])] = kNeither;
      }
      for (std::int64_t i = range.first; i < range.second; ++i) {
        side_[static_cast<std::size_t>(list[static_cast<std::size_t>(i)])] = kRight;
      }
    }
    // Thresholds ascend, so pos only moves forward and the sweep is linear. The largest threshold
    // puts every valued row left, giving an empty right side and a NaN score.
    for (double t : thresholds_) {
      while (pos < n_valid && at(static_cast<std::size_t>(pos)) <= t) {
        const std::int64_t r = list[static_cast<std::size_t>(range.first + pos)];
        if (hel) {
          ++left_[static_cast<std::size_t>(target_.codes[r])];
        } else {
          side_[static_cast<std::size_t>(r)] = kLeft;
        }
        ++pos;
      }
      double s;
      if (hel) {
        for (std::size_t c = 0; c < k_; ++c) right_[c] = valid_[c] - left_[c];
        // The right side is n_valid - pos, not m - pos, since missing rows belong to neither side.
        s = score_sides(pos, n_valid - pos, left_.data(), right_.data(), p);
      } else {
        s = score_sides(pos, n_valid - pos, nullptr, nullptr, p);
      }
      take(node, s, j, -1, t, from_values);
    }
  }

  // Stable three-way partition of list[range] by the side marks: left, right, then the rest.
  // Returns the sizes of the left and right parts.
  std::pair<std::int64_t, std::int64_t> partition(std::vector<std::int64_t>& list, Range range) {
    // Worked case: marks L, R, N, L in order give L, L, R, N and return {2, 1}; rows in each part
    // keep their relative order.
    buffer_.clear();
    std::int64_t out = range.first;
    for (std::int64_t i = range.first; i < range.second; ++i) {
      const std::int64_t r = list[static_cast<std::size_t>(i)];
      if (side_[static_cast<std::size_t>(r)] == kLeft) {
        list[static_cast<std::size_t>(out++)] = r;
      } else {
        buffer_.push_back(r);
      }
    }
    const std::int64_t n_left = out - range.first;
    std::int64_t n_right = 0;
    for (std::int64_t r : buffer_) {
      if (side_[static_cast<std::size_t>(r)] == kRight) {
        list[static_cast<std::size_t>(out++)] = r;
        ++n_right;
      }
    }
    // kNeither rows go after both parts, outside either child's range.
    for (std::int64_t r : buffer_) {
      if (side_[static_cast<std::size_t>(r)] == kNeither) list[static_cast<std::size_t>(out++)] = r;
    }
    return {n_left, n_right};
  }

  // Sets side marks for the node's rows from the chosen split, then partitions every list with
  // those same marks so each child's ranges line up across lists.
  void split(const Pending& p, const Node& node, std::int32_t id, std::vector<Pending>& stack) {
    std::vector<std::int64_t>& rows = *rows_;
    const Column& col = columns_[static_cast<std::size_t>(node.split_column)];
    for (std::int64_t i = p.rows.first; i < p.rows.second; ++i) {
      const std::int64_t r = rows[static_cast<std::size_t>(i)];
      std::uint8_t s;
      if (col.kind == ColumnKind::kCategorical) {
        // A missing categorical code never equals split_level, so such rows go right.
        s = col.codes[r] == node.split_level ? kLeft : kRight;
      } else {
        const double x = col.values[r];
        // Rows with NaN in the split column belong to neither child.
        s = std::isnan(x) ? kNeither : (x <= node.split_threshold ? kLeft : kRight);
      }
      side_[static_cast<std::size_t>(r)] = s;
    }
    const auto [n_left, n_right] = partition(rows, p.rows);
    Pending left{id, p.depth + 1, false, {p.rows.first, p.rows.first + n_left}, {0, 0}, {}};
    Pending right{id, p.depth + 1, false,
                  {p.rows.first + n_left, p.rows.first + n_left + n_right}, {0, 0}, {}};
    // Each value list holds only rows with a value in its own column, so its left and right sizes
    // can differ from n_left and n_right.
    for (std::size_t s = 0; s < by_value_.size(); ++s) {
      const Range range = p.by_value[s];
      const auto [l, r] = partition(by_value_[s], range);
      left.by_value.emplace_back(range.first, range.first + l);
      right.by_value.emplace_back(range.first + l, range.first + l + r);
    }
    if (ks()) {
      const auto [l, r] = partition(by_target_, p.by_target);
      left.by_target = {p.by_target.first, p.by_target.first + l};
      right.by_target = {p.by_target.first + l, p.by_target.first + l + r};
    }
    // Children below min_samples are created as nodes but not searched.
    left.build = !(static_cast<double>(n_left) < options_.min_samples);
    right.build = !(static_cast<double>(n_right) < options_.min_samples);
    // Left is pushed last so it is popped first.
    stack.push_back(std::move(right));
    stack.push_back(std::move(left));
  }

  const std::vector<Column>& columns_;
  std::int64_t n_rows_;
  Target target_;
  Options options_;
  std::size_t k_;
  std::vector<std::int32_t> continuous_;  // column positions of the continuous columns
  std::vector<std::int32_t> slot_;        // column position -> index among them, or -1
  // One list per continuous slot, each partitioned in place as nodes split; Pending::by_value
  // holds the ranges into them.
  std::vector<std::vector<std::int64_t>> by_value_;
  std::vector<std::int64_t> by_target_;
  std::vector<std::int64_t> reference_, cumulative_;
  // Points into the tree being built by run; see the loop there.
  std::vector<std::int64_t>* rows_ = nullptr;
  // Working space reused by every node.
  std::vector<std::uint8_t> side_;
  // Per-level flags for the current column, sized by its n_levels.
  std::vector<std::uint8_t> seen_;
  std::vector<std::int32_t> order_;
  // Scratch counts indexed by target code (k_ entries) or, for level_counts_, by level times k_
  // plus code.
  std::vector<std::int64_t> level_counts_, level_size_, total_, left_, right_, valid_, buffer_;
  std::vector<double> thresholds_;
};

}  // namespace

// Counts target codes over n positions of rows; codes are used directly as indices into a vector
// of n_codes entries.
std::vector<std::int64_t> code_counts(const Target& target, const std::int64_t* rows,
                                      std::size_t n) {
  std::vector<std::int64_t> counts(static_cast<std::size_t>(target.n_codes), 0);
  for (std::size_t i = 0; i < n; ++i) ++counts[static_cast<std::size_t>(target.codes[rows[i]])];
  return counts;
}

// A fresh Grower per call, so no scratch state carries over between trees.
Tree grow(const std::vector<Column>& columns, std::int64_t n_rows, const Target& target,
          const std::vector<std::int64_t>& root_rows, const Options& options, bool build) {
  Grower grower(columns, n_rows, target, options);
  return grower.run(root_rows, build);
}

}  // namespace kelo::core::eda
