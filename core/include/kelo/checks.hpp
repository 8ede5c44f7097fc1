// Argument checks shared by the numeric kernels. Kernels take raw pointers and sizes; the
// binding layer converts arrays at the edge and the kernels check what they are given.
#pragma once

#include <cstddef>
#include <string>

namespace kelo::core {

// Throws std::invalid_argument naming `what` when the two lengths differ.
void require_same_length(std::size_t a, std::size_t b, const std::string& what);

}  // namespace kelo::core
