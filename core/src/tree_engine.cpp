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
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// Sums of a set of rows for the correlation scores, per group (proxy: one group of all rows;
// correlation: privileged and unprivileged rows). Per group: [rows, sum y, sum y^2, y not
// finite], then for the scored columns the arrays sum x, sum x^2, sum x*y and x not finite.
// Values are shifted by a per-node reference, so the sums of two complementary sides add up
// to the node's.
class Sums {
 public:
  Sums(int groups, int scored)
      : s_(static_cast<std::size_t>(scored)), width_(4 + 4 * s_),
        v_(static_cast<std::size_t>(groups) * width_, 0.0) {}

  void clear() { std::fill(v_.begin(), v_.end(), 0.0); }
  std::vector<double>& data() { return v_; }
  const std::vector<double>& data() const { return v_; }
  std::size_t width() const { return width_; }

  // Adds a row with weight w (1: member of group g, 0: not), without branching on the data.
  // kFinite: every value of the table is known to be finite (no checks needed).
  template <bool kFinite>
  [[gnu::always_inline]] void add(int g, const double* __restrict row,
                                  const double* __restrict shift, double w) {
    double* __restrict a = &v_[static_cast<std::size_t>(g) * width_];
    if constexpr (kFinite) {
      const double ey = row[0] - shift[0];
      const double dy = w * ey;
      a[0] += w;
      a[1] += dy;
      a[2] += dy * ey;
      double* __restrict sx = a + 4;
      double* __restrict sxx = sx + s_;
      double* __restrict sxy = sxx + s_;
      const double* __restrict xs = row + 1;
      const double* __restrict shifts = shift + 1;
      for (std::size_t k = 0; k < s_; ++k) {
        const double dx = xs[k] - shifts[k];
        const double wdx = w * dx;
        sx[k] += wdx;
        sxx[k] += wdx * dx;
        sxy[k] += dx * dy;
      }
      return;
    }
    const bool y_ok = std::isfinite(row[0]);
    const double ey = y_ok ? row[0] - shift[0] : 0.0;
    const double dy = w * ey;
    a[0] += w;
    a[1] += dy;
    a[2] += dy * ey;
    a[3] += y_ok ? 0.0 : w;
    double* __restrict sx = a + 4;
    double* __restrict sxx = sx + s_;
    double* __restrict sxy = sxx + s_;
    double* __restrict bad = sxy + s_;
    const double* __restrict xs = row + 1;
    const double* __restrict shifts = shift + 1;
    for (std::size_t k = 0; k < s_; ++k) {
      const double v = xs[k];
      const bool ok = std::isfinite(v);
      const double dx = ok ? v - shifts[k] : 0.0;
      const double wdx = w * dx;
      sx[k] += wdx;
      sxx[k] += wdx * dx;
      sxy[k] += dx * dy;
      bad[k] += ok ? 0.0 : w;
    }
  }

 private:
  std::size_t s_;
  std::size_t width_;
  std::vector<double> v_;
};

// Pearson's r of scored column k from the sums of one group (`a`, laid out as in Sums), with
// the guarded rules.
double r_from_sums(const double* a, std::size_t scored, std::size_t k, bool y_varies,
                   bool x_varies) {
  const double n = a[0];
  const double sx = a[4 + k], sxx = a[4 + scored + k], sxy = a[4 + 2 * scored + k];
  const double x_bad = a[4 + 3 * scored + k];
  if (n < 2 || a[3] > 0 || x_bad > 0 || !y_varies || !x_varies) return 0.0;
  const Wide count = n;
  const Wide vx = static_cast<Wide>(sxx) - static_cast<Wide>(sx) * sx / count;
  const Wide vy = static_cast<Wide>(a[2]) - static_cast<Wide>(a[1]) * a[1] / count;
  if (!(vx > 0) || !(vy > 0)) return 0.0;
  const Wide cov = static_cast<Wide>(sxy) - static_cast<Wide>(sx) * a[1] / count;
  Wide r = cov / std::sqrt(vx) / std::sqrt(vy);
  if (r > 1) r = 1;
  if (r < -1) r = -1;
  const double out = static_cast<double>(r);
  return std::isnan(out) ? 0.0 : out;
}

