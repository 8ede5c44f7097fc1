#include "kelo/tree_engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "kelo/tree_quantile.hpp"
#include "kelo/tree_stats.hpp"

namespace kelo::core::tree {

// ---- correlation over listed rows -------------------------------------------------------

double pearson_rows(const double* x, const double* y, const std::uint32_t* rows,
                    std::size_t n) {
  auto row = [&](std::size_t i) { return rows ? rows[i] : static_cast<std::uint32_t>(i); };
  Wide sx = 0, sy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = x[row(i)], b = y[row(i)];
    if (!std::isfinite(a) || !std::isfinite(b)) return 0.0;
    sx += a;
    sy += b;
  }
  if (n < 2) return 0.0;
  const double mx = static_cast<double>(sx / static_cast<Wide>(n));
  const double my = static_cast<double>(sy / static_cast<Wide>(n));
  VarMoments xm, ym;
  Wide sxy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Wide dx = 0, dy = 0;
    xm.add(x[row(i)], mx, &dx);
    ym.add(y[row(i)], my, &dy);
    sxy += dx * dy;
  }
  return pearson_from_moments(static_cast<std::int64_t>(n), xm, ym, sxy);
}

// ---- sorting ----------------------------------------------------------------------------

namespace {

// Unsigned key whose order is the numeric order of doubles; NaN sorts after everything.
inline std::uint64_t order_key(double v) {
  if (std::isnan(v)) return ~std::uint64_t{0};
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

}  // namespace

std::vector<std::uint32_t> sort_rows(const double* values, std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("sort_rows: too many rows");
  }
  struct Item {
    std::uint64_t key;
    std::uint32_t row;
  };
  std::vector<Item> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) a[i] = {order_key(values[i]), static_cast<std::uint32_t>(i)};
  // LSD radix sort on 16-bit digits; a digit that is the same for every key is skipped.
  constexpr int kBits = 16;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  std::vector<std::size_t> count(kBuckets);
  for (int shift = 0; shift < 64; shift += kBits) {
    std::fill(count.begin(), count.end(), 0);
    for (const Item& it : a) ++count[(it.key >> shift) & (kBuckets - 1)];
    if (n == 0 || count[(a[0].key >> shift) & (kBuckets - 1)] == n) continue;
    std::size_t sum = 0;
    for (auto& c : count) {
      const std::size_t here = c;
      c = sum;
      sum += here;
    }
    for (const Item& it : a) b[count[(it.key >> shift) & (kBuckets - 1)]++] = it;
    a.swap(b);
  }
  std::vector<std::uint32_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i].row;
  return out;
}

// ---- growth -----------------------------------------------------------------------------

namespace {

using u32 = std::uint32_t;

// Moments of y and of every scored column for the rows of one set, per group (proxy: one
// group of all rows; correlation: privileged and unprivileged rows).
class MomentSet {
 public:
  MomentSet(int groups, int scored) : g_(groups), s_(scored) {
    n_.resize(g_);
    y_.resize(g_);
    x_.resize(static_cast<std::size_t>(g_) * s_);
    xy_.resize(static_cast<std::size_t>(g_) * s_);
  }
  void clear() {
    std::fill(n_.begin(), n_.end(), 0);
    std::fill(y_.begin(), y_.end(), VarMoments{});
    std::fill(x_.begin(), x_.end(), VarMoments{});
    std::fill(xy_.begin(), xy_.end(), Wide{0});
  }
  // `row` holds y then the scored values; `shift` the same layout.
  void add(int g, const double* row, const double* shift) {
    ++n_[g];
    Wide dy = 0;
    const bool y_ok = y_[g].add(row[0], shift[0], &dy);
    VarMoments* xs = &x_[static_cast<std::size_t>(g) * s_];
    Wide* xys = &xy_[static_cast<std::size_t>(g) * s_];
    for (int k = 0; k < s_; ++k) {
      Wide dx = 0;
      if (xs[k].add(row[1 + k], shift[1 + k], &dx) && y_ok) xys[k] += dx * dy;
    }
  }
  double r(int g, int k) const {
    const std::size_t i = static_cast<std::size_t>(g) * s_ + k;
    return pearson_from_moments(n_[g], x_[i], y_[g], xy_[i]);
  }

 private:
  int g_, s_;
  std::vector<std::int64_t> n_;
  std::vector<VarMoments> y_;
  std::vector<VarMoments> x_;
  std::vector<Wide> xy_;
};

class Grower {
 public:
  explicit Grower(const Spec& spec) : s_(spec), n_(spec.n_rows) { check(); }

