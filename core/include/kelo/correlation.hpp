// Pearson correlation of two columns, computed the way numpy.corrcoef computes entry [0, 1]
// (centred co-moments, the result clipped to [-1, 1]), in one streaming pass.
//
// The "safe" forms answer 0.0 wherever the coefficient is undefined: a column with fewer
// than two distinct values (all NaNs count as one value, -0.0 equals 0.0) or a NaN result
// (a NaN or an infinity in either column). The masked forms read only the rows whose mask
// byte is non-zero; every pointer must address `n` elements.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelo::core {

// True when x[0..n) holds at least two distinct values.
bool has_two_distinct(const double* x, std::size_t n);
bool has_two_distinct_masked(const double* x, const std::uint8_t* mask, std::size_t n);

// The coefficient, or NaN when it is undefined (fewer than two rows, a zero variance, a
// non-finite value).
double pearson(const double* x, const double* y, std::size_t n);
double pearson_masked(const double* x, const double* y, const std::uint8_t* mask,
                      std::size_t n);

// The coefficient with the degenerate cases answered by 0.0; x is tested before y.
double safe_correlation(const double* x, const double* y, std::size_t n);
double safe_correlation_masked(const double* x, const double* y, const std::uint8_t* mask,
                               std::size_t n);

}  // namespace kelo::core