// The sums of Sums for one scored column, held in local variables: the accumulator of the hot
// loops when a tree scores a single feature. G groups; store() writes the Sums layout.
template <int G>
class OneColumnSums {
 public:
  OneColumnSums(const double* packed, const std::uint8_t* flags, const double* shift)
      : packed_(packed), flags_(flags), y0_(shift[0]), x0_(shift[1]) {}

  void clear() { *this = OneColumnSums(packed_, flags_, y0_, x0_); }

  [[gnu::always_inline]] void add(std::uint32_t r) {
    const double* row = packed_ + 2 * static_cast<std::size_t>(r);
    const bool y_ok = std::isfinite(row[0]);
    const bool x_ok = std::isfinite(row[1]);
    const double ey = y_ok ? row[0] - y0_ : 0.0;
    const double ex = x_ok ? row[1] - x0_ : 0.0;
    for (int g = 0; g < G; ++g) {
      const double w =
          G == 1 ? 1.0 : ((flags_[r] & (g == 0 ? kPrivileged : kUnprivileged)) ? 1.0 : 0.0);
      const double dy = w * ey, dx = w * ex;
      n_[g] += w;
      sy_[g] += dy;
      syy_[g] += dy * ey;
      ybad_[g] += y_ok ? 0.0 : w;
      sx_[g] += dx;
      sxx_[g] += dx * ex;
      sxy_[g] += dx * ey;
      xbad_[g] += x_ok ? 0.0 : w;
    }
  }

  void store(double* out) const {
    for (int g = 0; g < G; ++g) {
      double* a = out + 8 * g;
      a[0] = n_[g], a[1] = sy_[g], a[2] = syy_[g], a[3] = ybad_[g];
      a[4] = sx_[g], a[5] = sxx_[g], a[6] = sxy_[g], a[7] = xbad_[g];
    }
  }

 private:
  OneColumnSums(const double* packed, const std::uint8_t* flags, double y0, double x0)
      : packed_(packed), flags_(flags), y0_(y0), x0_(x0) {}

  const double* packed_;
  const std::uint8_t* flags_;
  double y0_, x0_;
  double n_[G] = {}, sy_[G] = {}, syy_[G] = {}, ybad_[G] = {};
  double sx_[G] = {}, sxx_[G] = {}, sxy_[G] = {}, xbad_[G] = {};
};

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

// Smallest and largest finite value of a variable over a set (a set without a non-finite value
// holds two distinct values exactly when lo < hi).
struct Range {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  void see(double v, bool member) {
    lo = member && v < lo ? v : lo;
    hi = member && v > hi ? v : hi;
  }
  bool varies() const { return lo < hi; }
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
  int n_vars() const { return 1 + n_scored(); }
  const double* packed(u32 r) const { return &packed_[static_cast<std::size_t>(r) * stride_]; }

  // Adds row r, seen at `pos` of the current sequence, to the sums and change trackers of each
  // group it belongs to.
  bool member(u32 r, int g) const {
    if (s_.kind == Kind::kProxy) return true;
    return s_.flags[r] & (g == 0 ? kPrivileged : kUnprivileged);
  }

  // Adds row r to the sums of each group it belongs to.
  template <bool kFinite>
  [[gnu::always_inline]] void add_row(Sums& sums, u32 r) const {
    const double* v = packed(r);
    const double* shift = shift_.data();
    if (s_.kind == Kind::kProxy) {
      sums.add<kFinite>(0, v, shift, 1.0);
    } else if (n_scored() <= 2) {  // branch-free: membership is random
      const std::uint8_t f = s_.flags[r];
      sums.add<kFinite>(0, v, shift, (f & kPrivileged) ? 1.0 : 0.0);
      sums.add<kFinite>(1, v, shift, (f & kUnprivileged) ? 1.0 : 0.0);
    } else {
      // Many columns: skipping the other group is worth a mispredicted branch.
      const std::uint8_t f = s_.flags[r];
      if (f & kPrivileged) sums.add<kFinite>(0, v, shift, 1.0);
      if (f & kUnprivileged) sums.add<kFinite>(1, v, shift, 1.0);
    }
  }
  void add_row(Sums& sums, u32 r) const {
    if (finite_) {
      add_row<true>(sums, r);
    } else {
      add_row<false>(sums, r);
    }
  }

