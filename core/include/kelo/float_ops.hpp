// Floating-point reductions and rounding that give the same bits as numpy.
#pragma once

#include <cstddef>

namespace kelo::core {

// Sum of n doubles in numpy's pairwise order (blocks of eight partial sums, halves above 128
// values), so a mean computed here equals numpy's mean of the same float64 array.
double pairwise_sum(const double* values, std::size_t n);

// Rounds like numpy's round of a float64: scale by 10^decimals, round half to even, scale back.
// 1/40 gives 0.02 with two decimals (the decimal 0.025 is stored as 0.025000000000000001).
double round_half_even(double x, int decimals);

// num / den as a double, or not-a-number when den is 0.
double ratio_or_nan(long long num, long long den);

}  // namespace kelo::core
