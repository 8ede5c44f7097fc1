#include "kelo/nearest.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelo/workers.hpp"

namespace kelo::core {

namespace {

// The distance loops, compiled for the processor's wider vectors too (chosen at run time). The
// library is built without fused multiply-add, so every variant rounds alike.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define KELO_NEAREST_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KELO_NEAREST_CLONES
#endif

constexpr std::size_t kLanes = 8;             // reference rows held in registers at once
constexpr std::size_t kQueries = 4;           // query rows sharing each reference read
constexpr std::size_t kQueryBlock = 64;       // query rows of one task
constexpr std::size_t kReferenceBlock = 256;  // reference rows per tile (a multiple of kLanes)

// Four doubles, handled by one instruction where the processor has 256-bit vectors (by two
// otherwise); arithmetic on them rounds each element as the scalar operation does.
typedef double Vec __attribute__((vector_size(32)));
constexpr std::size_t kVec = 4;
static_assert(kLanes == 2 * kVec, "a lane block is two vectors");

// Reduced distances from Q query rows to kLanes reference rows stored column by column
// (column c at lanes + c * stride): 0 plus the squared differences in column order.
template <std::size_t Q>
[[gnu::always_inline]] inline void lane_distances(const double* const* query,
                                                  const double* lanes, std::size_t stride,
                                                  std::size_t cols, double* out,
                                                  std::size_t out_stride) {
  Vec acc[Q][2];
  for (std::size_t j = 0; j < Q; ++j) acc[j][0] = acc[j][1] = Vec{};
  for (std::size_t c = 0; c < cols; ++c) {
    Vec low, high;
    std::memcpy(&low, lanes + c * stride, sizeof low);
    std::memcpy(&high, lanes + c * stride + kVec, sizeof high);
    for (std::size_t j = 0; j < Q; ++j) {
      const double q = query[j][c];
      const Vec dl = q - low, dh = q - high;
      acc[j][0] += dl * dl;
      acc[j][1] += dh * dh;
    }
  }
  for (std::size_t j = 0; j < Q; ++j) {
    std::memcpy(out + j * out_stride, &acc[j][0], sizeof(Vec));
    std::memcpy(out + j * out_stride + kVec, &acc[j][1], sizeof(Vec));
  }
}

// Distances from `count` query rows (at most kQueries) to the m rows of a tile (m a multiple
// of kLanes), written to out (count x kReferenceBlock).
KELO_NEAREST_CLONES void tile_distances(const double* const* query, std::size_t count,
                                        const double* tile, std::size_t stride,
                                        std::size_t cols, std::size_t m, double* out) {
  for (std::size_t r = 0; r < m; r += kLanes) {
    if (count == kQueries) {
      lane_distances<kQueries>(query, tile + r, stride, cols, out + r, kReferenceBlock);
    } else {
      for (std::size_t j = 0; j < count; ++j) {
        lane_distances<1>(query + j, tile + r, stride, cols, out + j * kReferenceBlock + r,
                          kReferenceBlock);
      }
    }
  }
}

// Whether (da, pa) comes before (db, pb): nearer, or as near at a smaller position.
bool before(double da, std::int64_t pa, double db, std::int64_t pb) {
  return da < db || (da == db && pa < pb);
}

// Puts (dist, pos) into the nearest-first list of k that it belongs to, the last entry dropped.
void offer(double* dist_list, std::int64_t* pos_list, std::size_t k, double dist,
           std::int64_t pos) {
  std::size_t j = k - 1;
  while (j > 0 && before(dist, pos, dist_list[j - 1], pos_list[j - 1])) {
    dist_list[j] = dist_list[j - 1];
    pos_list[j] = pos_list[j - 1];
    --j;
  }
  dist_list[j] = dist;
  pos_list[j] = pos;
}

// Offers the rows first.. of a tile (distances in `dist`, `m` of them) to a list, in order.
void keep_nearest(const double* dist, std::size_t m, std::int64_t first, double* dist_list,
                  std::int64_t* pos_list, std::size_t k) {
  for (std::size_t r = 0; r < m; r += kLanes) {
    // Most lanes hold nothing nearer than the list's last entry: skip them at once.
    const double worst = dist_list[k - 1];
    bool any = false;
    for (std::size_t w = 0; w < kLanes; ++w) any |= dist[r + w] <= worst;
    if (!any) continue;
    for (std::size_t w = 0; w < kLanes && r + w < m; ++w) {
      const auto pos = first + static_cast<std::int64_t>(r + w);
      if (before(dist[r + w], pos, dist_list[k - 1], pos_list[k - 1])) {
        offer(dist_list, pos_list, k, dist[r + w], pos);
      }
    }
  }
}

}  // namespace

bool all_finite(const double* values, std::size_t size) {
  bool finite = true;
  for (std::size_t i = 0; i < size; ++i) finite &= std::isfinite(values[i]);
  return finite;
}

void nearest_rows(const double* data, std::size_t n, std::size_t cols, std::size_t k,
                  unsigned threads, double* distances, std::int64_t* positions) {
  if (k == 0 || k > n) {
    throw std::invalid_argument("nearest_rows: k must lie in 1.." + std::to_string(n));
  }
  if (cols == 0) throw std::invalid_argument("nearest_rows: the table has no columns");
  if (!all_finite(data, n * cols)) {
    throw std::invalid_argument("nearest_rows: the table holds a value that is not finite");
  }
  // The table column by column, each column padded to whole lanes, so that a tile of rows is
  // read one column at a time (the padding's distances are computed and never kept).
  const std::size_t stride = (n + kLanes - 1) / kLanes * kLanes;
  std::vector<double> by_column(stride * cols, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < cols; ++c) by_column[c * stride + i] = data[i * cols + c];
  }
  std::fill(distances, distances + n * k, std::numeric_limits<double>::infinity());
  // Unfilled entries come after every row, even one at an infinite (overflowed) distance.
  std::fill(positions, positions + n * k, std::numeric_limits<std::int64_t>::max());

