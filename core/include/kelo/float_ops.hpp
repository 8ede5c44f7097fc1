// Floating-point reductions and rounding that give the same bits as numpy.
#pragma once

#include <cstddef>

namespace kelo::core {

// numpy's reductions hand their inner loop at most one buffer of values at a time, and the
// inner loop of a float64 sum adds pairwise: eight partial sums, halves above 128 values.
constexpr std::size_t kNumpyReduceChunk = 8192;
constexpr std::size_t kNumpyPairwiseBlock = 128;

// numpy.add.reduce of a[0], a[stride], ... (n values), step for step: chunks of 8192 values,
// each summed pairwise, added up in order. So a sum or mean computed here equals numpy's.
double numpy_sum(const double* a, std::size_t n, std::size_t stride = 1);

// numpy.mean: numpy_sum / n; NaN for no values.
double numpy_mean(const double* a, std::size_t n, std::size_t stride = 1);

// Rounds like numpy's round of a float64: scale by 10^decimals, round half to even, scale back.
// 1/40 gives 0.02 with two decimals (the decimal 0.025 is stored as 0.025000000000000001).
double round_half_even(double x, int decimals);

// x rounded to the nearest float16 (ties to even; beyond the largest float16, infinity), as
// numpy casts a float64 to float16.
double round_to_float16(double x);

// num / den as a double, or not-a-number when den is 0.
double ratio_or_nan(long long num, long long den);

}  // namespace kelo::core
