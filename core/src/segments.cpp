/*
 * Groups rows by integer group codes. It writes one mask per group, tallies the distinct values
 * seen within each group, and decides a naive Bayes class from log-probabilities weighted by
 * counts. Group codes outside [0, groups) are ignored wherever they appear.
 */
#include "kelo/segments.hpp"

namespace kelo::core {

// The masks are group-major, so row i of group g is masks[g * n + i]. Only ones are written; every
// other entry keeps whatever value it already had.
void fill_group_masks(const std::int64_t* codes, std::size_t n, std::size_t groups,
                      std::uint8_t* masks) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t g = codes[i];
    if (g >= 0 && static_cast<std::size_t>(g) < groups) masks[static_cast<std::size_t>(g) * n + i] = 1;
  }
}

// Returns compressed lists. Group g's distinct values and their counts occupy entries
// offset[g]..offset[g+1], in order of first appearance by row position. Each value must lie in [0,
// values).
GroupCounts count_values_by_group(const std::int64_t* group, const std::int64_t* value,
                                  std::size_t n, std::size_t groups, std::size_t values) {
  // Counting sort of the rows by group keeps each group's rows in ascending position.
  std::vector<std::size_t> start(groups + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t g = group[i];
    if (g >= 0 && static_cast<std::size_t>(g) < groups) ++start[static_cast<std::size_t>(g) + 1];
  }
  // Prefix sums turn counts into starts. For example, groups of 2, 0 and 3 rows give start = [0,
  // 2, 2, 5].
  for (std::size_t g = 0; g < groups; ++g) start[g + 1] += start[g];
  std::vector<std::size_t> rows(start[groups]);
  // fill[g] is the next free slot of group g, starting at start[g].
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t g = group[i];
    if (g >= 0 && static_cast<std::size_t>(g) < groups) rows[fill[static_cast<std::size_t>(g)]++] = i;
  }

  GroupCounts out;
  out.offset.assign(groups + 1, 0);
  out.value.reserve(rows.size());
  out.count.reserve(rows.size());
  // slot[v]: position of value v in the current group's entries; stamp[v]: the group it was
  // last seen in (groups + 1 = never), so no per-group clearing is needed.
  std::vector<std::size_t> slot(values, 0);
  std::vector<std::size_t> stamp(values, groups + 1);
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t r = start[g]; r < start[g + 1]; ++r) {
      const auto v = static_cast<std::size_t>(value[rows[r]]);
      // A value gets a fresh entry the first time it is met in the current group.
      if (stamp[v] != g) {
        stamp[v] = g;
        slot[v] = out.value.size();
        out.value.push_back(static_cast<std::int64_t>(v));
        out.count.push_back(0);
      }
      ++out.count[slot[v]];
    }
    // Groups without rows get empty ranges, with offset[g+1] == offset[g].
    out.offset[g + 1] = out.value.size();
  }
  return out;
}

// Adds log_p[ids[i]] × counts[i] to each class's log prior. Ties go to class 0.
int naive_bayes_class(double log_prior0, double log_prior1, const double* log_p0,
                      const double* log_p1, const std::int64_t* ids, const std::int64_t* counts,
                      std::size_t m) {
  double s0 = log_prior0, s1 = log_prior1;
  for (std::size_t i = 0; i < m; ++i) {
    const double n = static_cast<double>(counts[i]);
    s0 += log_p0[ids[i]] * n;
    s1 += log_p1[ids[i]] * n;
  }
  return s0 >= s1 ? 0 : 1;
}

}  // namespace kelo::core
