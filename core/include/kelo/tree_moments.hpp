// The moment criteria of the proxy and correlation trees (tree_criterion_correlation.cpp:
// preparation, node and exact split scores; tree_moment_scans.cpp: the scans of cut values and
// levels): Pearson's r between y and each scored column, with the guarded coefficients' rules
// (tree_stats.hpp). The proxy tree scores a set by the largest |r| over the scored columns,
// the correlation tree by the largest |r(privileged rows) - r(unprivileged rows)|.
//
// The scans rank the cut values of a column with prefix sums of shifted values (one pass over
// the node's rows in value order, tree_packed.hpp, or over its rows in row order by buckets of
// cut positions); node scores and the exact split scores come from the same sums of the sets
// themselves.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "kelo/tree_criterion.hpp"
#include "kelo/tree_packed.hpp"

namespace kelo::core::tree {
namespace moments {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// The per-level sums of a categorical column take at most this many doubles at a time.
constexpr std::size_t kLevelSumsBudget = std::size_t{1} << 16;

// Sets of at most this many rows are gathered whole for their exact scores; larger ones are
// read a block at a time.
constexpr std::size_t kWholeSet = std::size_t{1} << 16;

// Row chunks of the parallel loops over rows.
constexpr std::size_t kChunk = std::size_t{1} << 16;
inline std::size_t chunks(std::size_t n) { return (n + kChunk - 1) / kChunk; }

// Whether a range of a sequence of rows holds two distinct values of one variable (within one
// group) follows from where the values change: a prefix [0, p) does exactly when the first
// change (the later row of the first differing pair) lies before p, a suffix [p, m) exactly
// when the last change (the earlier row of the last differing pair) lies at or after p. Both
// are found by short scans from the two ends.
struct Changes {
  std::int64_t first_later = kNever;
  std::int64_t last_earlier = -1;
  bool prefix_varies(std::int64_t p) const { return first_later < p; }
  bool suffix_varies(std::int64_t p) const { return last_earlier >= p; }
};

// Working space of one worker thread, reused from node to node.
struct Scratch {
  std::vector<double> prefix, suffix, total, rest, sums;
  std::vector<std::size_t> offset, fill;
  std::vector<char> scored, direct;
  std::vector<Changes> changes;
  std::vector<u32> rows, local;
  std::vector<double> xs, ys;  // one group's values of a set
  std::vector<double> row;     // one row's values read from the columns
  // Per row id: the bucket of cut positions its value falls in (scans over the columns).
  std::vector<std::uint8_t> bucket8;
  std::vector<u32> bucket32;
  // Per level of a categorical column: whether each variable varies (score_levels).
  std::vector<double> level_first;
  std::vector<std::uint8_t> level_state;
  std::vector<std::size_t> level_left;
};

// The proxy tree: one group, the largest |r|.
struct ProxyRule {
  static constexpr int kGroups = 1;
  static constexpr double kCeiling = 1.0;
  static double combine(double r0, double) { return std::fabs(r0); }
};

// The correlation tree: privileged and unprivileged rows, the largest |r0 - r1|.
struct CorrelationRule {
  static constexpr int kGroups = 2;
  static constexpr double kCeiling = 2.0;
  static double combine(double r0, double r1) { return std::fabs(r0 - r1); }
};

template <class Rule>
class MomentCriterion final : public Criterion {
 public:
  explicit MomentCriterion(const Spec& spec) : s_(spec), n_(spec.n_rows) {}

  void prepare(Parallel& par) override;
  void score_nodes(const std::vector<RowSet>& sets, std::int32_t first_id,
                   double* scores) override;
  void begin_node(std::int32_t id, RowSet rows) override;
  void score_cuts(const CutScan& scan, unsigned worker, double* scores) const override;
  double score_levels(const LevelScan& scan, unsigned worker) const override;
  double score_split(int column, const std::vector<RowSet>& sides) override;
  // The scans' sums of shifted values are ranked within this of the exact scores.
  double tolerance() const override { return 1e-9; }
  double ceiling() const override { return Rule::kCeiling; }

 private:
  static constexpr int G = Rule::kGroups;
  int n_scored() const { return static_cast<int>(s_.scored.size()); }
  int n_vars() const { return 1 + n_scored(); }
  // Values of variable k (0: y, 1 + j: scored column j), by row id.
  const Numbers& variable(int k) const { return vars_[static_cast<std::size_t>(k)]; }

  // Row r's values as the node's view numbers rows (see view_); a node read from the columns
  // gathers them into tmp (stride_ values).
  const double* fetch(u32 r, double* tmp) const {
    if (!direct_) return view_.row(r);
    for (std::size_t k = 0; k < stride_; ++k) tmp[k] = vars_[k][r];
    return tmp;
  }
  double value(u32 r, int k) const {
    return direct_ ? vars_[static_cast<std::size_t>(k)][r] : view_.row(r)[k];
  }
  std::uint8_t flags_of(u32 r) const { return G == 1 ? std::uint8_t{0} : view_.flags[r]; }

  // Exact scores of sets of rows (scores[i]); the shift of set i goes to
  // shifts[i * stride_] (none when shifts is null). The shift of a set is the reference the scans of a node subtract from
  // its values: their mean rounded to an integer, which centres the sums and keeps integer
  // data exact. `skip`: a scored position left out of the scores.
  void score_sets(const std::vector<RowSet>& sets, double* shifts, double* scores, int skip);

