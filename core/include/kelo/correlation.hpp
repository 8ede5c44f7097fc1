// Pearson correlation of two columns, computed as numpy.corrcoef computes entry [0, 1], step
// by step: each mean is numpy's pairwise sum (kelo/float_ops.hpp) divided by the count, the centred values' sums of
// squares and products are added in row order (the reference BLAS's loop order), each is
// scaled by 1 / (n - 1), the co-moment is divided by the standard deviation of x and then by
// that of y, and the result is clipped to [-1, 1]. With numpy on the reference BLAS the bits
// are numpy's.
//
// The "safe" forms are the guarded coefficient every part of the package uses: 0.0 when x (it
// is tested first) or y holds fewer than two distinct values (all NaNs count as one value,
// -0.0 equals 0.0) or when the coefficient is NaN (a NaN or an infinity in either column). The
// masked forms read only the rows whose mask byte is non-zero, the listed forms the rows
// x[rows[i]], y[rows[i]] in the order listed; every pointer must address the rows read.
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
double safe_correlation_rows(const double* x, const double* y, const std::uint32_t* rows,
                             std::size_t n);

}  // namespace kelo::core
