// Preparation, node scores and exact split scores of the moment criteria (tree_moments.hpp).
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "kelo/correlation.hpp"
#include "kelo/tree_moments.hpp"

namespace kelo::core::tree {
namespace moments {

// Checks the inputs, then lists the variables: y first, then each scored column. It records, per
// chunk, whether every value is finite. When all variables fit in copy_max_bytes, it also copies
// them row-interleaved into packed_values_. This must run before begin_node and score_sets, which
// read par_, stride_, vars_ and packed_.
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
  // Each row holds one slot per variable. With 3 scored columns the stride is 4, and variable k of
  // row r sits at r * 4 + k.
  stride_ = 1 + s_.scored.size();
  vars_.assign(1, Numbers{s_.y, s_.y_ints});
  for (std::int32_t k : s_.scored) vars_.push_back({s_.columns[k].values, s_.columns[k].ints});
  packed_size_ = n_ * stride_;
  full_ = packed_size_ * sizeof(double) <= s_.copy_max_bytes;
  if (full_) packed_values_.reset(new double[packed_size_]);
  // Each task handles kChunk rows, and packed_.finite is true only when every chunk found every
  // value finite.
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

// With a negative first_id, as when scoring arbitrary rows, no shifts are kept. Otherwise the
// shifts of set i are stored for node first_id + i, where begin_node later reads them by node id.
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

// A side's score is never below 0.0, because best starts there. For a categorical split with
// levels_skip_split_column, the split column's own coefficient is left out.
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

// Reads the shifts stored under this node id, so the node must have been scored by score_nodes
// first. The layout is then chosen: compact copies the node's rows into node_values_, full reads
// packed_, and direct reads the source arrays.
template <class Rule>
void MomentCriterion<Rule>::begin_node(std::int32_t id, RowSet set) {
  const u32* rows = set.rows;
  const std::size_t n = set.n;
  const double* kept = &node_shift_[static_cast<std::size_t>(id) * stride_];
  std::copy(kept, kept + stride_, shift_.begin());
  node_rows_ = rows;
  node_n_ = n;
  // With a full copy, compaction pays only below the root and when the copy is at least
  // compact_from_bytes. Without one, the node is copied when it fits in copy_max_bytes.
  compact_ = full_ ? n < n_ && packed_size_ * sizeof(double) >= s_.compact_from_bytes
                   : n * stride_ * sizeof(double) <= s_.copy_max_bytes;
  direct_ = !full_ && !compact_;
  view_ = packed_;
  if (compact_) {
    // The node buffer only grows, so node_capacity_ is its size in rows.
    if (node_capacity_ < n) {
      node_values_.reset();
      node_values_.reset(new double[n * stride_]);
      node_capacity_ = n;
    }
    if (s_.flags) node_flags_.resize(n);
    // local_ maps a row id to its position in the node copy.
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
  // There is one cell per group and variable, at g * vars + k.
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
    // A chunk stops early once every cell has been seen to vary.
    for (std::size_t i = t * kChunk; i < i1 && left > 0; ++i) {
      // In compact mode view_ points at the node copy, so the row is addressed by its position in
      // the node.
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
  // Chunk results are merged. Two chunks that are each all 5 stay constant, but if one of them is
  // all 6 the cell varies.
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

// Scores each set and, when shifts is given, also records each variable's shifts for it. skip
// names a scored column to leave out, with -1 leaving none out.
template <class Rule>
void MomentCriterion<Rule>::score_sets(const std::vector<RowSet>& sets, double* shifts,
                                       double* scores, int skip) {
  std::size_t rows = 0;
  for (const RowSet& set : sets) rows += set.n;
  // The shifts the scans of a node use: each variable's mean over its finite values, rounded.
  const int vars = n_vars();
  const std::size_t S = s_.scored.size();
  const std::size_t tasks = sets.size() * static_cast<std::size_t>(vars);
  // The shift is the mean of the finite values rounded to the nearest integer. For example, 2.4,
  // 3.0 and NaN give 2.7, which rounds to 3.0. With no finite value the shift is 0.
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
  // There is one task per set and scored column. Its G coefficients land at coef[t * G].
  par_->run(sets.size() * S, rows * S, [&](std::size_t t, unsigned w) {
    const RowSet& set = sets[t / S];
    const int k = static_cast<int>(t % S);
    if (k == skip) return;
    Scratch& ws = scratch_[w];
    const Numbers& x = variable(1 + k);
    const Numbers& y = variable(0);
    // Each group's rows of the set in row order: every group's gathered whole in one pass
    // when the set is small, else each group's handed out a block at a time (the same bits
    // either way).
    double* coefs = &coef[t * G];  // 0.0 for a group without rows
    // A set of at most kWholeSet rows is gathered in one pass. Larger sets are fed a group at a
    // time in blocks of kNumpyReduceChunk values.
    const bool whole = set.n <= kWholeSet;
    const std::size_t room = whole ? set.n : kNumpyReduceChunk;  // values per group buffer
    if (ws.xs.size() < G * room) {
      ws.xs.resize(G * room);
      ws.ys.resize(G * room);
    }
    double* const xs = ws.xs.data();
    double* const ys = ws.ys.data();
    const u32* const rows_of_set = set.rows;
    const std::uint8_t* const flags = s_.flags;
    auto member = [&](u32 r, int g) {
      return G == 1 || (flags[r] & (g == 0 ? kPrivileged : kUnprivileged)) != 0;
    };
    if (whole) {
      // Every group's rows in one pass, group g's from xs[g * room].
      std::size_t m[G] = {};
      // Every row is written into each group's buffer, but the count advances only for members. A
      // non-member's value is therefore overwritten by the next row.
      for (std::size_t j = 0; j < set.n; ++j) {
        const u32 r = rows_of_set[j];
        const double xv = x[r], yv = y[r];
        for (int g = 0; g < G; ++g) {
          xs[g * room + m[g]] = xv;
          ys[g * room + m[g]] = yv;
          m[g] += member(r, g) ? 1 : 0;
        }
      }
      for (int g = 0; g < G; ++g) {
        if (m[g] > 0) coefs[g] = safe_correlation(xs + g * room, ys + g * room, m[g]);
      }
      return;
    }
    for (int g = 0; g < G; ++g) {
      // safe_correlation_blocks receives a producer that hands blocks of at most room member
      // values to f, in row order.
      coefs[g] = safe_correlation_blocks([&](const auto& f) {
        std::size_t m = 0;
        for (std::size_t j = 0; j < set.n; ++j) {
          const u32 r = rows_of_set[j];
          xs[m] = x[r];
          ys[m] = y[r];
          m += member(r, g) ? 1 : 0;
          if (m == room) {
            f(xs, ys, m);
            m = 0;
          }
        }
        if (m > 0) f(xs, ys, m);
      });
    }
  });
  // A set's score is the largest combined score over its scored columns, with the first one taken
  // as is even if negative. When every column is skipped the score stays 0.0.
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

// For each group and variable that is not constant over the node, records the first position in
// ord[0..m) whose member value differs from the first member value. With from_end it also records
// the backward counterpart. Cells without a change keep Changes{}.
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
      // first_later is set only when a change was found.
      if (const std::int64_t i = first_change(false); i >= 0) ch.first_later = i;
      if (!from_end) continue;
      if (const std::int64_t i = first_change(true); i >= 0) ch.last_earlier = i;
    }
  }
}

// These explicit instantiations compile the members defined here for both rules, so the factories
// below can use them.
template class MomentCriterion<ProxyRule>;
template class MomentCriterion<CorrelationRule>;

}  // namespace moments

// Builds the moment criterion with ProxyRule's way of combining the two groups' coefficients.
std::unique_ptr<Criterion> make_proxy_criterion(const Spec& spec) {
  return std::make_unique<moments::MomentCriterion<moments::ProxyRule>>(spec);
}

// Builds the moment criterion with CorrelationRule's way of combining the group coefficients.
std::unique_ptr<Criterion> make_correlation_criterion(const Spec& spec) {
  return std::make_unique<moments::MomentCriterion<moments::CorrelationRule>>(spec);
}

}  // namespace kelo::core::tree
