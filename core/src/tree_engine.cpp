#include "kelo/tree_engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "kelo/tree_quantile.hpp"
#include "kelo/tree_stats.hpp"
#include "kelo/workers.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KELO_TREE_WIDE_SCAN 1
#endif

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

// A node whose rows times searched columns stay below this is searched on one thread: handing
// out the work would cost more than it saves.
constexpr std::size_t kParallelWork = std::size_t{1} << 15;

// The per-level sums of a categorical column take at most this many doubles at a time.
constexpr std::size_t kLevelSumsBudget = std::size_t{1} << 16;

// The values the correlation scores read, one packed row per table row: y, then the scored
// columns. The proxy tree has one group (every row), the correlation tree two (privileged and
// unprivileged rows, told by the row flags).
struct Packed {
  const double* values = nullptr;
  std::size_t stride = 1;
  const std::uint8_t* flags = nullptr;
  int groups = 1;
  std::size_t scored = 0;
  bool finite = false;  // no value is NaN or infinite

  const double* row(u32 r) const { return values + static_cast<std::size_t>(r) * stride; }
  bool member(u32 r, int g) const {
    return groups == 1 || (flags[r] & (g == 0 ? kPrivileged : kUnprivileged));
  }
  // Doubles of one group's sums: [rows, sum y, sum y^2, y not finite], then for the scored
  // columns the arrays sum x, sum x^2, sum x*y and x not finite.
  std::size_t group_width() const { return 4 + 4 * scored; }
  std::size_t width() const { return static_cast<std::size_t>(groups) * group_width(); }
};