  // Adds row r to the sums and value ranges of each group it belongs to.
  [[gnu::always_inline]] void add_row(Sums& sums, Range* ranges, u32 r) const {
    add_row(sums, r);
    const double* v = packed(r);
    const int vars = n_vars();
    const bool in0 = member(r, 0);
    for (int k = 0; k < vars; ++k) ranges[k].see(v[k], in0);
    if (s_.kind == Kind::kCorrelation) {
      const bool in1 = member(r, 1);
      for (int k = 0; k < vars; ++k) ranges[vars + k].see(v[k], in1);
    }
  }

  // Accumulator of the general case (any number of scored columns) for scan_sorted.
  template <bool kFinite>
  class RowSums {
   public:
    explicit RowSums(const Grower& g) : g_(g), sums_(g.groups(), g.n_scored()) {}
    void clear() { sums_.clear(); }
    [[gnu::always_inline]] void add(u32 r) { g_.add_row<kFinite>(sums_, r); }
    void store(double* out) const { std::copy(sums_.data().begin(), sums_.data().end(), out); }

   private:
    const Grower& g_;
    Sums sums_;
  };

  // One pass over ord[0, m) in value order: the sums of every scored cut's prefix
  // (pos[k] rows) go to prefix[k * width], the sums of all m rows to total. The suffixes
  // marked `direct` (small ones, whose sums as total minus prefix would lose digits) are summed
  // by a short pass from the end into suffix[k * width].
  template <class Acc>
  void scan_sorted(Acc& acc, const u32* ord, std::size_t m, const std::vector<std::size_t>& pos,
                   const std::vector<char>& scored, const std::vector<char>& direct,
                   double* prefix, double* total, double* suffix, std::size_t width) const {
    const std::size_t K = pos.size();
    std::size_t k = 0;
    constexpr std::size_t kAhead = 16;  // rows are visited in value order: fetch ahead
    for (std::size_t i = 0; i < m; ++i) {
      if (i + kAhead < m) prefetch_row(ord[i + kAhead]);
      for (; k < K && pos[k] <= i; ++k) {
        if (scored[k]) acc.store(prefix + k * width);
      }
      acc.add(ord[i]);
    }
    for (; k < K; ++k) {
      if (scored[k]) acc.store(prefix + k * width);
    }
    acc.store(total);
    acc.clear();
    std::size_t j = m;  // acc holds rows [j, m)
    for (k = K; k-- > 0;) {
      if (!direct[k]) continue;
      while (j > pos[k]) acc.add(ord[--j]);
      acc.store(suffix + k * width);
    }
  }

  // First and last change of every variable and group along ord[0, m).
  void find_changes(const u32* ord, std::size_t m, std::vector<Changes>& changes) const;

  void prefetch_row(u32 r) const {
    __builtin_prefetch(packed(r));
    if (s_.flags) __builtin_prefetch(s_.flags + r);
  }

  // Score of a set from its sums; varies(g, k) tells whether variable k (0: y, 1 + j: scored
  // column j) of group g shows two distinct values; `skip` is a scored position left out.
  template <class Varies>
  double sums_score(const double* sums, std::size_t width, const Varies& varies,
                    int skip) const {
    double best = 0.0;
    bool any = false;
    for (int k = 0; k < n_scored(); ++k) {
      if (k == skip) continue;
      auto r = [&](int g) {
        const double* a = sums + static_cast<std::size_t>(g) * width;
        return r_from_sums(a, s_.scored.size(), static_cast<std::size_t>(k), varies(g, 0),
                           varies(g, 1 + k));
      };
      const double v = s_.kind == Kind::kProxy ? std::fabs(r(0)) : std::fabs(r(0) - r(1));
      if (!any || v > best) best = v;
      any = true;
    }
    return any ? best : 0.0;
  }

