// Aggregations over a nearest-neighbour list: the search itself is done elsewhere; these read
// its result, `k` row positions per row (row-major, n x k), nearest first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelo::core {

// 1 minus the mean over rows of |pred[i] - mean(pred at the first `used` neighbours of i)|,
// summed as numpy sums (pairwise), not rounded. NaN for no rows. Throws std::out_of_range for
// a neighbour position outside [0, n) and std::invalid_argument when used > k or used == 0.
double neighbour_consistency(const double* pred, std::size_t n, const std::int64_t* neighbours,
                             std::size_t k, std::size_t used);

struct CounterfactualCounts {
  std::int64_t examined = 0;    // rows predicted negative in the unprivileged group
  std::int64_t qualifying = 0;  // of those, rows with a privileged neighbour predicted positive
};

// `pred_codes` hold match codes against (positive, negative) outcome, `group_codes` against
// (privileged, unprivileged) (see kelo/confusion.hpp). The whole neighbour list of a row counts.
CounterfactualCounts counterfactual_counts(const std::uint8_t* pred_codes,
                                           const std::uint8_t* group_codes, std::size_t n,
                                           const std::int64_t* neighbours, std::size_t k);

}  // namespace kelo::core
