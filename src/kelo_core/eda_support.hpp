// Helpers shared by the exploratory tree and the exploratory pipeline: class codes of target
// samples and the random stream of the permutation tests.
#pragma once

#include <cstdint>
#include <vector>

#include "kelo_core/bind/common.hpp"

namespace kelo::eda {

// Class codes of one or two samples by value equality (1 and 1.0 are one class; a missing
// value is a class of its own), numbered in order of first appearance over both samples.
struct ClassCodes {
  std::vector<std::int32_t> codes;  // the first sample's codes, then the second's
  std::int32_t n_classes = 0;
  std::size_t n_first = 0;
};
ClassCodes class_codes(py::handle first, py::handle second = py::handle());

// Per-class counts of codes[begin, end).
std::vector<std::int64_t> count_classes(const ClassCodes& c, std::size_t begin, std::size_t end);

// One 64-bit seed for a permutation test, drawn from numpy's process-wide generator (one draw
// per test, so a seeded generator gives repeatable p-values).
std::uint64_t draw_seed();

// The permutation test of the Hellinger distance between two samples given as class counts;
// returns (distance, p-value) as a Python tuple of floats. Raises ZeroDivisionError when one
// sample is empty and the other is not.
py::tuple hellinger_pair(const std::vector<std::int64_t>& c1, const std::vector<std::int64_t>& c2);

}  // namespace kelo::eda
