// Criteria of the proxy and correlation trees: Pearson's r between y and each scored column,
// with the guarded coefficients' rules (tree_stats.hpp). The proxy tree scores a set by the
// largest |r| over the scored columns, the correlation tree by the largest
// |r(privileged rows) - r(unprivileged rows)|.
//
// The scans rank the cut values of a column with prefix sums of shifted values (one pass over
// the node's rows in value order, tree_packed.hpp); node scores and the exact split scores come
// from the same sums of the sets themselves.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "kelo/correlation.hpp"
#include "kelo/tree_criterion.hpp"
#include "kelo/tree_packed.hpp"

namespace kelo::core::tree {
namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// The per-level sums of a categorical column take at most this many doubles at a time.
constexpr std::size_t kLevelSumsBudget = std::size_t{1} << 16;

// Sets of at most this many rows are gathered whole for their exact scores; larger ones are
// read a block at a time.
constexpr std::size_t kWholeSet = std::size_t{1} << 16;

// Row chunks of the parallel loops over rows.
constexpr std::size_t kChunk = std::size_t{1} << 16;
std::size_t chunks(std::size_t n) { return (n + kChunk - 1) / kChunk; }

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

template <class Rule>
void MomentCriterion<Rule>::prepare(Parallel& par) {
  par_ = &par;
  if (G > 1 && !s_.flags) throw std::invalid_argument("tree: row flags missing");
  if (!s_.y && !s_.y_ints) throw std::invalid_argument("tree: y missing");
  for (std::int32_t k : s_.scored) {
    if (k < 0 || static_cast<std::size_t>(k) >= s_.columns.size() ||
        !Numbers{s_.columns[k].values, s_.columns[k].ints}) {
      throw std::invalid_argument("tree: scored column " + std::to_string(k) + " has no values");
    }
  }
  scratch_.resize(par.threads());
  const std::size_t F = s_.columns.size();
  scored_pos_.assign(F, -1);
  for (int k = 0; k < n_scored(); ++k) scored_pos_[s_.scored[k]] = k;
  stride_ = 1 + s_.scored.size();
  vars_.assign(1, Numbers{s_.y, s_.y_ints});
  for (std::int32_t k : s_.scored) vars_.push_back({s_.columns[k].values, s_.columns[k].ints});
  packed_size_ = n_ * stride_;
  full_ = packed_size_ * sizeof(double) <= s_.copy_max_bytes;
  if (full_) packed_values_.reset(new double[packed_size_]);
  std::vector<char> finite(chunks(n_), 1);
  par.run(finite.size(), packed_size_, [&](std::size_t t, unsigned) {
    const std::size_t r1 = std::min(n_, (t + 1) * kChunk);
    bool ok = true;
    for (std::size_t r = t * kChunk; r < r1; ++r) {
      for (std::size_t k = 0; k < stride_; ++k) {
        const double v = vars_[k][r];
        if (full_) packed_values_[r * stride_ + k] = v;
        ok = ok && std::isfinite(v);
      }
    }
    finite[t] = ok;
  });
  packed_.finite = std::all_of(finite.begin(), finite.end(), [](char f) { return f != 0; });
  packed_.values = packed_values_.get();
  packed_.stride = stride_;
  packed_.flags = s_.flags;
  packed_.groups = G;
  packed_.scored = s_.scored.size();
  view_ = packed_;
  shift_.assign(stride_, 0.0);
}

template <class Rule>
void MomentCriterion<Rule>::score_nodes(const std::vector<RowSet>& sets, std::int32_t first_id,
                                        double* scores) {
  if (first_id < 0) {
    score_sets(sets, nullptr, scores, -1);
    return;
  }
  const std::size_t at = static_cast<std::size_t>(first_id) * stride_;
  if (node_shift_.size() < at + sets.size() * stride_) {
    node_shift_.resize(at + sets.size() * stride_);
  }
  score_sets(sets, &node_shift_[at], scores, -1);
}

template <class Rule>
double MomentCriterion<Rule>::score_split(int column, const std::vector<RowSet>& sides) {
  std::vector<double> scores(sides.size());
  const bool levels = s_.columns[column].role == Role::kCategorical;
  const int skip = levels && s_.levels_skip_split_column ? scored_pos_[column] : -1;
  score_sets(sides, nullptr, scores.data(), skip);
  double best = 0.0;
  for (std::size_t i = 0; i < sides.size(); ++i) {
    // A side of fewer than 2 rows of a cut scores 0.0.
    if (!levels && sides[i].n < 2) return 0.0;
    best = scores[i] > best ? scores[i] : best;
  }
  return best;
}

template <class Rule>
void MomentCriterion<Rule>::begin_node(std::int32_t id, RowSet set) {
  const u32* rows = set.rows;
  const std::size_t n = set.n;
  const double* kept = &node_shift_[static_cast<std::size_t>(id) * stride_];
  std::copy(kept, kept + stride_, shift_.begin());
  node_rows_ = rows;
  node_n_ = n;
  compact_ = full_ ? n < n_ && packed_size_ * sizeof(double) >= s_.compact_from_bytes
                   : n * stride_ * sizeof(double) <= s_.copy_max_bytes;
  direct_ = !full_ && !compact_;
  view_ = packed_;
  if (compact_) {
    if (node_capacity_ < n) {
      node_values_.reset();
      node_values_.reset(new double[n * stride_]);
      node_capacity_ = n;
    }
    if (s_.flags) node_flags_.resize(n);
    local_.resize(n_);
    par_->run(chunks(n), n * stride_, [&](std::size_t t, unsigned) {
      const std::size_t i1 = std::min(n, (t + 1) * kChunk);
      for (std::size_t i = t * kChunk; i < i1; ++i) {
        const u32 r = rows[i];
        double* to = &node_values_[i * stride_];
        if (full_) {
          const double* from = packed_.row(r);
          for (std::size_t k = 0; k < stride_; ++k) to[k] = from[k];
        } else {
          for (std::size_t k = 0; k < stride_; ++k) to[k] = vars_[k][r];
        }
        if (s_.flags) node_flags_[i] = s_.flags[r];
        local_[r] = static_cast<u32>(i);
      }
    });
    view_.values = node_values_.get();
    view_.flags = s_.flags ? node_flags_.data() : nullptr;
  }
  // A variable is constant over the node's members of a group when every value equals the
  // first one (a NaN equals nothing); then no subset shows a change either. Found chunk by
  // chunk: the node is constant when every chunk is and the chunks' first values are equal.
  const int vars = n_vars();
  const std::size_t cells = static_cast<std::size_t>(G * vars);
  struct Part {
    std::vector<double> first;
    std::vector<char> seen, varies;
  };
  std::vector<Part> parts(chunks(n));
  par_->run(parts.size(), n * stride_, [&](std::size_t t, unsigned) {
    Part& part = parts[t];
    part.first.assign(cells, 0.0);
    part.seen.assign(cells, 0);
    part.varies.assign(cells, 0);
    std::size_t left = cells;  // cells not yet seen to vary
    const std::size_t i1 = std::min(n, (t + 1) * kChunk);
    std::vector<double> tmp(stride_);
    for (std::size_t i = t * kChunk; i < i1 && left > 0; ++i) {
      const u32 r = compact_ ? static_cast<u32>(i) : rows[i];
      const double* v = fetch(r, tmp.data());
      for (int g = 0; g < G; ++g) {
        if (!view_.member(r, g)) continue;
        for (int k = 0; k < vars; ++k) {
          const std::size_t cell = static_cast<std::size_t>(g * vars + k);
          if (!part.seen[cell]) {
            part.first[cell] = v[k];
            part.seen[cell] = 1;
          } else if (!part.varies[cell] && !(v[k] == part.first[cell])) {
            part.varies[cell] = 1;
            --left;
          }
        }
      }
    }
  });
  constant_.assign(cells, 1);
  std::vector<double> first(cells, 0.0);
  std::vector<char> seen(cells, 0);
  for (const Part& part : parts) {
    for (std::size_t cell = 0; cell < cells; ++cell) {
      if (!part.seen[cell]) continue;
      if (part.varies[cell]) constant_[cell] = 0;
      if (!seen[cell]) {
        first[cell] = part.first[cell];
        seen[cell] = 1;
      } else if (!(part.first[cell] == first[cell])) {
        constant_[cell] = 0;
      }
    }
  }
}

template <class Rule>
void MomentCriterion<Rule>::score_sets(const std::vector<RowSet>& sets, double* shifts,
                                       double* scores, int skip) {
  std::size_t rows = 0;
  for (const RowSet& set : sets) rows += set.n;
  // The shifts the scans of a node use: each variable's mean over its finite values, rounded.
  const int vars = n_vars();
  const std::size_t S = s_.scored.size();
  const std::size_t tasks = sets.size() * static_cast<std::size_t>(vars);
  if (shifts) par_->run(tasks, rows * stride_, [&](std::size_t t, unsigned) {
    const RowSet& set = sets[t / vars];
    const int k = static_cast<int>(t % vars);
    const Numbers& x = variable(k);
    Wide sum = 0;
    std::int64_t count = 0;
    for (std::size_t j = 0; j < set.n; ++j) {
      const double v = x[set.rows[j]];
      if (std::isfinite(v)) {
        sum += v;
        ++count;
      }
    }
    shifts[(t / vars) * stride_ + k] =
        count > 0 ? std::nearbyint(static_cast<double>(sum / count)) : 0.0;
  });
  // The scores themselves: each group's rows of a set in row order, and the guarded
  // coefficient of each scored column with y over them (kelo/correlation.hpp).
  std::vector<double> coef(sets.size() * S * G, 0.0);
  par_->run(sets.size() * S, rows * S, [&](std::size_t t, unsigned w) {
    const RowSet& set = sets[t / S];
    const int k = static_cast<int>(t % S);
    if (k == skip) return;
    Scratch& ws = scratch_[w];
    const Numbers& x = variable(1 + k);
    const Numbers& y = variable(0);
    // The group's rows of the set in row order: gathered whole when the set is small, else
    // handed out a block at a time (the same bits either way).
    const bool whole = set.n <= kWholeSet;
    const std::size_t room = whole ? set.n : kNumpyReduceChunk;
    if (ws.xs.size() < room) {
      ws.xs.resize(room);
      ws.ys.resize(room);
    }
    double* xs = ws.xs.data();
    double* ys = ws.ys.data();
    for (int g = 0; g < G; ++g) {
      // Calls f on every full buffer of the group's rows; returns the rows left in the buffer.
      auto gather = [&](const auto& f) {
        std::size_t m = 0;
        for (std::size_t j = 0; j < set.n; ++j) {
          const u32 r = set.rows[j];
          xs[m] = x[r];
          ys[m] = y[r];
          m += packed_.member(r, g) ? 1 : 0;
          if (m == room) {
            f(xs, ys, m);
            m = 0;
          }
        }
        return m;
      };
      double& r = coef[t * G + static_cast<std::size_t>(g)];  // 0.0 for no rows
      auto whole_set = [&](const double* bx, const double* by, std::size_t m) {
        r = safe_correlation(bx, by, m);
      };
      if (whole) {
        // The buffer fills up only when every row of the set is in the group.
        if (const std::size_t m = gather(whole_set); m > 0) whole_set(xs, ys, m);
      } else {
        r = safe_correlation_blocks([&](const auto& f) {
          const std::size_t m = gather(f);
          if (m > 0) f(xs, ys, m);
        });
      }
    }
  });
  for (std::size_t i = 0; i < sets.size(); ++i) {
    double best = 0.0;
    bool any = false;
    for (int k = 0; k < n_scored(); ++k) {
      if (k == skip) continue;
      const double* r = &coef[(i * S + static_cast<std::size_t>(k)) * G];
      const double v = Rule::combine(r[0], G > 1 ? r[1] : 0.0);
      if (!any || v > best) best = v;
      any = true;
    }
    scores[i] = best;
  }
}

template <class Rule>
void MomentCriterion<Rule>::find_changes(const u32* ord, std::size_t m, bool from_end,
                          std::vector<Changes>& changes) const {
  const int vars = n_vars();
  changes.assign(static_cast<std::size_t>(G * vars), Changes{});
  for (int g = 0; g < G; ++g) {
    for (int k = 0; k < vars; ++k) {
      const std::size_t cell = static_cast<std::size_t>(g * vars + k);
      if (constant_[cell]) continue;
      Changes& ch = changes[cell];
      // Position of the first member row, walking `m` positions in the given direction,
      // whose value differs from the first member value met; -1 when there is none.
      auto first_change = [&](bool backwards) -> std::int64_t {
        bool seen = false;
        double first = 0;
        for (std::size_t step = 0; step < m; ++step) {
          const std::size_t i = backwards ? m - 1 - step : step;
          if (!view_.member(ord[i], g)) continue;
          const double v = value(ord[i], k);
          if (!seen) {
            first = v;
            seen = true;
          } else if (!(v == first)) {
            return static_cast<std::int64_t>(i);
          }
        }
        return -1;
      };
      if (const std::int64_t i = first_change(false); i >= 0) ch.first_later = i;
      if (!from_end) continue;
      if (const std::int64_t i = first_change(true); i >= 0) ch.last_earlier = i;
    }
  }
}

template <class Rule>
void MomentCriterion<Rule>::score_cuts(const CutScan& scan, unsigned worker,
                                       double* score) const {
  Scratch& ws = scratch_[worker];
  const std::size_t K = scan.k;
  const std::size_t m = scan.m;
  const std::size_t* pos = scan.pos;
  std::fill(score, score + K, 0.0);
  // A side of fewer than 2 rows makes the candidate score 0.0.
  std::vector<char>& scored = ws.scored;
  scored.assign(K, 0);
  bool any = false;
  for (std::size_t k = 0; k < K; ++k) {
    scored[k] = !std::isnan(scan.cuts[k]) && pos[k] >= 2 && m - pos[k] >= 2;
    any = any || scored[k];
  }
  if (!any) return;  // every candidate scores 0.0
  const std::size_t width = packed_.width();
  // The rows as the node's view numbers them.
  const u32* rows = scan.ord;
  if (compact_) {
    ws.local.resize(m);
    for (std::size_t i = 0; i < m; ++i) ws.local[i] = local_[scan.ord[i]];
    rows = ws.local.data();
  }
  ws.prefix.resize(K * width);
  ws.suffix.resize(K * width);
  ws.total.resize(width);
  ws.rest.resize(width);
  ws.direct.assign(K, 0);
  for (std::size_t k = 0; k < K; ++k) ws.direct[k] = scored[k] && (m - pos[k]) * 8 < m;
  double* prefix = ws.prefix.data();
  double* suffix = ws.suffix.data();
  double* total = ws.total.data();
  if (direct_) {
    // Every scored cut's two sides come from the bucket sums.
    std::copy(scored.begin(), scored.end(), ws.direct.begin());
    const bool narrow = K < std::numeric_limits<std::uint8_t>::max();
    if (view_.finite) {
      narrow ? scan_buckets<true>(scan, ws.bucket8, ws, prefix, suffix)
             : scan_buckets<true>(scan, ws.bucket32, ws, prefix, suffix);
    } else {
      narrow ? scan_buckets<false>(scan, ws.bucket8, ws, prefix, suffix)
             : scan_buckets<false>(scan, ws.bucket32, ws, prefix, suffix);
    }
  } else if (n_scored() == 1) {
    OneColumnSums<G> acc(view_, shift_.data());
    scan_sorted(acc, rows, m, pos, K, ws, prefix, total, suffix, width);
  } else if (!s_.wide_vectors ||
             !scan_wide_for(view_, shift_.data(), rows, m,
                            ScanPlan{pos, scored.data(), ws.direct.data(), K}, prefix, total,
                            suffix)) {
    if (view_.finite) {
      ManySums<true> acc(view_, shift_.data());
      scan_sorted(acc, rows, m, pos, K, ws, prefix, total, suffix, width);
    } else {
      ManySums<false> acc(view_, shift_.data());
      scan_sorted(acc, rows, m, pos, K, ws, prefix, total, suffix, width);
    }
  }
  find_changes(rows, m, true, ws.changes);
  const std::vector<Changes>& changes = ws.changes;
  const int vars = n_vars();
  double* rest = ws.rest.data();
  auto larger = [](double a, double b) { return b > a ? b : a; };
  for (std::size_t j = 0; j < K; ++j) {
    if (!scored[j]) continue;
    const double* lhs = prefix + j * width;
    if (ws.direct[j]) {
      std::copy(suffix + j * width, suffix + (j + 1) * width, rest);
    } else {
      for (std::size_t w = 0; w < width; ++w) rest[w] = total[w] - lhs[w];
    }
    const auto p = static_cast<std::int64_t>(pos[j]);
    auto lhs_varies = [&](int g, int v) { return changes[g * vars + v].prefix_varies(p); };
    auto rhs_varies = [&](int g, int v) { return changes[g * vars + v].suffix_varies(p); };
    const double l = sums_score(lhs, lhs_varies, -1);
    const double r = sums_score(rest, rhs_varies, -1);
    score[j] = larger(larger(0.0, l), r);
  }
}

template <class Rule>
double MomentCriterion<Rule>::score_levels(const LevelScan& scan, unsigned worker) const {
  Scratch& ws = scratch_[worker];
  const std::size_t n = scan.n;
  const std::size_t L = scan.n_levels;
  const u32* rows = scan.rows;
  const std::int32_t* codes = scan.codes;
  const std::int32_t* slot = scan.slot;
  double split_score = 0.0;
  // The rows as the node's view numbers them.
  auto row_at = [&](std::size_t i) { return compact_ ? static_cast<u32>(i) : rows[i]; };
  const int skip = s_.levels_skip_split_column ? scored_pos_[scan.column] : -1;
  const std::size_t width = packed_.width();
  const int vars = n_vars();
  const std::size_t cells = static_cast<std::size_t>(G * vars);
  // Every level's sums, each summed in row order: in one pass over the node's rows when they
  // fit the budget, otherwise level by level. With few levels, the pass also finds which
  // variables vary within each level; otherwise each level's rows are listed (stable counting
  // sort) and searched for their first change.
  const std::size_t batch = std::max<std::size_t>(1, kLevelSumsBudget / width);
  const bool one_pass = L <= batch && L * cells <= kLevelSumsBudget;
  std::vector<std::size_t>& offset = ws.offset;
  if (!one_pass) {
    offset.assign(L + 1, 0);
    for (std::size_t l = 0; l < L; ++l) offset[l + 1] = offset[l] + scan.counts[l];
    ws.fill.assign(offset.begin(), offset.end() - 1);
    ws.rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) ws.rows[ws.fill[slot[codes[rows[i]]]]++] = row_at(i);
  } else {
    // Per level and cell (group, variable): its first value and whether another one followed
    // (find_changes' rule); per level, the cells not yet seen to vary.
    ws.level_first.assign(L * cells, 0.0);
    ws.level_state.assign(L * cells, 0);
    ws.level_left.assign(L, cells);
  }
  ws.row.resize(stride_);
  auto sum_levels = [&](auto finite) {
    constexpr bool kFinite = decltype(finite)::value;
    auto add = [&](double* a, u32 r) -> const double* {
      const double* v = fetch(r, ws.row.data());
      add_values<kFinite>(view_, a, shift_.data(), v, flags_of(r));
      return v;
    };
    for (std::size_t l0 = 0; l0 < L; l0 += batch) {
      const std::size_t l1 = std::min(L, l0 + batch);
      ws.sums.assign((l1 - l0) * width, 0.0);
      double* sums = ws.sums.data();
      if (one_pass) {
        for (std::size_t i = 0; i < n; ++i) {
          const std::int32_t code = codes[rows[i]];
          if (code == scan.missing_code) continue;
          const std::size_t l = static_cast<std::size_t>(slot[code]);
          const u32 r = row_at(i);
          const double* v = add(sums + l * width, r);
          if (ws.level_left[l] == 0) continue;
          double* first = &ws.level_first[l * cells];
          std::uint8_t* state = &ws.level_state[l * cells];  // 1: seen, 2: varies
          for (int g = 0; g < G; ++g) {
            if (!view_.member(r, g)) continue;
            for (int k = 0; k < vars; ++k) {
              const std::size_t cell = static_cast<std::size_t>(g * vars + k);
              if (state[cell] == 0) {
                first[cell] = v[k];
                state[cell] = 1;
              } else if (state[cell] == 1 && !(v[k] == first[cell])) {
                state[cell] = 2;
                --ws.level_left[l];
              }
            }
          }
        }
      } else if (l0 == 0 && l1 == L) {
        for (std::size_t i = 0; i < n; ++i) {
          const std::int32_t code = codes[rows[i]];
          if (code == scan.missing_code) continue;
          add(sums + static_cast<std::size_t>(slot[code]) * width, row_at(i));
        }
      } else {
        for (std::size_t l = l0; l < l1; ++l) {
          if (scan.levels[l] == scan.missing_code) continue;
          double* a = sums + (l - l0) * width;
          for (std::size_t i = offset[l]; i < offset[l + 1]; ++i) add(a, ws.rows[i]);
        }
      }
      for (std::size_t l = l0; l < l1; ++l) {
        if (scan.levels[l] == scan.missing_code) continue;  // equals no row: scores 0.0
        const double* a = sums + (l - l0) * width;
        double v;
        if (one_pass) {
          const std::uint8_t* state = &ws.level_state[l * cells];
          v = sums_score(a, [&](int g, int k) { return state[g * vars + k] == 2; }, skip);
        } else {
          find_changes(&ws.rows[offset[l]], scan.counts[l], false, ws.changes);
          auto varies = [&](int g, int k) {
            return ws.changes[g * vars + k].first_later != kNever;
          };
          v = sums_score(a, varies, skip);
        }
        split_score = split_score > v ? split_score : v;
      }
    }
  };
  if (packed_.finite) {
    sum_levels(std::true_type{});
  } else {
    sum_levels(std::false_type{});
  }
  return split_score;
}

