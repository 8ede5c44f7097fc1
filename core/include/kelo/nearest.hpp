// Exact nearest rows of a dense table by Euclidean distance, every row against every row.
//
// The distance of two rows is the reduced (squared) Euclidean distance: the squared
// differences of the columns added in column order in double, as a tree search adds them.
// Rows are compared in blocks that stay in the cache and shared out over worker threads; the
// result does not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelo::core {

// Whether all `size` values are finite (no NaN, no infinity).
bool all_finite(const double* values, std::size_t size);

// For every row of `data` (row-major, n x cols, finite values), the k rows nearest to it, the
// row itself included (distance 0): the k smallest pairs (distance, position) in that order,
// nearest first, written to `distances` and `positions` (row-major, n x k). Equal distances are
// ordered by position. Throws std::invalid_argument when k is 0 or larger than n, when cols is
// 0 or when a value is not finite. Uses up to `threads` threads (0 counts as 1).
void nearest_rows(const double* data, std::size_t n, std::size_t cols, std::size_t k,
                  unsigned threads, double* distances, std::int64_t* positions);

// The largest Euclidean norm of a row (0 for no rows): the table's points lie within this
// distance of the origin.
double largest_row_norm(const double* data, std::size_t n, std::size_t cols);

// The rows (ascending) whose nearest-first list of k reduced distances holds two consecutive
// ones that are equal or nearly so: closer than `relative` times the larger, or whose square
// roots (the distances) are at most `absolute` apart. Among such rows a search's order of
// equally near rows is its own choice, and a search whose rounding differs in the last bits
// (of the distances, or of the bounds a tree prunes with) may order them otherwise.
std::vector<std::int64_t> rows_with_close_distances(const double* distances, std::size_t n,
                                                    std::size_t k, double relative,
                                                    double absolute);

}  // namespace kelo::core
