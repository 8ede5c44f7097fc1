#include "kelo/correlation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelo::core {
namespace {

constexpr std::size_t kBlock = 256;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Running means and centred co-moments. Each block of rows is summed while it sits in the
// cache (its mean first, then its centred sums) and merged into the totals with the
// pairwise update of Chan, Golub and LeVeque, so memory is streamed once. All values are
// first shifted by the mean of the first block: block means then carry the spread of the
// data rather than its offset, and a column such as 1e9 + small noise keeps its digits.
struct Moments {
  bool shifted = false;
  double kx = 0, ky = 0;
  double n = 0, mean_x = 0, mean_y = 0, mxx = 0, myy = 0, mxy = 0;

  static double sum4(const double* s) { return (s[0] + s[1]) + (s[2] + s[3]); }

  void add_block(const double* x, const double* y, std::size_t m) {
    const double bm = static_cast<double>(m);
    if (!shifted) {
      double sx[4] = {0, 0, 0, 0}, sy[4] = {0, 0, 0, 0};
      for (std::size_t i = 0; i < m; ++i) {
        sx[i & 3] += x[i];
        sy[i & 3] += y[i];
      }
      kx = sum4(sx) / bm;
      ky = sum4(sy) / bm;
      shifted = true;
    }
    const std::size_t m4 = m & ~std::size_t{3};
    double sx[4] = {0, 0, 0, 0}, sy[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i < m4; i += 4) {
      for (int k = 0; k < 4; ++k) {
        sx[k] += x[i + k] - kx;
        sy[k] += y[i + k] - ky;
      }
    }
    for (; i < m; ++i) {
      sx[0] += x[i] - kx;
      sy[0] += y[i] - ky;
    }
    const double bx = sum4(sx) / bm;
    const double by = sum4(sy) / bm;

    double cxx[4] = {0, 0, 0, 0}, cyy[4] = {0, 0, 0, 0}, cxy[4] = {0, 0, 0, 0};
    i = 0;
    for (; i < m4; i += 4) {
      for (int k = 0; k < 4; ++k) {
        const double dx = (x[i + k] - kx) - bx, dy = (y[i + k] - ky) - by;
        cxx[k] += dx * dx;
        cyy[k] += dy * dy;
        cxy[k] += dx * dy;
      }
    }
    for (; i < m; ++i) {
      const double dx = (x[i] - kx) - bx, dy = (y[i] - ky) - by;
      cxx[0] += dx * dx;
      cyy[0] += dy * dy;
      cxy[0] += dx * dy;
    }
    const double bxx = sum4(cxx), byy = sum4(cyy), bxy = sum4(cxy);

    if (n == 0) {
      n = bm, mean_x = bx, mean_y = by, mxx = bxx, myy = byy, mxy = bxy;
      return;
    }
    const double total = n + bm;
    const double dx = bx - mean_x, dy = by - mean_y;
    const double w = n * bm / total;
    mean_x += dx * bm / total;
    mean_y += dy * bm / total;
    mxx += bxx + dx * dx * w;
    myy += byy + dy * dy * w;
    mxy += bxy + dx * dy * w;
    n = total;
  }

  // Left to IEEE arithmetic as in numpy: a NaN or an infinity in the data gives NaN, a zero
  // variance gives 0/0 = NaN.
  double coefficient() const {
    if (n < 2) return kNaN;
    const double r = mxy / std::sqrt(mxx) / std::sqrt(myy);
    return std::clamp(r, -1.0, 1.0);
  }
};

}  // namespace

bool has_two_distinct(const double* x, std::size_t n) {
  if (n < 2) return false;
  const double first = x[0];
  if (std::isnan(first)) {
    for (std::size_t i = 1; i < n; ++i)
      if (!std::isnan(x[i])) return true;
    return false;
  }
  for (std::size_t i = 1; i < n; ++i)
    if (x[i] != first) return true;  // a NaN differs from any number
  return false;
}

bool has_two_distinct_masked(const double* x, const std::uint8_t* mask, std::size_t n) {
  std::size_t i = 0;
  while (i < n && !mask[i]) ++i;
  if (i == n) return false;
  const double first = x[i];
  const bool first_nan = std::isnan(first);
  for (++i; i < n; ++i) {
    if (!mask[i]) continue;
    if (first_nan ? !std::isnan(x[i]) : x[i] != first) return true;
  }
  return false;
}

double pearson(const double* x, const double* y, std::size_t n) {
  Moments m;
  for (std::size_t start = 0; start < n; start += kBlock) {
    m.add_block(x + start, y + start, std::min(kBlock, n - start));
  }
  return m.coefficient();
}

double pearson_masked(const double* x, const double* y, const std::uint8_t* mask,
                      std::size_t n) {
  Moments m;
  double bx[kBlock], by[kBlock];
  std::size_t fill = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!mask[i]) continue;
    bx[fill] = x[i];
    by[fill] = y[i];
    if (++fill == kBlock) {
      m.add_block(bx, by, fill);
      fill = 0;
    }
  }
  if (fill) m.add_block(bx, by, fill);
  return m.coefficient();
}

double safe_correlation(const double* x, const double* y, std::size_t n) {
  if (!has_two_distinct(x, n) || !has_two_distinct(y, n)) return 0.0;
  const double r = pearson(x, y, n);
  return std::isnan(r) ? 0.0 : r;
}

double safe_correlation_masked(const double* x, const double* y, const std::uint8_t* mask,
                               std::size_t n) {
  if (!has_two_distinct_masked(x, mask, n) || !has_two_distinct_masked(y, mask, n)) return 0.0;
  const double r = pearson_masked(x, y, mask, n);
  return std::isnan(r) ? 0.0 : r;
}

}  // namespace kelo::core