template <class Rule>
template <bool kFinite, class Bucket>
void MomentCriterion<Rule>::scan_buckets(const CutScan& scan, std::vector<Bucket>& bucket,
                                         Scratch& ws, double* prefix, double* suffix) const {
  constexpr Bucket kNone = std::numeric_limits<Bucket>::max();
  const std::size_t K = scan.k;
  const std::size_t width = packed_.width();
  bucket.resize(n_);
  std::size_t k = 0;
  for (std::size_t i = 0; i < scan.m; ++i) {
    for (; k < K && scan.pos[k] <= i; ++k) {
    }
    bucket[scan.ord[i]] = static_cast<Bucket>(k);
  }
  for (std::size_t i = scan.m; i < scan.m + scan.missing; ++i) bucket[scan.ord[i]] = kNone;
  ws.sums.assign((K + 1) * width, 0.0);
  double* sums = ws.sums.data();
  ws.row.resize(stride_);
  double* tmp = ws.row.data();
  for (std::size_t i = 0; i < node_n_; ++i) {
    const u32 r = node_rows_[i];
    const Bucket b = bucket[r];
    if (b == kNone) continue;
    for (std::size_t v = 0; v < stride_; ++v) tmp[v] = vars_[v][r];
    add_values<kFinite>(packed_, sums + static_cast<std::size_t>(b) * width, shift_.data(), tmp,
                        flags_of(r));
  }
  double* acc = ws.rest.data();
  std::fill(acc, acc + width, 0.0);
  for (k = 0; k < K; ++k) {
    const double* add = sums + k * width;
    for (std::size_t w = 0; w < width; ++w) acc[w] += add[w];
    std::copy(acc, acc + width, prefix + k * width);
  }
  std::fill(acc, acc + width, 0.0);
  for (k = K; k-- > 0;) {
    const double* add = sums + (k + 1) * width;
    for (std::size_t w = 0; w < width; ++w) acc[w] += add[w];
    std::copy(acc, acc + width, suffix + k * width);
  }
}

}  // namespace

std::unique_ptr<Criterion> make_proxy_criterion(const Spec& spec) {
  return std::make_unique<MomentCriterion<ProxyRule>>(spec);
}

std::unique_ptr<Criterion> make_correlation_criterion(const Spec& spec) {
  return std::make_unique<MomentCriterion<CorrelationRule>>(spec);
}

}  // namespace kelo::core::tree