// Adds one packed row with weight w (1: member of the group, 0: not) to the sums `a` of one
// group, without branching on the data. Values are shifted by a per-node reference, so the
// sums of two complementary sides add up to the node's. A value that is not finite adds 0 to
// the sums and w to its count (kFinite: no value of the table is, nothing is checked).
template <bool kFinite>
[[gnu::always_inline]] inline void add_to(double* __restrict a, std::size_t S,
                                          const double* __restrict row,
                                          const double* __restrict shift, double w) {
  if constexpr (kFinite) {
    const double ey = row[0] - shift[0];
    const double dy = w * ey;
    a[0] += w;
    a[1] += dy;
    a[2] += dy * ey;
    double* __restrict sx = a + 4;
    double* __restrict sxx = sx + S;
    double* __restrict sxy = sxx + S;
    const double* __restrict xs = row + 1;
    const double* __restrict shifts = shift + 1;
    for (std::size_t k = 0; k < S; ++k) {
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
  double* __restrict sxx = sx + S;
  double* __restrict sxy = sxx + S;
  double* __restrict bad = sxy + S;
  const double* __restrict xs = row + 1;
  const double* __restrict shifts = shift + 1;
  for (std::size_t k = 0; k < S; ++k) {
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

// Adds row r to the sums `a` of each group it belongs to (all groups' sums, one after the
// other). Adding a non-member with weight 0 or skipping it gives the same sums.
template <bool kFinite>
[[gnu::always_inline]] inline void add_row(const Packed& p, double* a, const double* shift,
                                           u32 r) {
  const double* v = p.row(r);
  const std::size_t S = p.scored;
  if (p.groups == 1) {
    add_to<kFinite>(a, S, v, shift, 1.0);
  } else if (S <= 2) {  // branch-free: membership is random
    const std::uint8_t f = p.flags[r];
    add_to<kFinite>(a, S, v, shift, (f & kPrivileged) ? 1.0 : 0.0);
    add_to<kFinite>(a + p.group_width(), S, v, shift, (f & kUnprivileged) ? 1.0 : 0.0);
  } else {
    // Many columns: skipping the other group is worth a mispredicted branch.
    const std::uint8_t f = p.flags[r];
    if (f & kPrivileged) add_to<kFinite>(a, S, v, shift, 1.0);
    if (f & kUnprivileged) add_to<kFinite>(a + p.group_width(), S, v, shift, 1.0);
  }
}

// Pearson's r of scored column k from the sums of one group (`a`, laid out as above), with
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

// Accumulator of the sums of every group over a sequence of rows, any number of scored
// columns (see add_row).
template <bool kFinite>
class ManySums {
 public:
  ManySums(const Packed& p, const double* shift) : p_(p), shift_(shift), v_(p.width(), 0.0) {}

  void clear() { std::fill(v_.begin(), v_.end(), 0.0); }
  [[gnu::always_inline]] void add(u32 r) { add_row<kFinite>(p_, v_.data(), shift_, r); }
  void store(double* out) const { std::copy(v_.begin(), v_.end(), out); }

 private:
  const Packed& p_;
  const double* shift_;
  std::vector<double> v_;
};

// The sums of one scored column held in local variables: the accumulator of the hot loops
// when a tree scores a single feature. G groups; store() writes the layout of add_to.
template <int G>
class OneColumnSums {
 public:
  OneColumnSums(const Packed& p, const double* shift)
      : packed_(p.values), flags_(p.flags), y0_(shift[0]), x0_(shift[1]) {}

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

// The cut positions of one column's scan: the prefix of pos[k] rows is stored when scored[k],
// the suffix from pos[k] is summed directly when direct[k] (see Grower::scan_sorted).
struct ScanPlan {
  const std::size_t* pos;
  const char* scored;
  const char* direct;
  std::size_t cuts;
};

#ifdef KELO_TREE_WIDE_SCAN
// The scan of Grower::scan_sorted over many scored columns with 512-bit vectors: the sums of
// eight scored columns per register, all of them held in registers (up to 24 columns, NB
// registers per sum), every group updated with weight 0 or 1 as add_to does. Each sum adds
// the same values in the same order as add_to, and the library is built without contracting
// multiplications and additions, so the sums are the same to the last bit.
template <int G, int NB, bool kFinite>
__attribute__((target("avx512f"))) void scan_wide(const Packed& p, const double* shift,
                                                  const u32* ord, std::size_t m,
                                                  const ScanPlan& plan, double* prefix,
                                                  double* total, double* suffix) {
  const std::size_t S = p.scored;
  const std::size_t stride = p.stride;
  const std::size_t gw = p.group_width();
  const std::size_t width = p.width();
  __mmask8 lanes[NB];
  __m512d sh[NB];
  for (int b = 0; b < NB; ++b) {
    const std::size_t left = S - 8 * static_cast<std::size_t>(b);
    lanes[b] = static_cast<__mmask8>(left >= 8 ? 0xFF : (1u << left) - 1);
    sh[b] = _mm512_maskz_loadu_pd(lanes[b], shift + 1 + 8 * b);
  }
  const double y0 = shift[0];
  double n[G], sy[G], syy[G], ybad[G];
  __m512d sx[G][NB], sxx[G][NB], sxy[G][NB], bad[G][NB];
  auto clear = [&]() __attribute__((target("avx512f"))) {
    for (int g = 0; g < G; ++g) {
      n[g] = sy[g] = syy[g] = ybad[g] = 0.0;
      for (int b = 0; b < NB; ++b) {
        sx[g][b] = sxx[g][b] = sxy[g][b] = bad[g][b] = _mm512_setzero_pd();
      }
    }
  };
  auto store = [&](double* out) __attribute__((target("avx512f"))) {
    for (int g = 0; g < G; ++g) {
      double* a = out + static_cast<std::size_t>(g) * gw;
      a[0] = n[g];
      a[1] = sy[g];
      a[2] = syy[g];
      a[3] = ybad[g];
      for (int b = 0; b < NB; ++b) {
        double* at = a + 4 + 8 * b;
        _mm512_mask_storeu_pd(at, lanes[b], sx[g][b]);
        _mm512_mask_storeu_pd(at + S, lanes[b], sxx[g][b]);
        _mm512_mask_storeu_pd(at + 2 * S, lanes[b], sxy[g][b]);
        _mm512_mask_storeu_pd(at + 3 * S, lanes[b], bad[g][b]);
      }
    }
  };
  auto add = [&](u32 r) __attribute__((target("avx512f"), always_inline)) {
    const double* row = p.values + static_cast<std::size_t>(r) * stride;
    const double y = row[0];
    const bool y_ok = kFinite || std::isfinite(y);
    const double ey = y_ok ? y - y0 : 0.0;
    double w[G];
    for (int g = 0; g < G; ++g) {
      w[g] = G == 1 ? 1.0 : ((p.flags[r] & (g == 0 ? kPrivileged : kUnprivileged)) ? 1.0 : 0.0);
      const double dy = w[g] * ey;
      n[g] += w[g];
      sy[g] += dy;
      syy[g] += dy * ey;
      if (!kFinite) ybad[g] += y_ok ? 0.0 : w[g];
    }
    for (int b = 0; b < NB; ++b) {
      const __m512d x = _mm512_maskz_loadu_pd(lanes[b], row + 1 + 8 * b);
      __m512d dx;
      __mmask8 ok = lanes[b];
      if (kFinite) {
        dx = _mm512_sub_pd(x, sh[b]);
      } else {
        // x - x is 0 exactly for finite x (NaN for NaN and infinities).
        ok = _mm512_mask_cmp_pd_mask(lanes[b], _mm512_sub_pd(x, x), _mm512_setzero_pd(),
                                     _CMP_EQ_OQ);
        dx = _mm512_maskz_sub_pd(ok, x, sh[b]);
      }
      for (int g = 0; g < G; ++g) {
        const __m512d wv = _mm512_set1_pd(w[g]);
        const __m512d dy = _mm512_set1_pd(w[g] * ey);
        const __m512d wdx = _mm512_mul_pd(wv, dx);
        sx[g][b] = _mm512_add_pd(sx[g][b], wdx);
        sxx[g][b] = _mm512_add_pd(sxx[g][b], _mm512_mul_pd(wdx, dx));
        sxy[g][b] = _mm512_add_pd(sxy[g][b], _mm512_mul_pd(dx, dy));
        if (!kFinite) {
          bad[g][b] = _mm512_mask_add_pd(bad[g][b], static_cast<__mmask8>(lanes[b] & ~ok),
                                         bad[g][b], wv);
        }
      }
    }
  };
  auto fetch = [&](u32 r) __attribute__((always_inline)) {
    const char* at = reinterpret_cast<const char*>(p.values + static_cast<std::size_t>(r) * stride);
    const std::size_t bytes = stride * sizeof(double);
    for (std::size_t q = 0; q < bytes; q += 64) _mm_prefetch(at + q, _MM_HINT_T0);
    _mm_prefetch(at + bytes - 1, _MM_HINT_T0);
    if (G > 1) _mm_prefetch(reinterpret_cast<const char*>(p.flags + r), _MM_HINT_T0);
  };

  clear();
  const std::size_t K = plan.cuts;
  std::size_t k = 0;
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < m; ++i) {
    if (i + kAhead < m) fetch(ord[i + kAhead]);
    for (; k < K && plan.pos[k] <= i; ++k) {
      if (plan.scored[k]) store(prefix + k * width);
    }
    add(ord[i]);
  }
  for (; k < K; ++k) {
    if (plan.scored[k]) store(prefix + k * width);
  }
  store(total);
  clear();
  std::size_t j = m;  // the sums hold rows [j, m)
  for (k = K; k-- > 0;) {
    if (!plan.direct[k]) continue;
    while (j > plan.pos[k]) add(ord[--j]);
    store(suffix + k * width);
  }
}

// Whether the processor runs scan_wide.
bool wide_scan() {
  static const bool ok = __builtin_cpu_supports("avx512f");
  return ok;
}

// scan_wide for the table's groups and number of scored columns; false when it does not apply.
bool scan_wide_for(const Packed& p, const double* shift, const u32* ord, std::size_t m,
                   const ScanPlan& plan, double* prefix, double* total, double* suffix) {
  if (!wide_scan() || p.scored < 2 || p.scored > 24) return false;
  const int nb = static_cast<int>((p.scored + 7) / 8);
  auto run = [&](auto g, auto b) {
    constexpr int kG = decltype(g)::value, kB = decltype(b)::value;
    if (p.finite) {
      scan_wide<kG, kB, true>(p, shift, ord, m, plan, prefix, total, suffix);
    } else {
      scan_wide<kG, kB, false>(p, shift, ord, m, plan, prefix, total, suffix);
    }
  };
  using I1 = std::integral_constant<int, 1>;
  using I2 = std::integral_constant<int, 2>;
  using I3 = std::integral_constant<int, 3>;
  if (p.groups == 1) {
    if (nb == 1) run(I1{}, I1{});
    if (nb == 2) run(I1{}, I2{});
    if (nb == 3) run(I1{}, I3{});
  } else {
    if (nb == 1) run(I2{}, I1{});
    if (nb == 2) run(I2{}, I2{});
    if (nb == 3) run(I2{}, I3{});
  }
  return true;
}
#else
bool scan_wide_for(const Packed&, const double*, const u32*, std::size_t, const ScanPlan&,
                   double*, double*, double*) {
  return false;
}
#endif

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

// The best split of one column, or of the node.
struct Best {
  double score = -std::numeric_limits<double>::infinity();
  int column = -1;
  double cut = 0;
  std::vector<std::int32_t> levels;

  void reset() {
    score = -std::numeric_limits<double>::infinity();
    column = -1;
    cut = 0;
    levels.clear();
  }
};

// Working space of one worker thread, reused from node to node.
struct Scratch {
  std::vector<double> prefix, suffix, total, rest, score, sums;
  std::vector<std::size_t> pos, counts, offset, fill;
  std::vector<char> scored, direct;
  std::vector<Changes> changes;
  std::vector<std::int32_t> slot;  // per level code: position among the node's levels, or -1
  std::vector<std::int32_t> levels;
  std::vector<SkewCounts> skew;
  std::vector<u32> rows;
  std::vector<u32> local;
};

class Grower {
 public:
  explicit Grower(const Spec& spec) : s_(spec), n_(spec.n_rows) { check(); }

  Tree run();
  void prepare_threads();
  void prepare_scores();
  double score_of(const u32* rows, std::size_t n) {
    std::vector<double> shift(stride_);
    double score = 0;
    score_sets({RowSet{rows, n}}, shift.data(), &score);
    return score;
  }

 private:
  void check() const;
  void prepare_rows();
  int groups() const { return s_.kind == Kind::kCorrelation ? 2 : 1; }
  int n_scored() const { return static_cast<int>(s_.scored.size()); }
  int n_vars() const { return 1 + n_scored(); }
  const double* packed(u32 r) const { return packed_.row(r); }

  // Runs task(i, scratch) for i in [0, n_tasks), on the worker threads when `work` (rows times
  // columns, roughly) makes it worth it.
  template <class Task>
  void for_each(std::size_t n_tasks, std::size_t work, const Task& task);
  void ensure_scratch(std::size_t n);

  // One pass over ord[0, m) in value order: the sums of every scored cut's prefix
  // (pos[k] rows) go to prefix[k * width], the sums of all m rows to total. The suffixes
  // marked `direct` (small ones, whose sums as total minus prefix would lose digits) are summed
  // by a short pass from the end into suffix[k * width].
  template <class Acc>
  void scan_sorted(Acc& acc, const u32* ord, std::size_t m, const Scratch& ws, double* prefix,
                   double* total, double* suffix, std::size_t width) const {
    const std::vector<std::size_t>& pos = ws.pos;
    const std::size_t K = pos.size();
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
      const double v = s_.kind == Kind::kProxy ? std::fabs(r(0)) : std::fabs(r(0) - r(1));
      if (!any || v > best) best = v;
      any = true;
    }
    return any ? best : 0.0;
  }

  // The node's view of the packed values (its own compact copy when that pays), which
  // variables are constant over it, and its shift, kept from when it was scored.
  void prepare_node(std::int32_t id);
  struct RowSet {
    const u32* rows;
    std::size_t n;
  };
  // Scores of sets of rows (scores[i]); the shift of set i goes to shifts[i * stride_]. The
  // shift of a set is the reference subtracted from its values: their mean rounded to an
  // integer, which centres the sums and keeps integer data exact.
  void score_sets(const std::vector<RowSet>& sets, double* shifts, double* scores);
  // Values of variable k (0: y, 1 + j: scored column j), by row id.
  const double* variable(int k) const {
    return k == 0 ? s_.y : s_.columns[s_.scored[k - 1]].values;
  }
  // Row chunks of the parallel loops over rows.
  static constexpr std::size_t kChunk = std::size_t{1} << 16;
  static std::size_t chunks(std::size_t n) { return (n + kChunk - 1) / kChunk; }

  void search(std::int32_t id, Best& best);
  void search_continuous(const Node& node, int c, Scratch& ws, Best& out) const;
  void search_categorical(const Node& node, int c, Scratch& ws, Best& out) const;
  bool split(std::int32_t id, const Best& best, std::vector<std::int32_t>& stack);

  const Spec& s_;
  std::size_t n_;
  std::size_t stride_ = 1;
  std::unique_ptr<double[]> packed_values_;  // proxy/correlation: per row y, then scored values
  std::size_t packed_size_ = 0;
  Packed packed_;
  std::vector<int> scored_pos_;            // column -> position among the scored, or -1
  std::vector<int> searched_;              // columns a split may use, in column order
  std::vector<u32> order_row_;             // node rows by row id
  std::vector<std::vector<u32>> order_;    // continuous column -> node rows by value
  std::vector<std::int32_t> label_;        // per row: child index during a split
  std::int32_t max_levels_ = 0;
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
  // The node being searched: shift, and per group and variable whether it is constant.
  std::vector<double> shift_;
  std::vector<char> constant_;
  std::vector<Best> column_best_;          // per column, of the node being searched
  unsigned threads_ = 1;
  std::unique_ptr<Workers> workers_;
  std::vector<Scratch> scratch_;           // per worker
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

void Grower::prepare_threads() {
  const std::size_t F = s_.columns.size();
  searched_.clear();
  for (std::size_t c = 0; c < F; ++c) {
    const Column& col = s_.columns[c];
    if (col.role != Role::kSkip) searched_.push_back(static_cast<int>(c));
    if (col.role == Role::kCategorical) max_levels_ = std::max(max_levels_, col.n_levels);
  }
  threads_ = s_.threads > 0 ? s_.threads : default_threads();
  ensure_scratch(1);
}

void Grower::prepare_scores() {
  const std::size_t F = s_.columns.size();
  scored_pos_.assign(F, -1);
  for (int k = 0; k < n_scored(); ++k) scored_pos_[s_.scored[k]] = k;
  if (s_.kind != Kind::kSkew) {
    stride_ = 1 + s_.scored.size();
    packed_size_ = n_ * stride_;
    packed_values_.reset(new double[packed_size_]);
    std::vector<char> finite(chunks(n_), 1);
    for_each(finite.size(), packed_size_, [&](std::size_t t, Scratch&) {
      const std::size_t r1 = std::min(n_, (t + 1) * kChunk);
      bool ok = true;
      for (std::size_t r = t * kChunk; r < r1; ++r) {
        double* v = &packed_values_[r * stride_];
        for (std::size_t k = 0; k < stride_; ++k) {
          v[k] = variable(static_cast<int>(k))[r];
          ok = ok && std::isfinite(v[k]);
        }
      }
      finite[t] = ok;
    });
    packed_.finite = std::all_of(finite.begin(), finite.end(), [](char f) { return f != 0; });
  }
  packed_.values = packed_values_.get();
  packed_.stride = stride_;
  packed_.flags = s_.flags;
  packed_.groups = groups();
  packed_.scored = s_.scored.size();
  view_ = packed_;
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
  std::vector<char> bad_codes(F, 0);
  for_each(searched_.size(), n_ * searched_.size(), [&](std::size_t t, Scratch&) {
    const std::size_t c = static_cast<std::size_t>(searched_[t]);
    const Column& col = s_.columns[c];
    if (col.role == Role::kContinuous) {
      auto& ord = order_[c];
      ord.reserve(order_row_.size());
      for (std::size_t i = 0; i < n_; ++i) {
        if (in_root(col.sorted[i])) ord.push_back(col.sorted[i]);
      }
    } else {
      for (std::size_t r = 0; r < n_; ++r) {
        if (col.codes[r] < 0 || col.codes[r] >= col.n_levels) {
          bad_codes[c] = 1;
          break;
        }
      }
    }
  });
  for (std::size_t c = 0; c < F; ++c) {
    if (bad_codes[c]) {
      throw std::invalid_argument("tree: level code out of range in column " + std::to_string(c));
    }
  }
  label_.assign(n_, -1);
  column_best_.resize(F);
}

void Grower::ensure_scratch(std::size_t n) {
  const std::size_t had = scratch_.size();
  if (had >= n) return;
  scratch_.resize(n);
  for (std::size_t w = had; w < n; ++w) {
    scratch_[w].slot.assign(static_cast<std::size_t>(max_levels_), -1);
  }
}

template <class Task>
void Grower::for_each(std::size_t n_tasks, std::size_t work, const Task& task) {
  if (threads_ <= 1 || n_tasks <= 1 || work < kParallelWork) {
    for (std::size_t i = 0; i < n_tasks; ++i) task(i, scratch_[0]);
    return;
  }
  if (!workers_) {
    workers_ = std::make_unique<Workers>(threads_);
    ensure_scratch(workers_->size());
  }
  workers_->run(n_tasks, [&](std::size_t i, unsigned w) { task(i, scratch_[w]); });
}

void Grower::prepare_node(std::int32_t id) {
  const Node& node = tree_.nodes[id];
  const u32* rows = &order_row_[node.begin];
  const std::size_t n = node.count();
  const double* kept = &node_shift_[static_cast<std::size_t>(id) * stride_];
  std::copy(kept, kept + stride_, shift_.begin());
  compact_ = n < n_ && packed_size_ * sizeof(double) >= s_.compact_from_bytes;
  view_ = packed_;
  if (compact_) {
    if (node_capacity_ < n) {
      node_values_.reset();
      node_values_.reset(new double[n * stride_]);
      node_capacity_ = n;
    }
    if (s_.flags) node_flags_.resize(n);
    local_.resize(n_);
    for_each(chunks(n), n * stride_, [&](std::size_t t, Scratch&) {
      const std::size_t i1 = std::min(n, (t + 1) * kChunk);
      for (std::size_t i = t * kChunk; i < i1; ++i) {
        const u32 r = rows[i];
        const double* from = packed(r);
        double* to = &node_values_[i * stride_];
        for (std::size_t k = 0; k < stride_; ++k) to[k] = from[k];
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
  const std::size_t cells = static_cast<std::size_t>(groups() * vars);
  struct Part {
    std::vector<double> first;
    std::vector<char> seen, varies;
  };
  std::vector<Part> parts(chunks(n));
  for_each(parts.size(), n * stride_, [&](std::size_t t, Scratch&) {
    Part& part = parts[t];
    part.first.assign(cells, 0.0);
    part.seen.assign(cells, 0);
    part.varies.assign(cells, 0);
    std::size_t left = cells;  // cells not yet seen to vary
    const std::size_t i1 = std::min(n, (t + 1) * kChunk);
    for (std::size_t i = t * kChunk; i < i1 && left > 0; ++i) {
      const u32 r = compact_ ? static_cast<u32>(i) : rows[i];
      const double* v = view_.row(r);
      for (int g = 0; g < groups(); ++g) {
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

void Grower::score_sets(const std::vector<RowSet>& sets, double* shifts, double* scores) {
  std::size_t rows = 0;
  for (const RowSet& set : sets) rows += set.n;
  if (s_.kind == Kind::kSkew) {
    for_each(sets.size(), rows, [&](std::size_t i, Scratch&) {
      SkewCounts c;
      for (std::size_t j = 0; j < sets[i].n; ++j) c.add(s_.flags[sets[i].rows[j]]);
      scores[i] = c.skew();
    });
    return;
  }
  // Variable by variable, each read from its own column: first the shifts, then the sums
  // (as add_to sums them) and value ranges of every group.
  const int vars = n_vars();
  const int G = groups();
  const std::size_t gw = packed_.group_width();
  const std::size_t S = s_.scored.size();
  const std::size_t tasks = sets.size() * static_cast<std::size_t>(vars);
  std::vector<double> sums(sets.size() * packed_.width(), 0.0);
  std::vector<Range> ranges(sets.size() * static_cast<std::size_t>(G * vars));
  for_each(tasks, rows * stride_, [&](std::size_t t, Scratch&) {
    const RowSet& set = sets[t / vars];
    const int k = static_cast<int>(t % vars);
    const double* x = variable(k);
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
  for_each(tasks, rows * stride_, [&](std::size_t t, Scratch&) {
    const std::size_t i = t / vars;
    const RowSet& set = sets[i];
    const int k = static_cast<int>(t % vars);
    const double* shift = shifts + i * stride_;
    const double* x = variable(k);
    double a[2][4] = {};
    Range* range = &ranges[i * static_cast<std::size_t>(G * vars)];
    for (std::size_t j = 0; j < set.n; ++j) {
      const u32 r = set.rows[j];
      const double y = s_.y[r];
      const bool y_ok = std::isfinite(y);
      const double ey = y_ok ? y - shift[0] : 0.0;
      const double v = x[r];
      const bool ok = std::isfinite(v);
      const double dx = ok ? v - shift[k] : 0.0;
      for (int g = 0; g < G; ++g) {
        const bool in = packed_.member(r, g);
        range[g * vars + k].see(v, in);
        const double w = in ? 1.0 : 0.0;
        const double dy = w * ey;
        if (k == 0) {
          a[g][0] += w;
          a[g][1] += dy;
          a[g][2] += dy * ey;
          a[g][3] += y_ok ? 0.0 : w;
        } else {
          const double wdx = w * dx;
          a[g][0] += wdx;
          a[g][1] += wdx * dx;
          a[g][2] += dx * dy;
          a[g][3] += ok ? 0.0 : w;
        }
      }
    }
    for (int g = 0; g < G; ++g) {
      double* out = &sums[i * packed_.width() + static_cast<std::size_t>(g) * gw];
      if (k == 0) {
        std::copy(a[g], a[g] + 4, out);
      } else {
        for (std::size_t q = 0; q < 4; ++q) out[4 + q * S + static_cast<std::size_t>(k - 1)] = a[g][q];
      }
    }
  });
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const Range* range = &ranges[i * static_cast<std::size_t>(G * vars)];
    auto varies = [&](int g, int k) { return range[g * vars + k].varies(); };
    scores[i] = sums_score(&sums[i * packed_.width()], varies, -1);
  }
}

void Grower::find_changes(const u32* ord, std::size_t m, bool from_end,
                          std::vector<Changes>& changes) const {
  const int vars = n_vars();
  changes.assign(static_cast<std::size_t>(groups() * vars), Changes{});
  for (int g = 0; g < groups(); ++g) {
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
          const double v = view_.row(ord[i])[k];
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

void Grower::search(std::int32_t id, Best& best) {
  if (s_.kind != Kind::kSkew) prepare_node(id);
  const Node& node = tree_.nodes[id];
  for_each(searched_.size(), node.count() * searched_.size(), [&](std::size_t t, Scratch& ws) {
    const int c = searched_[t];
    Best& out = column_best_[c];
    out.reset();
    if (s_.columns[c].role == Role::kCategorical) {
      search_categorical(node, c, ws, out);
    } else {
      search_continuous(node, c, ws, out);
    }
  });
  // The best score wins by strict greater-than: the first of equal candidates, by column and
  // then by cut value, as when the candidates are met one by one.
  for (int c : searched_) {
    const Best& b = column_best_[c];
    if (b.column >= 0 && b.score > best.score) {
      best.score = b.score;
      best.column = b.column;
      best.cut = b.cut;
      best.levels = b.levels;
    }
  }
}

void Grower::search_continuous(const Node& node, int c, Scratch& ws, Best& out) const {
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
  std::vector<std::size_t>& pos = ws.pos;
  pos.assign(K, 0);
  for (std::size_t k = 0; k < K; ++k) {
    if (!std::isnan(cuts[k])) {
      pos[k] = static_cast<std::size_t>(
          std::upper_bound(ord, ord + m, cuts[k], [&](double v, u32 r) { return v < vals[r]; }) -
          ord);
    }
  }
  auto larger = [](double a, double b) { return b > a ? b : a; };
  std::vector<double>& score = ws.score;
  score.assign(K, 0.0);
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
    std::vector<char>& scored = ws.scored;
    scored.assign(K, 0);
    bool any = false;
    for (std::size_t k = 0; k < K; ++k) {
      scored[k] = !std::isnan(cuts[k]) && pos[k] >= 2 && m - pos[k] >= 2;
      any = any || scored[k];
    }
    if (!any) return;  // every candidate scores 0.0
    const std::size_t width = packed_.width();
    // The rows as the node's view numbers them.
    const u32* rows = ord;
    if (compact_) {
      ws.local.resize(m);
      for (std::size_t i = 0; i < m; ++i) ws.local[i] = local_[ord[i]];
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
    if (n_scored() == 1 && groups() == 1) {
      OneColumnSums<1> acc(view_, shift_.data());
      scan_sorted(acc, rows, m, ws, prefix, total, suffix, width);
    } else if (n_scored() == 1) {
      OneColumnSums<2> acc(view_, shift_.data());
      scan_sorted(acc, rows, m, ws, prefix, total, suffix, width);
    } else if (!s_.wide_vectors ||
               !scan_wide_for(view_, shift_.data(), rows, m,
                              ScanPlan{pos.data(), scored.data(), ws.direct.data(), K},
                              prefix, total, suffix)) {
      if (view_.finite) {
        ManySums<true> acc(view_, shift_.data());
        scan_sorted(acc, rows, m, ws, prefix, total, suffix, width);
      } else {
        ManySums<false> acc(view_, shift_.data());
        scan_sorted(acc, rows, m, ws, prefix, total, suffix, width);
      }
    }
    find_changes(rows, m, true, ws.changes);
    const std::vector<Changes>& changes = ws.changes;
    const int vars = n_vars();
    double* rest = ws.rest.data();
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
  for (std::size_t k = 0; k < K; ++k) {
    if (score[k] > out.score) {
      out.score = score[k];
      out.column = c;
      out.cut = cuts[k];
    }
  }
}

void Grower::search_categorical(const Node& node, int c, Scratch& ws, Best& out) const {
  const Column& col = s_.columns[c];
  const u32* rows = &order_row_[node.begin];
  const std::size_t n = node.count();
  std::vector<std::int32_t>& levels = ws.levels;  // codes in order of first appearance
  std::vector<std::size_t>& counts = ws.counts;
  std::vector<SkewCounts>& skew = ws.skew;
  std::int32_t* slot = ws.slot.data();
  levels.clear();
  counts.clear();
  skew.clear();
  const bool is_skew = s_.kind == Kind::kSkew;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t code = col.codes[rows[i]];
    std::int32_t& at = slot[code];
    if (at < 0) {
      at = static_cast<std::int32_t>(levels.size());
      levels.push_back(code);
      counts.push_back(0);
      if (is_skew) skew.emplace_back();
    }
    ++counts[at];
    if (is_skew && code != col.missing_code) skew[at].add(s_.flags[rows[i]]);
  }
  const std::size_t L = levels.size();
  double split_score = 0.0;
  if (L > 1 && is_skew) {
    for (const SkewCounts& sc : skew) {
      const double v = sc.skew();
      split_score = split_score > v ? split_score : v;
    }
  } else if (L > 1) {
    // The rows as the node's view numbers them.
    auto row_at = [&](std::size_t i) { return compact_ ? static_cast<u32>(i) : rows[i]; };
    // Each level's rows in row order (stable counting sort).
    std::vector<std::size_t>& offset = ws.offset;
    offset.assign(L + 1, 0);
    for (std::size_t l = 0; l < L; ++l) offset[l + 1] = offset[l] + counts[l];
    ws.fill.assign(offset.begin(), offset.end() - 1);
    ws.rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) ws.rows[ws.fill[slot[col.codes[rows[i]]]]++] = row_at(i);
    const int skip = s_.levels_skip_split_column ? scored_pos_[c] : -1;
    const std::size_t width = packed_.width();
    const int vars = n_vars();
    // Every level's sums, each summed in row order: in one pass over the node's rows when they
    // fit the budget, otherwise level by level.
    const std::size_t batch = std::max<std::size_t>(1, kLevelSumsBudget / width);
    auto sum_levels = [&](auto finite) {
      constexpr bool kFinite = decltype(finite)::value;
      for (std::size_t l0 = 0; l0 < L; l0 += batch) {
        const std::size_t l1 = std::min(L, l0 + batch);
        ws.sums.assign((l1 - l0) * width, 0.0);
        double* sums = ws.sums.data();
        if (l0 == 0 && l1 == L) {
          for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t code = col.codes[rows[i]];
            if (code == col.missing_code) continue;
            add_row<kFinite>(view_, sums + static_cast<std::size_t>(slot[code]) * width,
                             shift_.data(), row_at(i));
          }
        } else {
          for (std::size_t l = l0; l < l1; ++l) {
            if (levels[l] == col.missing_code) continue;
            double* a = sums + (l - l0) * width;
            for (std::size_t i = offset[l]; i < offset[l + 1]; ++i) {
              add_row<kFinite>(view_, a, shift_.data(), ws.rows[i]);
            }
          }
        }
        for (std::size_t l = l0; l < l1; ++l) {
          if (levels[l] == col.missing_code) continue;  // equals no row: scores 0.0
          find_changes(&ws.rows[offset[l]], counts[l], false, ws.changes);
          auto varies = [&](int g, int v) {
            return ws.changes[g * vars + v].first_later != kNever;
          };
          const double v = sums_score(sums + (l - l0) * width, varies, skip);
          split_score = split_score > v ? split_score : v;
        }
      }
    };
    if (packed_.finite) {
      sum_levels(std::true_type{});
    } else {
      sum_levels(std::false_type{});
    }
  }
  for (std::int32_t code : levels) slot[code] = -1;
  if (L > 1) {
    out.score = split_score;
    out.column = c;
    out.levels = levels;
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
  std::int32_t* slot = scratch_[0].slot.data();
  if (!continuous) {
    for (std::size_t l = 0; l < K; ++l) slot[best.levels[l]] = static_cast<std::int32_t>(l);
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
      lab = code == col.missing_code ? -1 : slot[code];
    }
    label_[r] = lab;
    ++count[lab < 0 ? K : static_cast<std::size_t>(lab)];
  }
  if (!continuous) {
    for (std::int32_t code : best.levels) slot[code] = -1;
  }
  for (std::size_t l = 0; l < K; ++l) {
    if (count[l] == n) return false;
  }
  // Stable partition of every row list of the node: children in order, then the rest.
  std::vector<std::size_t> offset(K + 2, 0);
  for (std::size_t l = 0; l <= K; ++l) offset[l + 1] = offset[l] + count[l];
  std::vector<u32*> lists = {&order_row_[node.begin]};
  for (std::size_t c = 0; c < s_.columns.size(); ++c) {
    if (s_.columns[c].role == Role::kContinuous) lists.push_back(&order_[c][node.begin]);
  }
  for_each(lists.size(), n * lists.size(), [&](std::size_t t, Scratch& ws) {
    u32* list = lists[t];
    ws.rows.resize(n);
    std::vector<std::size_t> fill(offset.begin(), offset.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t lab = label_[list[i]];
      ws.rows[fill[lab < 0 ? K : static_cast<std::size_t>(lab)]++] = list[i];
    }
    std::copy(ws.rows.begin(), ws.rows.begin() + static_cast<std::ptrdiff_t>(n), list);
  });
  std::vector<double> scores(K);
  std::vector<RowSet> sets(K);
  for (std::size_t l = 0; l < K; ++l) sets[l] = {&order_row_[node.begin + offset[l]], count[l]};
  const std::size_t shifts_at = node_shift_.size();
  node_shift_.resize(shifts_at + K * stride_);
  score_sets(sets, &node_shift_[shifts_at], scores.data());
  const std::int32_t first = static_cast<std::int32_t>(tree_.nodes.size());
  for (std::size_t l = 0; l < K; ++l) {
    Node ch;
    ch.parent = id;
    ch.depth = node.depth + 1;
    ch.begin = node.begin + offset[l];
    ch.end = node.begin + offset[l + 1];
    ch.symbol = continuous ? (l == 0 ? Symbol::kLessEqual : Symbol::kGreater) : Symbol::kEqual;
    ch.item = static_cast<std::int32_t>(l);
    ch.score = scores[l];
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
  prepare_threads();
  prepare_scores();
  prepare_rows();
  tree_ = Tree{};
  Node root;
  root.depth = s_.root_depth;
  root.begin = 0;
  root.end = order_row_.size();
  node_shift_.assign(stride_, 0.0);
  score_sets({RowSet{order_row_.data(), root.count()}}, node_shift_.data(), &root.score);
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
    search(id, best);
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
  g.prepare_threads();
  g.prepare_scores();
  return g.score_of(rows, n);
}

}  // namespace kelo::core::tree
