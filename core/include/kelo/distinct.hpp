// Counting the distinct values of a column, stopping as soon as a cap is reached. Column
// typing only needs to know whether a column has "few" distinct values, so on an ordinary
// continuous column the scan ends after a handful of rows.
//
// Floating-point columns count every NaN as one value and -0.0 as equal to 0.0, the way
// pandas' and numpy's unique do. Elements are read at `base + i * stride_bytes`, so a column
// of a row-major table is read in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelo::core {

// min(number of distinct values among the n elements, cap).
std::size_t count_distinct_capped(const std::int16_t* base, std::size_t n,
                                  std::ptrdiff_t stride_bytes, std::size_t cap);
std::size_t count_distinct_capped(const std::int32_t* base, std::size_t n,
                                  std::ptrdiff_t stride_bytes, std::size_t cap);
std::size_t count_distinct_capped(const std::int64_t* base, std::size_t n,
                                  std::ptrdiff_t stride_bytes, std::size_t cap);
std::size_t count_distinct_capped(const float* base, std::size_t n, std::ptrdiff_t stride_bytes,
                                  std::size_t cap);
std::size_t count_distinct_capped(const double* base, std::size_t n, std::ptrdiff_t stride_bytes,
                                  std::size_t cap);

}  // namespace kelo::core