  const std::size_t tasks = (n + kQueryBlock - 1) / kQueryBlock;
  const unsigned used =
      static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), tasks));
  const std::size_t scratch_size = kQueries * kReferenceBlock;
  std::vector<double> scratch(static_cast<std::size_t>(used) * scratch_size);
  auto task = [&](std::size_t t, unsigned worker) {
    double* out = scratch.data() + static_cast<std::size_t>(worker) * scratch_size;
    const std::size_t first = t * kQueryBlock, last = std::min(n, first + kQueryBlock);
    for (std::size_t r0 = 0; r0 < n; r0 += kReferenceBlock) {
      const std::size_t m = std::min(kReferenceBlock, n - r0);
      const std::size_t padded = std::min(kReferenceBlock, stride - r0);
      for (std::size_t q = first; q < last; q += kQueries) {
        const std::size_t count = std::min(kQueries, last - q);
        const double* query[kQueries];
        for (std::size_t j = 0; j < count; ++j) query[j] = data + (q + j) * cols;
        tile_distances(query, count, by_column.data() + r0, stride, cols, padded, out);
        for (std::size_t j = 0; j < count; ++j) {
          keep_nearest(out + j * kReferenceBlock, m, static_cast<std::int64_t>(r0),
                       distances + (q + j) * k, positions + (q + j) * k, k);
        }
      }
    }
  };
  if (used > 1) {
    Workers workers(used);
    workers.run(tasks, task);
  } else {
    for (std::size_t t = 0; t < tasks; ++t) task(t, 0);
  }
}

double largest_row_norm(const double* data, std::size_t n, std::size_t cols) {
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (std::size_t c = 0; c < cols; ++c) sum += data[i * cols + c] * data[i * cols + c];
    largest = std::max(largest, std::sqrt(sum));
  }
  return largest;
}

std::vector<std::int64_t> rows_with_close_distances(const double* distances, std::size_t n,
                                                    std::size_t k, double relative,
                                                    double absolute) {
  std::vector<std::int64_t> rows;
  for (std::size_t i = 0; i < n; ++i) {
    const double* d = distances + i * k;
    for (std::size_t j = 1; j < k; ++j) {
      // Written so that infinite distances (inf - inf is NaN) count as close too.
      const bool apart = d[j] - d[j - 1] > relative * d[j] &&
                         std::sqrt(d[j]) - std::sqrt(d[j - 1]) > absolute;
      if (!apart) {
        rows.push_back(static_cast<std::int64_t>(i));
        break;
      }
    }
  }
  return rows;
}

}  // namespace kelo::core
