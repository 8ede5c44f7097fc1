// Row groupings of the identification steps.
//
// Segments are given as one group code per row (the inverse of a sorted unique pass, so code
// j is the j-th distinct value in ascending order). The kernels turn such codes into boolean
// masks, and group records by key for the naive-Bayes inference of a missing attribute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelo::core {

// Fills `masks`, a row-major table of `groups` rows by `n` flags (zeroed by the caller), so that
// masks[g * n + i] is 1 exactly when codes[i] == g. Codes outside [0, groups) set nothing.
void fill_group_masks(const std::int64_t* codes, std::size_t n, std::size_t groups,
                      std::uint8_t* masks);

// The distinct values of each group with their counts, in the order of their first appearance
// among the group's rows (rows read in ascending position). Rows with a negative group code
// belong to no group. Group g's entries are value[offset[g] .. offset[g+1]) with the matching
// counts. Runs in O(n + groups + values).
struct GroupCounts {
  std::vector<std::size_t> offset;  // groups + 1 entries
  std::vector<std::int64_t> value;
  std::vector<std::int64_t> count;
};
GroupCounts count_values_by_group(const std::int64_t* group, const std::int64_t* value,
                                  std::size_t n, std::size_t groups, std::size_t values);

// The naive-Bayes decision of one record: score_c = log_prior_c + sum_i count_i * log_p_c[id_i],
// added in the order of the entries (class 0's term before class 1's for each entry). Returns
// 0 when score_0 >= score_1, else 1 (so a tie, or two minus infinities, gives 0, and a NaN
// score gives 1).
int naive_bayes_class(double log_prior0, double log_prior1, const double* log_p0,
                      const double* log_p1, const std::int64_t* ids, const std::int64_t* counts,
                      std::size_t m);

}  // namespace kelo::core
