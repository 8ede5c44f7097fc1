#include "kelo/segment_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelo::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kPairwiseBlock = 128;  // numpy's PW_BLOCKSIZE
// numpy's reductions hand their inner loop at most one buffer of values (8192) at a time;
// each chunk is summed pairwise and added to the running total.
constexpr std::size_t kReduceChunk = 8192;

// numpy's pairwise_sum for doubles, step for step.
double pairwise(const double* a, std::size_t n, std::size_t stride) {
  if (n < 8) {
    double res = 0.;
    for (std::size_t i = 0; i < n; ++i) res += a[i * stride];
    return res;
  }
  if (n <= kPairwiseBlock) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j * stride];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[(i + j) * stride];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i * stride];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise(a, n2, stride) + pairwise(a + n2 * stride, n - n2, stride);
}

// numpy.cov's scale: products are multiplied by 1 / (n - 1), and by 1 / 0.0 when n < 2.
double cov_scale(std::size_t n) {
  const double fact = n >= 2 ? static_cast<double>(n - 1) : 0.0;
  return 1.0 / fact;
}

double coefficient(double sxy, double sxx, double syy, double scale) {
  const double r = (sxy * scale) / std::sqrt(sxx * scale) / std::sqrt(syy * scale);
  return std::isnan(r) ? r : std::clamp(r, -1.0, 1.0);
}

}  // namespace

double numpy_sum(const double* a, std::size_t n, std::size_t stride) {
  double res = 0.0;
  for (std::size_t start = 0; start < n; start += kReduceChunk) {
    res += pairwise(a + start * stride, std::min(kReduceChunk, n - start), stride);
  }
  return res;
}

double numpy_mean(const double* a, std::size_t n, std::size_t stride) {
  if (n == 0) return kNaN;
  return numpy_sum(a, n, stride) / static_cast<double>(n);
}

double numpy_corrcoef(const double* x, const double* y, std::size_t n) {
  const double mx = numpy_mean(x, n), my = numpy_mean(y, n);
  double sxx = 0, syy = 0, sxy = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double dx = x[k] - mx, dy = y[k] - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dy * dx;
  }
  return coefficient(sxy, sxx, syy, cov_scale(n));
}

void gather_block(const Table& table, const std::int64_t* rows, std::size_t m, double* out) {
  const std::size_t cols = table.cols;
  for (std::size_t k = 0; k < m; ++k) {
    const double* row = table.data + static_cast<std::size_t>(rows[k]) * cols;
    double* dst = out + k;
    for (std::size_t c = 0; c < cols; ++c) dst[c * m] = row[c];
  }
}

void block_means(const double* block, std::size_t cols, std::size_t m, double* out) {
  for (std::size_t c = 0; c < cols; ++c) out[c] = numpy_mean(block + c * m, m);
}

void block_corrcoefs(const double* block, std::size_t cols, std::size_t m, const double* y,
                     double* out, std::vector<double>& scratch) {
  if (cols == 0) return;
  scratch.resize(m + cols);
  double* dy = scratch.data();
  double* means = dy + m;
  const double my = numpy_mean(y, m);
  double syy = 0;
  for (std::size_t k = 0; k < m; ++k) {
    dy[k] = y[k] - my;
    syy += dy[k] * dy[k];
  }
  block_means(block, cols, m, means);
  const double scale = cov_scale(m);

  // Four columns at a time: each column's sums still run in row order, but the four
  // independent chains keep the processor busy.
  std::size_t c = 0;
  for (; c + 4 <= cols; c += 4) {
    const double* x0 = block + c * m;
    const double* x1 = x0 + m;
    const double* x2 = x1 + m;
    const double* x3 = x2 + m;
    const double m0 = means[c], m1 = means[c + 1], m2 = means[c + 2], m3 = means[c + 3];
    double xx0 = 0, xx1 = 0, xx2 = 0, xx3 = 0, xy0 = 0, xy1 = 0, xy2 = 0, xy3 = 0;
    for (std::size_t k = 0; k < m; ++k) {
      const double d = dy[k];
      const double d0 = x0[k] - m0, d1 = x1[k] - m1, d2 = x2[k] - m2, d3 = x3[k] - m3;
      xx0 += d0 * d0;
      xx1 += d1 * d1;
      xx2 += d2 * d2;
      xx3 += d3 * d3;
      xy0 += d * d0;
      xy1 += d * d1;
      xy2 += d * d2;
      xy3 += d * d3;
    }
    out[c] = coefficient(xy0, xx0, syy, scale);
    out[c + 1] = coefficient(xy1, xx1, syy, scale);
    out[c + 2] = coefficient(xy2, xx2, syy, scale);
    out[c + 3] = coefficient(xy3, xx3, syy, scale);
  }
  for (; c < cols; ++c) {
    const double* x = block + c * m;
    const double mx = means[c];
    double sxx = 0, sxy = 0;
    for (std::size_t k = 0; k < m; ++k) {
      const double d = x[k] - mx;
      sxx += d * d;
      sxy += dy[k] * d;
    }
    out[c] = coefficient(sxy, sxx, syy, scale);
  }
}

GroupVolumes group_volumes(const std::uint8_t* outcome, const std::uint8_t* group,
                           const std::int64_t* rows, std::size_t m) {
  GroupVolumes v;
  for (std::size_t k = 0; k < m; ++k) {
    const auto r = static_cast<std::size_t>(rows[k]);
    const std::uint8_t o = outcome[r], g = group[r];
    v.priv_pos += (o & 1) && (g & 1);
    v.priv_neg += (o & 2) && (g & 1);
    v.unpriv_pos += (o & 1) && (g & 2);
    v.unpriv_neg += (o & 2) && (g & 2);
  }
  return v;
}

}  // namespace kelo::core
