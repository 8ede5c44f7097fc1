// The presort of the tree engine: each continuous column is sorted once per table, and every
// tree grown on the table partitions that order node by node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelo::core::tree {

// Row ids 0..n-1 ordered by ascending value, NaN last (ties in any order).
std::vector<std::uint32_t> sort_rows(const double* values, std::size_t n);

}  // namespace kelo::core::tree
