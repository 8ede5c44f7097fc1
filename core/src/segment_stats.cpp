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


void block_means(const double* block, std::size_t cols, std::size_t m, double* out) {
  for (std::size_t c = 0; c < cols; ++c) out[c] = numpy_mean(block + c * m, m);
}

namespace {

// Coefficients of columns [c0, c1) against the centred label dy (sum of squares syy), the
// columns' means given. Four columns at a time: each column's sums still run in row order,
// but the four independent chains keep the processor busy.
void corrcoef_columns(const double* block, std::size_t c0, std::size_t c1, std::size_t m,
                      const double* dy, double syy, const double* means, double* out) {
  const double scale = cov_scale(m);
  std::size_t c = c0;
  for (; c + 4 <= c1; c += 4) {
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
  for (; c < c1; ++c) {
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

// The label centred on its numpy mean, and its sum of squares in row order.
double centre(const double* y, std::size_t m, double* dy) {
  const double my = numpy_mean(y, m);
  double syy = 0;
  for (std::size_t k = 0; k < m; ++k) {
    dy[k] = y[k] - my;
    syy += dy[k] * dy[k];
  }
  return syy;
}

void gather_rows(const Table& table, const std::int64_t* rows, std::size_t k0, std::size_t k1,
                 std::size_t m, double* out) {
  const std::size_t cols = table.cols;
  for (std::size_t k = k0; k < k1; ++k) {
    const double* row = table.data + static_cast<std::size_t>(rows[k]) * cols;
    double* dst = out + k;
    for (std::size_t c = 0; c < cols; ++c) dst[c * m] = row[c];
  }
}

constexpr std::size_t kColumnsPerTask = 4;
constexpr std::size_t kRowsPerTask = 2048;
// Below this many values a sweep is not worth waking the threads.
constexpr std::size_t kParallelFrom = 1 << 16;

}  // namespace

void block_corrcoefs(const double* block, std::size_t cols, std::size_t m, const double* y,
                     double* out, std::vector<double>& scratch) {
  if (cols == 0) return;
  scratch.resize(m + cols);
  double* dy = scratch.data();
  double* means = dy + m;
  const double syy = centre(y, m, dy);
  block_means(block, cols, m, means);
  corrcoef_columns(block, 0, cols, m, dy, syy, means, out);
}

void gather_block(const Table& table, const std::int64_t* rows, std::size_t m, double* out) {
  gather_rows(table, rows, 0, m, m, out);
}

SegmentSweeper::SegmentSweeper(unsigned threads) {
  if (threads > 1) workers_ = std::make_unique<Workers>(threads);
}

void SegmentSweeper::gather(const Table& table, const std::int64_t* rows, std::size_t m,
                            double* out) {
  if (!workers_ || m * table.cols < kParallelFrom) {
    gather_rows(table, rows, 0, m, m, out);
    return;
  }
  const std::size_t tasks = (m + kRowsPerTask - 1) / kRowsPerTask;
  workers_->run(tasks, [&](std::size_t t, unsigned) {
    gather_rows(table, rows, t * kRowsPerTask, std::min(m, (t + 1) * kRowsPerTask), m, out);
  });
}

void SegmentSweeper::select(const double* block, std::size_t cols, std::size_t m,
                            const std::int64_t* keep, std::size_t mk, double* out) {
  auto columns = [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      const double* src = block + c * m;
      double* dst = out + c * mk;
      for (std::size_t k = 0; k < mk; ++k) dst[k] = src[static_cast<std::size_t>(keep[k])];
    }
  };
  if (!workers_ || mk * cols < kParallelFrom) return columns(0, cols);
  workers_->run((cols + kColumnsPerTask - 1) / kColumnsPerTask, [&](std::size_t t, unsigned) {
    columns(t * kColumnsPerTask, std::min(cols, (t + 1) * kColumnsPerTask));
  });
}

void SegmentSweeper::means(const double* block, std::size_t cols, std::size_t m, double* out) {
  if (!workers_ || m * cols < kParallelFrom) return block_means(block, cols, m, out);
  workers_->run(cols, [&](std::size_t c, unsigned) { out[c] = numpy_mean(block + c * m, m); });
}

void SegmentSweeper::corrcoefs(const double* block, std::size_t cols, std::size_t m,
                               const double* y, double* out) {
  if (cols == 0) return;
  dy_.resize(m);
  means_.resize(cols);
  const double syy = centre(y, m, dy_.data());
  means(block, cols, m, means_.data());
  if (!workers_ || m * cols < kParallelFrom) {
    corrcoef_columns(block, 0, cols, m, dy_.data(), syy, means_.data(), out);
    return;
  }
  workers_->run((cols + kColumnsPerTask - 1) / kColumnsPerTask, [&](std::size_t t, unsigned) {
    corrcoef_columns(block, t * kColumnsPerTask, std::min(cols, (t + 1) * kColumnsPerTask), m,
                     dy_.data(), syy, means_.data(), out);
  });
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