  Tree run();
  void prepare_scores();
  double score_of(const u32* rows, std::size_t n);

 private:
  void check() const;
  void prepare_rows();
  int groups() const { return s_.kind == Kind::kCorrelation ? 2 : 1; }
  int n_scored() const { return static_cast<int>(s_.scored.size()); }
  const double* packed(u32 r) const { return &packed_[static_cast<std::size_t>(r) * stride_]; }

  // Adds row r to the moment set, in each group it belongs to.
  void add_row(MomentSet& m, u32 r, const double* shift) const {
    const double* v = packed(r);
    if (s_.kind == Kind::kProxy) {
      m.add(0, v, shift);
    } else {
      const std::uint8_t f = s_.flags[r];
      if (f & kPrivileged) m.add(0, v, shift);
      if (f & kUnprivileged) m.add(1, v, shift);
    }
  }
  // Score of a set from its moments; `skip` is a scored position left out (-1: none).
  double moment_score(const MomentSet& m, int skip) const {
    double best = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (int k = 0; k < n_scored(); ++k) {
      if (k == skip) continue;
      const double v = s_.kind == Kind::kProxy ? std::fabs(m.r(0, k))
                                               : std::fabs(m.r(0, k) - m.r(1, k));
      if (!any || v > best) best = v;
      any = true;
    }
    return any ? best : 0.0;
  }
  void means(const u32* rows, std::size_t n, std::vector<double>& shift) const;

  struct Best {
    double score = -std::numeric_limits<double>::infinity();
    int column = -1;
    double cut = 0;
    std::vector<std::int32_t> levels;
  };
  void search(const Node& node, Best& best);
  void search_continuous(const Node& node, int c, Best& best);
  void search_categorical(const Node& node, int c, Best& best);
  bool split(std::int32_t id, const Best& best, std::vector<std::int32_t>& stack);

