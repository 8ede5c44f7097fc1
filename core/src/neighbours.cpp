/*
 * Scores predictions against a table of neighbour positions, k per row, stored row after row, and
 * checks every position read to lie within the n rows. neighbour_consistency compares each row's
 * prediction with the mean prediction of its first `used` neighbours. counterfactual_counts takes
 * the rows whose codes carry kMatchSecond and counts those with at least one neighbour whose codes
 * carry kMatchFirst.
 */
#include "kelo/neighbours.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelo/confusion.hpp"
#include "kelo/float_ops.hpp"

namespace kelo::core {

namespace {

std::size_t checked_position(std::int64_t pos, std::size_t n) {
  // The sign test comes first so that a negative position is never turned into a huge unsigned
  // value.
  if (pos < 0 || static_cast<std::uint64_t>(pos) >= n) {
    throw std::out_of_range("neighbour position " + std::to_string(pos) +
                            " is outside the " + std::to_string(n) + " rows");
  }
  return static_cast<std::size_t>(pos);
}

}  // namespace

double neighbour_consistency(const double* pred, std::size_t n, const std::int64_t* neighbours,
                             std::size_t k, std::size_t used) {
  if (used == 0 || used > k) {
    throw std::invalid_argument("neighbour_consistency: used must lie in 1.." +
                                std::to_string(k));
  }
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> gaps(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t* row = neighbours + i * k;
    // numpy's mean of a few values: a plain left-to-right sum from zero, then the division.
    double sum = 0.0;
    for (std::size_t j = 0; j < used; ++j) sum += pred[checked_position(row[j], n)];
    gaps[i] = std::fabs(pred[i] - sum / static_cast<double>(used));
  }
  // The result is 1 minus the mean absolute gap, so predictions that all equal their neighbours'
  // means give 1.
  return 1.0 - numpy_sum(gaps.data(), n) / static_cast<double>(n);
}

CounterfactualCounts counterfactual_counts(const std::uint8_t* pred_codes,
                                           const std::uint8_t* group_codes, std::size_t n,
                                           const std::int64_t* neighbours, std::size_t k) {
  CounterfactualCounts c;
  for (std::size_t i = 0; i < n; ++i) {
    if (!((pred_codes[i] & kMatchSecond) && (group_codes[i] & kMatchSecond))) continue;
    ++c.examined;
    const std::int64_t* row = neighbours + i * k;
    bool found = false;
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t r = checked_position(row[j], n);
      // Every neighbour's position is still checked after a match is found, so an out-of-range
      // entry later in the row throws.
      found = found || ((pred_codes[r] & kMatchFirst) && (group_codes[r] & kMatchFirst));
    }
    if (found) ++c.qualifying;
  }
  return c;
}

}  // namespace kelo::core