  // Score of a set from its sums; varies(g, k) tells whether variable k (0: y, 1 + j: scored
  // column j) of group g shows two distinct values; `skip` is a scored position left out.
  template <class Varies>
  double sums_score(const double* sums, const Varies& varies, int skip) const {
    const std::size_t gw = packed_.group_width();
    double best = 0.0;
    bool any = false;
    for (int k = 0; k < n_scored(); ++k) {
      if (k == skip) continue;
      auto r = [&](int g) {
        const double* a = sums + static_cast<std::size_t>(g) * gw;
        return r_from_sums(a, s_.scored.size(), static_cast<std::size_t>(k), varies(g, 0),
                           varies(g, 1 + k));
      };
      const double v = Rule::combine(r(0), G > 1 ? r(1) : 0.0);
      if (!any || v > best) best = v;
      any = true;
    }
    return any ? best : 0.0;
  }

  // One pass over ord[0, m) in value order: the sums of every scored cut's prefix
  // (pos[k] rows) go to prefix[k * width], the sums of all m rows to total. The suffixes
  // marked `direct` (small ones, whose sums as total minus prefix would lose digits) are summed
  // by a short pass from the end into suffix[k * width].
  template <class Acc>
  void scan_sorted(Acc& acc, const u32* ord, std::size_t m, const std::size_t* pos,
                   std::size_t K, const Scratch& ws, double* prefix, double* total,
                   double* suffix, std::size_t width) const {
    std::size_t k = 0;
    constexpr std::size_t kAhead = 16;  // rows are visited in value order: fetch ahead
    for (std::size_t i = 0; i < m; ++i) {
      if (i + kAhead < m) prefetch_row(ord[i + kAhead]);
      for (; k < K && pos[k] <= i; ++k) {
        if (ws.scored[k]) acc.store(prefix + k * width);
      }
      acc.add(ord[i]);
    }
    for (; k < K; ++k) {
      if (ws.scored[k]) acc.store(prefix + k * width);
    }
    acc.store(total);
    acc.clear();
    std::size_t j = m;  // acc holds rows [j, m)
    for (k = K; k-- > 0;) {
      if (!ws.direct[k]) continue;
      while (j > pos[k]) acc.add(ord[--j]);
      acc.store(suffix + k * width);
    }
  }

  // The scan of a node read from the columns: each row of the node, in row order, is added to
  // the sums of the bucket of cut positions its value falls in (bucket j: the rows ranked
  // [pos[j-1], pos[j]) in the column's order); the sums of cut k's prefix are those of buckets
  // 0..k (to prefix[k * width]), of its suffix those of buckets k+1..K (to suffix[k * width]).
  // Sequential reads only, no copy of the rows' values.
  template <bool kFinite, class Bucket>
  void scan_buckets(const CutScan& scan, std::vector<Bucket>& bucket, Scratch& ws,
                    double* prefix, double* suffix) const;

  // Fetches every cache line of row r's packed values and its flags. Inlined by force: the
  // compiler may otherwise drop a call that has no effect but on the caches.
  [[gnu::always_inline]] void prefetch_row(u32 r) const {
    const char* p = reinterpret_cast<const char*>(view_.row(r));
    const std::size_t bytes = stride_ * sizeof(double);
    for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(p + b);
    __builtin_prefetch(p + bytes - 1);
    if (view_.flags) __builtin_prefetch(view_.flags + r);
  }

  // First and last change of every variable and group along ord[0, m) (rows of the node's
  // view; only the first change when `from_end` is false). Variables that do not change over
  // the whole node are not scanned.
  void find_changes(const u32* ord, std::size_t m, bool from_end,
                    std::vector<Changes>& changes) const;

  const Spec& s_;
  std::size_t n_;
  Parallel* par_ = nullptr;
  std::size_t stride_ = 1;
  std::vector<Numbers> vars_;                // variable k's values, by row id
  // Per row y, then the scored values: every row of the table when that copy takes at most
  // Spec::copy_max_bytes (full_), else none (the nodes copy their own rows, or read the
  // columns: direct_).
  std::unique_ptr<double[]> packed_values_;
  std::size_t packed_size_ = 0;
  bool full_ = true;
  bool direct_ = false;
  Packed packed_;
  std::vector<int> scored_pos_;            // column -> position among the scored, or -1
  std::vector<double> node_shift_;         // per node: its shift (stride_ values)
  // The packed values of the node being searched. On a large table, a node of fewer rows than
  // the table reads a compact copy of its rows (row i: the node's i-th row by row id), whose
  // random accesses stay within a smaller span of memory; view_ then numbers rows locally and
  // local_ maps a row id to that number.
  Packed view_;
  bool compact_ = false;
  std::unique_ptr<double[]> node_values_;
  std::size_t node_capacity_ = 0;            // rows node_values_ holds
  std::vector<std::uint8_t> node_flags_;
  std::vector<u32> local_;
  const u32* node_rows_ = nullptr;           // the node's rows by row id
  std::size_t node_n_ = 0;
  // The node being searched: shift, and per group and variable whether it is constant.
  std::vector<double> shift_;
  std::vector<char> constant_;
  mutable std::vector<Scratch> scratch_;   // per worker
};

}  // namespace moments
}  // namespace kelo::core::tree
