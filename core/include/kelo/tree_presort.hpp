// The presort of the tree engine: each continuous column is sorted once per table, and every
// tree grown on the table partitions that order node by node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelo::core::tree {

// Row ids 0..n-1 ordered by ascending value, NaN last; rows of equal value stay in row order
// (-0.0 sorts before 0.0), so the order is the same on any thread count.
std::vector<std::uint32_t> sort_rows(const double* values, std::size_t n);

// sort_rows of every column (n values each), the columns one after another, each sorted by
// `threads` threads together (0: default_threads()) when it is long enough to pay; the
// working space (24 bytes a row) serves every column in turn.
std::vector<std::vector<std::uint32_t>> sort_columns(const std::vector<const double*>& columns,
                                                     std::size_t n, unsigned threads);

}  // namespace kelo::core::tree
