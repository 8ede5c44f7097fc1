// The packed row values and the sums the correlation criterion scans, shared by the criterion
// (tree_criterion_correlation.cpp) and the wide-vector scan (tree_wide_scan.cpp).
//
// Each table row becomes one packed row: y, then the scored columns. A set of rows is summed
// per group (the proxy tree has one group, every row; the correlation tree two, privileged and
// unprivileged rows, told by the row flags) over values shifted by a per-node reference, so
// the sums of two complementary sides add up to the node's.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelo/tree_stats.hpp"

namespace kelo::core::tree {

using u32 = std::uint32_t;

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

// Adds the values v of one row (y, then the scored columns; flags f) to the sums `a` of each
// group it belongs to (all groups' sums, one after the other). Adding a non-member with weight
// 0 or skipping it gives the same sums.
template <bool kFinite>
[[gnu::always_inline]] inline void add_values(const Packed& p, double* a, const double* shift,
                                              const double* v, std::uint8_t f) {
  const std::size_t S = p.scored;
  if (p.groups == 1) {
    add_to<kFinite>(a, S, v, shift, 1.0);
  } else if (S <= 2) {  // branch-free: membership is random
    add_to<kFinite>(a, S, v, shift, (f & kPrivileged) ? 1.0 : 0.0);
    add_to<kFinite>(a + p.group_width(), S, v, shift, (f & kUnprivileged) ? 1.0 : 0.0);
  } else {
    // Many columns: skipping the other group is worth a mispredicted branch.
    if (f & kPrivileged) add_to<kFinite>(a, S, v, shift, 1.0);
    if (f & kUnprivileged) add_to<kFinite>(a + p.group_width(), S, v, shift, 1.0);
  }
}

// Adds packed row r to the sums `a` (see add_values).
template <bool kFinite>
[[gnu::always_inline]] inline void add_row(const Packed& p, double* a, const double* shift,
                                           u32 r) {
  add_values<kFinite>(p, a, shift, p.row(r), p.groups == 1 ? std::uint8_t{0} : p.flags[r]);
}

// Pearson's r of scored column k from the sums of one group (`a`, laid out as above), with
// the guarded rules.
inline double r_from_sums(const double* a, std::size_t scored, std::size_t k, bool y_varies,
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


// scan_wide (tree_wide_scan.cpp) for the table's groups and number of scored columns, on
// processors with 512-bit vectors: the prefix sums of the scored cuts of plan, the total of
// ord[0, m) and the direct suffixes, as the scalar scan gives them to the last bit. False (and
// nothing written) when it does not apply.
bool scan_wide_for(const Packed& p, const double* shift, const u32* ord, std::size_t m,
                   const ScanPlan& plan, double* prefix, double* total, double* suffix);

}  // namespace kelo::core::tree