  const Spec& s_;
  std::size_t n_;
  std::size_t stride_ = 1;
  std::vector<double> packed_;             // proxy/correlation: per row y, then scored values
  std::vector<int> scored_pos_;            // column -> position among the scored, or -1
  std::vector<u32> order_row_;             // node rows by row id
  std::vector<std::vector<u32>> order_;    // continuous column -> node rows by value
  std::vector<std::int32_t> label_;        // per row: child index during a split
  std::vector<u32> scratch_;
  std::vector<std::int32_t> slot_;         // per level code: position among the node's levels
  std::vector<double> shift_;
  Tree tree_;
};

void Grower::check() const {
  if (n_ > std::numeric_limits<u32>::max()) throw std::invalid_argument("tree: too many rows");
  const bool need_flags = s_.kind != Kind::kProxy;
  const bool need_y = s_.kind != Kind::kSkew;
  if (need_flags && !s_.flags) throw std::invalid_argument("tree: row flags missing");
  if (need_y && !s_.y) throw std::invalid_argument("tree: y missing");
  for (std::int32_t k : s_.scored) {
    if (k < 0 || static_cast<std::size_t>(k) >= s_.columns.size() || !s_.columns[k].values) {
      throw std::invalid_argument("tree: scored column " + std::to_string(k) + " has no values");
    }
  }
  for (const Column& c : s_.columns) {
    if (c.role == Role::kContinuous && (!c.values || !c.sorted)) {
      throw std::invalid_argument("tree: continuous column without values or order");
    }
    if (c.role == Role::kCategorical && (!c.codes || c.n_levels < 0)) {
      throw std::invalid_argument("tree: categorical column without codes");
    }
  }
}

void Grower::prepare_scores() {
  const std::size_t F = s_.columns.size();
  scored_pos_.assign(F, -1);
  for (int k = 0; k < n_scored(); ++k) scored_pos_[s_.scored[k]] = k;
  if (s_.kind != Kind::kSkew) {
    stride_ = 1 + s_.scored.size();
    packed_.resize(n_ * stride_);
    for (std::size_t r = 0; r < n_; ++r) {
      double* v = &packed_[r * stride_];
      v[0] = s_.y[r];
      for (int k = 0; k < n_scored(); ++k) v[1 + k] = s_.columns[s_.scored[k]].values[r];
    }
  }
  shift_.assign(stride_, 0.0);
}

void Grower::prepare_rows() {
  const std::size_t F = s_.columns.size();
  auto in_root = [&](std::size_t r) { return !s_.root_rows || s_.root_rows[r]; };
  order_row_.clear();
  for (std::size_t r = 0; r < n_; ++r) {
    if (in_root(r)) order_row_.push_back(static_cast<u32>(r));
  }
  order_.assign(F, {});
  std::int32_t max_levels = 0;
  for (std::size_t c = 0; c < F; ++c) {
    const Column& col = s_.columns[c];
    if (col.role == Role::kContinuous) {
      auto& ord = order_[c];
      ord.reserve(order_row_.size());
      for (std::size_t i = 0; i < n_; ++i) {
        if (in_root(col.sorted[i])) ord.push_back(col.sorted[i]);
      }
    } else if (col.role == Role::kCategorical) {
      for (std::size_t r = 0; r < n_; ++r) {
        if (col.codes[r] < 0 || col.codes[r] >= col.n_levels) {
          throw std::invalid_argument("tree: level code out of range in column " +
                                      std::to_string(c));
        }
      }
      max_levels = std::max(max_levels, col.n_levels);
    }
  }
  slot_.assign(static_cast<std::size_t>(max_levels), -1);
  label_.assign(n_, -1);
  scratch_.resize(order_row_.size());
}

void Grower::means(const u32* rows, std::size_t n, std::vector<double>& shift) const {
  std::vector<Wide> sum(stride_, 0);
  std::vector<std::int64_t> cnt(stride_, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const double* v = packed(rows[i]);
    for (std::size_t k = 0; k < stride_; ++k) {
      if (std::isfinite(v[k])) {
        sum[k] += v[k];
        ++cnt[k];
      }
    }
  }
  shift.assign(stride_, 0.0);
  for (std::size_t k = 0; k < stride_; ++k) {
    if (cnt[k] > 0) shift[k] = static_cast<double>(sum[k] / static_cast<Wide>(cnt[k]));
  }
}

double Grower::score_of(const u32* rows, std::size_t n) {
  if (s_.kind == Kind::kSkew) {
    SkewCounts c;
    for (std::size_t i = 0; i < n; ++i) c.add(s_.flags[rows[i]]);
    return c.skew();
  }
  std::vector<double> shift;
  means(rows, n, shift);
  MomentSet m(groups(), n_scored());
  for (std::size_t i = 0; i < n; ++i) add_row(m, rows[i], shift.data());
  return moment_score(m, -1);
}

void Grower::search(const Node& node, Best& best) {
  if (s_.kind != Kind::kSkew) means(&order_row_[node.begin], node.count(), shift_);
  for (std::size_t c = 0; c < s_.columns.size(); ++c) {
    switch (s_.columns[c].role) {
      case Role::kCategorical:
        search_categorical(node, static_cast<int>(c), best);
        break;
      case Role::kContinuous:
        search_continuous(node, static_cast<int>(c), best);
        break;
      case Role::kSkip:
        break;
    }
  }
}

void Grower::search_continuous(const Node& node, int c, Best& best) {
  const Column& col = s_.columns[c];
  const u32* ord = &order_[c][node.begin];
  const std::size_t n = node.count();
  const double* vals = col.values;
  // NaN rows sit at the end of the sorted list.
  const std::size_t m = static_cast<std::size_t>(
      std::partition_point(ord, ord + n, [&](u32 r) { return !std::isnan(vals[r]); }) - ord);
  const std::size_t missing = n - m;
  const bool distinct = (m >= 1 && missing > 0) || (m >= 2 && vals[ord[0]] != vals[ord[m - 1]]);
  if (!distinct) return;

  auto at = [&](std::size_t i) { return vals[ord[i]]; };
  const std::vector<double> cuts = cut_values(at, m, missing, s_.min_samples);
  const std::size_t K = cuts.size();
  // Rows on the "<=" side of each cut: a prefix of the sorted list (none for a NaN cut).
  std::vector<std::size_t> pos(K);
  for (std::size_t k = 0; k < K; ++k) {
    if (std::isnan(cuts[k])) {
      pos[k] = 0;
    } else {
      pos[k] = static_cast<std::size_t>(
          std::upper_bound(ord, ord + m, cuts[k], [&](double v, u32 r) { return v < vals[r]; }) -
          ord);
    }
  }
  std::vector<double> score(K, 0.0);
  if (s_.kind == Kind::kSkew) {
    SkewCounts prefix, total;
    for (std::size_t i = 0; i < m; ++i) total.add(s_.flags[ord[i]]);
    std::size_t k = 0, i = 0;
    while (k < K) {
      if (std::isnan(cuts[k])) {  // both sides empty
        score[k] = 0.0;
        ++k;
        continue;
      }
      while (i < pos[k]) prefix.add(s_.flags[ord[i++]]);
      const double lhs = prefix.skew();
      const double rhs = total.minus(prefix).skew();
      double s = 0.0;
      s = lhs > s ? lhs : s;
      s = rhs > s ? rhs : s;
      score[k] = s;
      ++k;
    }
  } else {
    // Sides of fewer than 2 rows make the candidate score 0.0.
    std::vector<char> scored(K, 0);
    bool any = false;
    for (std::size_t k = 0; k < K; ++k) {
      scored[k] = !std::isnan(cuts[k]) && pos[k] >= 2 && m - pos[k] >= 2;
      any = any || scored[k];
    }
    if (any) {
      MomentSet acc(groups(), n_scored());
      std::vector<double> lhs(K, 0.0), rhs(K, 0.0);
      // Forward: prefixes.
      std::size_t i = 0;
      for (std::size_t k = 0; k < K; ++k) {
        if (!scored[k]) continue;
        while (i < pos[k]) add_row(acc, ord[i++], shift_.data());
        lhs[k] = moment_score(acc, -1);
      }
      // Backward: suffixes.
      acc.clear();
      std::size_t j = m;  // acc holds rows [j, m)
      for (std::size_t kk = K; kk-- > 0;) {
        if (!scored[kk]) continue;
        while (j > pos[kk]) add_row(acc, ord[--j], shift_.data());
        rhs[kk] = moment_score(acc, -1);
      }
      for (std::size_t k = 0; k < K; ++k) {
        if (!scored[k]) continue;
        double s = 0.0;
        s = lhs[k] > s ? lhs[k] : s;
        s = rhs[k] > s ? rhs[k] : s;
        score[k] = s;
      }
    }
  }
  for (std::size_t k = 0; k < K; ++k) {
    if (score[k] > best.score) {
      best.score = score[k];
      best.column = c;
      best.cut = cuts[k];
      best.levels.clear();
    }
  }
}

void Grower::search_categorical(const Node& node, int c, Best& best) {
  const Column& col = s_.columns[c];
  const u32* rows = &order_row_[node.begin];
  const std::size_t n = node.count();
  std::vector<std::int32_t> levels;  // codes in order of first appearance
  std::vector<std::size_t> counts;
  std::vector<SkewCounts> skew;
  const bool is_skew = s_.kind == Kind::kSkew;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t code = col.codes[rows[i]];
    std::int32_t& slot = slot_[code];
    if (slot < 0) {
      slot = static_cast<std::int32_t>(levels.size());
      levels.push_back(code);
      counts.push_back(0);
      if (is_skew) skew.emplace_back();
    }
    ++counts[slot];
    if (is_skew && code != col.missing_code) skew[slot].add(s_.flags[rows[i]]);
  }
  double split_score = 0.0;
  if (levels.size() > 1) {
    if (is_skew) {
      for (const SkewCounts& sc : skew) {
        const double v = sc.skew();
        split_score = v > split_score ? v : split_score;
      }
    } else {
      // Group the rows by level (stable counting sort), then score level by level.
      std::vector<std::size_t> offset(levels.size() + 1, 0);
      for (std::size_t l = 0; l < levels.size(); ++l) offset[l + 1] = offset[l] + counts[l];
      std::vector<std::size_t> fill(offset.begin(), offset.end() - 1);
      for (std::size_t i = 0; i < n; ++i) scratch_[fill[slot_[col.codes[rows[i]]]]++] = rows[i];
      const int skip = s_.levels_skip_split_column ? scored_pos_[c] : -1;
      MomentSet acc(groups(), n_scored());
      for (std::size_t l = 0; l < levels.size(); ++l) {
        if (levels[l] == col.missing_code) continue;  // equals no row: scores 0.0
        acc.clear();
        for (std::size_t i = offset[l]; i < offset[l + 1]; ++i) {
          add_row(acc, scratch_[i], shift_.data());
        }
        const double v = moment_score(acc, skip);
        split_score = v > split_score ? v : split_score;
      }
    }
  }
  for (std::int32_t code : levels) slot_[code] = -1;
  if (levels.size() > 1 && split_score > best.score) {
    best.score = split_score;
    best.column = c;
    best.levels = std::move(levels);
  }
}