  void set_shift(const u32* rows, std::size_t n);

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
  bool finite_ = false;                    // every packed value is finite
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
    finite_ = std::all_of(packed_.begin(), packed_.end(), [](double v) { return std::isfinite(v); });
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

// The reference subtracted from every value of a node: its mean rounded to an integer, which
// centres the sums and keeps integer data exact.
void Grower::set_shift(const u32* rows, std::size_t n) {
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
  for (std::size_t k = 0; k < stride_; ++k) {
    shift_[k] = cnt[k] > 0 ? std::nearbyint(static_cast<double>(sum[k] / cnt[k])) : 0.0;
  }
}

double Grower::score_of(const u32* rows, std::size_t n) {
  if (s_.kind == Kind::kSkew) {
    SkewCounts c;
    for (std::size_t i = 0; i < n; ++i) c.add(s_.flags[rows[i]]);
    return c.skew();
  }
  set_shift(rows, n);
  Sums sums(groups(), n_scored());
  std::vector<Range> ranges(static_cast<std::size_t>(groups() * n_vars()));
  for (std::size_t i = 0; i < n; ++i) add_row(sums, ranges.data(), rows[i]);
  auto varies = [&](int g, int k) {
    return ranges[static_cast<std::size_t>(g * n_vars() + k)].varies();
  };
  return sums_score(sums.data().data(), sums.width(), varies, -1);
}

void Grower::find_changes(const u32* ord, std::size_t m, std::vector<Changes>& changes) const {
  const int vars = n_vars();
  changes.assign(static_cast<std::size_t>(groups() * vars), Changes{});
  for (int g = 0; g < groups(); ++g) {
    for (int k = 0; k < vars; ++k) {
      Changes& ch = changes[static_cast<std::size_t>(g * vars + k)];
      bool seen = false;
      double first = 0;
      for (std::size_t i = 0; i < m; ++i) {
        if (!member(ord[i], g)) continue;
        const double v = packed(ord[i])[k];
        if (!seen) {
          first = v;
          seen = true;
        } else if (!(v == first)) {
          ch.first_later = static_cast<std::int64_t>(i);
          break;
        }
      }
      seen = false;
      for (std::size_t i = m; i-- > 0;) {
        if (!member(ord[i], g)) continue;
        const double v = packed(ord[i])[k];
        if (!seen) {
          first = v;
          seen = true;
        } else if (!(v == first)) {
          ch.last_earlier = static_cast<std::int64_t>(i);
          break;
        }
      }
    }
  }
}

void Grower::search(const Node& node, Best& best) {
  if (s_.kind != Kind::kSkew) set_shift(&order_row_[node.begin], node.count());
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
  std::vector<std::size_t> pos(K, 0);
  for (std::size_t k = 0; k < K; ++k) {
    if (!std::isnan(cuts[k])) {
      pos[k] = static_cast<std::size_t>(
          std::upper_bound(ord, ord + m, cuts[k], [&](double v, u32 r) { return v < vals[r]; }) -
          ord);
    }
  }
  auto larger = [](double a, double b) { return b > a ? b : a; };
  std::vector<double> score(K, 0.0);
  if (s_.kind == Kind::kSkew) {
    SkewCounts prefix, total;
    for (std::size_t i = 0; i < m; ++i) total.add(s_.flags[ord[i]]);
    std::size_t i = 0;
    for (std::size_t k = 0; k < K; ++k) {
      if (std::isnan(cuts[k])) continue;  // both sides empty: 0.0
      while (i < pos[k]) prefix.add(s_.flags[ord[i++]]);
      score[k] = larger(larger(0.0, prefix.skew()), total.minus(prefix).skew());
    }
  } else {
    // A side of fewer than 2 rows makes the candidate score 0.0.
    std::vector<char> scored(K, 0);
    bool any = false;
    for (std::size_t k = 0; k < K; ++k) {
      scored[k] = !std::isnan(cuts[k]) && pos[k] >= 2 && m - pos[k] >= 2;
      any = any || scored[k];
    }
    if (!any) return;  // every candidate scores 0.0
    const std::size_t width = static_cast<std::size_t>(groups()) * (4 + 4 * s_.scored.size());
    std::vector<double> prefix(K * width, 0.0), suffix(K * width, 0.0);
    std::vector<double> total(width, 0.0);
    std::vector<char> direct(K, 0);
    for (std::size_t k = 0; k < K; ++k) direct[k] = scored[k] && (m - pos[k]) * 8 < m;
    if (n_scored() == 1 && groups() == 1) {
      OneColumnSums<1> acc(packed_.data(), s_.flags, shift_.data());
      scan_sorted(acc, ord, m, pos, scored, direct, prefix.data(), total.data(), suffix.data(),
                  width);
    } else if (n_scored() == 1) {
      OneColumnSums<2> acc(packed_.data(), s_.flags, shift_.data());
      scan_sorted(acc, ord, m, pos, scored, direct, prefix.data(), total.data(), suffix.data(),
                  width);
    } else if (finite_) {
      RowSums<true> acc(*this);
      scan_sorted(acc, ord, m, pos, scored, direct, prefix.data(), total.data(), suffix.data(),
                  width);
    } else {
      RowSums<false> acc(*this);
      scan_sorted(acc, ord, m, pos, scored, direct, prefix.data(), total.data(), suffix.data(),
                  width);
    }
    std::vector<Changes> changes;
    find_changes(ord, m, changes);
    std::vector<double> rest(width);
    for (std::size_t j = 0; j < K; ++j) {
      if (!scored[j]) continue;
      const double* lhs = &prefix[j * width];
      if (direct[j]) {
        std::copy(&suffix[j * width], &suffix[j * width] + width, rest.begin());
      } else {
        for (std::size_t w = 0; w < width; ++w) rest[w] = total[w] - lhs[w];
      }
      const auto p = static_cast<std::int64_t>(pos[j]);
      auto lhs_varies = [&](int g, int v) {
        return changes[static_cast<std::size_t>(g * n_vars() + v)].prefix_varies(p);
      };
      auto rhs_varies = [&](int g, int v) {
        return changes[static_cast<std::size_t>(g * n_vars() + v)].suffix_varies(p);
      };
      const double l = sums_score(lhs, width / groups(), lhs_varies, -1);
      const double r = sums_score(rest.data(), width / groups(), rhs_varies, -1);
      score[j] = larger(larger(0.0, l), r);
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
        split_score = split_score > v ? split_score : v;
      }
    } else {
      // Group the rows by level (stable counting sort), then score level by level.
      std::vector<std::size_t> offset(levels.size() + 1, 0);
      for (std::size_t l = 0; l < levels.size(); ++l) offset[l + 1] = offset[l] + counts[l];
      std::vector<std::size_t> fill(offset.begin(), offset.end() - 1);
      for (std::size_t i = 0; i < n; ++i) scratch_[fill[slot_[col.codes[rows[i]]]]++] = rows[i];
      const int skip = s_.levels_skip_split_column ? scored_pos_[c] : -1;
      const std::size_t width = static_cast<std::size_t>(groups()) * (4 + 4 * s_.scored.size());
      std::vector<double> sums(width);
      std::vector<Changes> changes;
      auto score_levels = [&](auto& acc) {
        for (std::size_t l = 0; l < levels.size(); ++l) {
          if (levels[l] == col.missing_code) continue;  // equals no row: scores 0.0
          acc.clear();
          for (std::size_t i = offset[l]; i < offset[l + 1]; ++i) acc.add(scratch_[i]);
          acc.store(sums.data());
          find_changes(&scratch_[offset[l]], counts[l], changes);
          auto varies = [&](int g, int v) {
            return changes[static_cast<std::size_t>(g * n_vars() + v)].first_later != kNever;
          };
          const double v = sums_score(sums.data(), width / groups(), varies, skip);
          split_score = split_score > v ? split_score : v;
        }
      };
      if (n_scored() == 1 && groups() == 1) {
        OneColumnSums<1> acc(packed_.data(), s_.flags, shift_.data());
        score_levels(acc);
      } else if (n_scored() == 1) {
        OneColumnSums<2> acc(packed_.data(), s_.flags, shift_.data());
        score_levels(acc);
      } else if (finite_) {
        RowSums<true> acc(*this);
        score_levels(acc);
      } else {
        RowSums<false> acc(*this);
        score_levels(acc);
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
