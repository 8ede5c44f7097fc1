#include "kelo/float_ops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelo::core {

namespace {

// numpy's pairwise_sum for doubles.
double pairwise(const double* a, std::size_t n, std::size_t stride) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i * stride];
    return res;
  }
  if (n <= kNumpyPairwiseBlock) {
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
  std::size_t half = n / 2;
  half -= half % 8;
  return pairwise(a, half, stride) + pairwise(a + half * stride, n - half, stride);
}

}  // namespace

double numpy_sum(const double* a, std::size_t n, std::size_t stride) {
  double res = 0.0;
  for (std::size_t start = 0; start < n; start += kNumpyReduceChunk) {
    res += pairwise(a + start * stride, std::min(kNumpyReduceChunk, n - start), stride);
  }
  return res;
}

double numpy_mean(const double* a, std::size_t n, std::size_t stride) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  return numpy_sum(a, n, stride) / static_cast<double>(n);
}

double round_half_even(double x, int decimals) {
  // numpy multiplies by the power of ten, rounds to the nearest integer (ties to even) and
  // divides by the same power; negative decimals divide first.
  if (decimals >= 0) {
    const double f = std::pow(10.0, decimals);
    return std::nearbyint(x * f) / f;
  }
  const double f = std::pow(10.0, -decimals);
  return std::nearbyint(x / f) * f;
}

double round_to_float16(double x) {
  if (!std::isfinite(x) || x == 0.0) return x;
  const double a = std::fabs(x);
  // Halfway between the largest float16 (65504) and 2^16 rounds to the even 2^16: infinity.
  if (a >= 65520.0) return std::copysign(std::numeric_limits<double>::infinity(), x);
  // float16 keeps 11 significant bits; below 2^-14 its step is fixed at 2^-24.
  int e = 0;
  std::frexp(a, &e);  // a in [2^(e-1), 2^e)
  const int step = std::max(e - 11, -24);
  return std::copysign(std::ldexp(std::nearbyint(std::ldexp(a, -step)), step), x);
}

double ratio_or_nan(long long num, long long den) {
  if (den == 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(num) / static_cast<double>(den);
}

}  // namespace kelo::core