// Splits node `id` by `best`; returns false when the split would leave every row on one side.
bool Grower::split(std::int32_t id, const Best& best, std::vector<std::int32_t>& stack) {
  const Node node = tree_.nodes[id];
  const Column& col = s_.columns[best.column];
  const u32* rows = &order_row_[node.begin];
  const std::size_t n = node.count();
  const bool continuous = best.levels.empty();
  const std::size_t K = continuous ? 2 : best.levels.size();
  if (!continuous) {
    for (std::size_t l = 0; l < K; ++l) slot_[best.levels[l]] = static_cast<std::int32_t>(l);
  }
  std::vector<std::size_t> count(K + 1, 0);  // last: rows in no child
  for (std::size_t i = 0; i < n; ++i) {
    const u32 r = rows[i];
    std::int32_t lab;
    if (continuous) {
      const double v = col.values[r];
      lab = v <= best.cut ? 0 : (v > best.cut ? 1 : -1);
    } else {
      const std::int32_t code = col.codes[r];
      lab = code == col.missing_code ? -1 : slot_[code];
    }
    label_[r] = lab;
    ++count[lab < 0 ? K : static_cast<std::size_t>(lab)];
  }
  if (!continuous) {
    for (std::int32_t code : best.levels) slot_[code] = -1;
  }
  for (std::size_t l = 0; l < K; ++l) {
    if (count[l] == n) return false;
  }
  // Stable partition of every row list of the node: children in order, then the rest.
  std::vector<std::size_t> offset(K + 2, 0);
  for (std::size_t l = 0; l <= K; ++l) offset[l + 1] = offset[l] + count[l];
  auto partition = [&](u32* list) {
    std::vector<std::size_t> fill(offset.begin(), offset.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t lab = label_[list[i]];
      scratch_[fill[lab < 0 ? K : static_cast<std::size_t>(lab)]++] = list[i];
    }
    std::copy(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(n), list);
  };
  partition(&order_row_[node.begin]);
  for (std::size_t c = 0; c < s_.columns.size(); ++c) {
    if (s_.columns[c].role == Role::kContinuous) partition(&order_[c][node.begin]);
  }
  const std::int32_t first = static_cast<std::int32_t>(tree_.nodes.size());
  for (std::size_t l = 0; l < K; ++l) {
    Node ch;
    ch.parent = id;
    ch.depth = node.depth + 1;
    ch.begin = node.begin + offset[l];
    ch.end = node.begin + offset[l + 1];
    ch.symbol = continuous ? (l == 0 ? Symbol::kLessEqual : Symbol::kGreater) : Symbol::kEqual;
    ch.item = static_cast<std::int32_t>(l);
    ch.score = score_of(&order_row_[ch.begin], ch.count());
    ch.grown = static_cast<double>(ch.count()) >= s_.min_samples;
    tree_.nodes.push_back(ch);
  }
  tree_.nodes[id].first_child = first;
  tree_.nodes[id].n_children = static_cast<std::int32_t>(K);
  for (std::size_t l = K; l-- > 0;) {
    const std::int32_t child = first + static_cast<std::int32_t>(l);
    if (tree_.nodes[child].grown) stack.push_back(child);
  }
  return true;
}

