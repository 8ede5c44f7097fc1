// The scans of the moment criteria (tree_moments.hpp): every cut value of a continuous column
// and every level of a categorical one, scored from sums of shifted values.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "kelo/tree_moments.hpp"

namespace kelo::core::tree {
namespace moments {

// Scores each candidate cut: pos[k] of the m non-missing ordered rows lie left of cut k. Left sums
// go to prefix, and right sums come from suffix or from total minus prefix. They are built by
// bucket sums, one-column sums, wide vectors or ManySums. A cut scores its better side, floored at
// 0.0. Example: m = 10, pos = {1, 5, 9} scores only the middle cut, because the others leave one
// row on a side.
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
  // With compact_ set, rows are renumbered through local_, and the later scans and find_changes
  // read those numbers.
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
  // A cut whose right side holds under an eighth of the rows reads it from suffix instead of total
  // minus prefix; for m = 100, that means pos[k] of 88 or more.
  for (std::size_t k = 0; k < K; ++k) ws.direct[k] = scored[k] && (m - pos[k]) * 8 < m;
  double* prefix = ws.prefix.data();
  double* suffix = ws.suffix.data();
  double* total = ws.total.data();
  if (direct_) {
    // Every scored cut's two sides come from the bucket sums.
    std::copy(scored.begin(), scored.end(), ws.direct.begin());
    // Buckets run 0 through K and the type's maximum marks missing rows, so 8 bits suffice while K
    // is below 255.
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
    // Reached when wide vectors are off or scan_wide_for returns false.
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
  // Keeps a unless b is strictly larger, so a NaN b is dropped; starting from 0.0, a cut's score
  // is never NaN or negative.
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
    // A skip of -1 scores every variable; score_levels may skip the split column.
    const double l = sums_score(lhs, lhs_varies, -1);
    const double r = sums_score(rest, rhs_varies, -1);
    score[j] = larger(larger(0.0, l), r);
  }
}

// Scores a categorical column by its best level: each level's rows form one side, scored from
// their sums and the cells that vary within the level. Levels go in batches whose sums fit
// kLevelSumsBudget, and the missing level scores nothing.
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
    // Stable counting sort by level: counts {2, 3} give offset {0, 2, 5}, and fill advances as
    // each row is placed.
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
    // Once a level's count reaches 0, every cell varies and its per-row check stops.
    ws.level_left.assign(L, cells);
  }
  ws.row.resize(stride_);
  // Called with true_type or false_type so kFinite selects add_values at compile time.
  auto sum_levels = [&](auto finite) {
    constexpr bool kFinite = decltype(finite)::value;
    // Adds row r's shifted values to a and returns them for the change check.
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
          // A cell varies when its first_later is set among the level's own rows.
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

// Sums rows into K + 1 buckets split by the cuts, then builds each cut's sides: prefix k is
// buckets 0 through k, and suffix k is buckets k + 1 through K. Example: m = 6, pos = {2, 4} puts
// the ordered rows into buckets 0, 0, 1, 1, 2, 2, so prefix[1] = b0 + b1 and suffix[0] = b1 + b2.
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
  // Rows with a missing value get kNone and are skipped below.
  for (std::size_t i = scan.m; i < scan.m + scan.missing; ++i) bucket[scan.ord[i]] = kNone;
  ws.sums.assign((K + 1) * width, 0.0);
  double* sums = ws.sums.data();
  ws.row.resize(stride_);
  double* tmp = ws.row.data();
  // Summed in node_rows_ order, so each bucket adds its rows in that order.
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

// Instantiates the members defined here for ProxyRule and CorrelationRule.
template class MomentCriterion<ProxyRule>;
template class MomentCriterion<CorrelationRule>;

}  // namespace moments
}  // namespace kelo::core::tree