Tree Grower::run() {
  prepare_scores();
  prepare_rows();
  tree_ = Tree{};
  Node root;
  root.depth = s_.root_depth;
  root.begin = 0;
  root.end = order_row_.size();
  root.score = score_of(order_row_.data(), root.count());
  root.grown = s_.build;
  tree_.nodes.push_back(root);
  std::vector<std::int32_t> stack;
  if (root.grown) stack.push_back(0);
  const double inf = std::numeric_limits<double>::infinity();
  while (!stack.empty()) {
    const std::int32_t id = stack.back();
    stack.pop_back();
    const Node node = tree_.nodes[id];
    const double rows = static_cast<double>(node.count());
    if (rows < s_.min_samples || node.score > s_.threshold) continue;  // leaf
    Best best;
    search(node, best);
    Node& searched = tree_.nodes[id];
    searched.searched = true;
    searched.split_column = best.column;
    searched.split_score = best.score;
    if (best.column >= 0) {
      if (best.levels.empty()) {
        searched.cut = best.cut;
      } else {
        searched.levels_begin = tree_.levels.size();
        tree_.levels.insert(tree_.levels.end(), best.levels.begin(), best.levels.end());
        searched.levels_end = tree_.levels.size();
      }
    }
    const bool stop = (s_.min_samples > 0 && rows < s_.min_samples) ||
                      (s_.max_depth > 0 && static_cast<double>(node.depth) >= s_.max_depth) ||
                      node.score == inf;
    if (stop || best.score == 0.0 || best.column < 0) continue;
    split(id, best, stack);
  }
  tree_.rows = std::move(order_row_);
  return std::move(tree_);
}

}  // namespace

Tree grow(const Spec& spec) { return Grower(spec).run(); }

double score_rows(const Spec& spec, const std::uint32_t* rows, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (rows[i] >= spec.n_rows) throw std::invalid_argument("score_rows: row out of range");
  }
  Grower g(spec);
  g.prepare_scores();
  return g.score_of(rows, n);
}

}  // namespace kelo::core::tree
