#include "kelo/tree_partition.hpp"

#include <algorithm>

namespace kelo::core::tree {

std::vector<std::size_t> label_rows(const Column& col, const std::uint32_t* rows, std::size_t n,
                                    double cut, const std::vector<std::int32_t>& levels,
                                    bool against_rest, std::int32_t* slot, std::int32_t* label) {
  const bool continuous = levels.empty();
  if (!continuous && against_rest) {
    const std::int32_t level = levels.front();
    std::vector<std::size_t> count(3, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t lab = col.codes[rows[i]] == level ? 0 : 1;
      label[rows[i]] = lab;
      ++count[static_cast<std::size_t>(lab)];
    }
    return count;
  }
  const std::size_t K = continuous ? 2 : levels.size();
  if (!continuous) {
    for (std::size_t l = 0; l < K; ++l) slot[levels[l]] = static_cast<std::int32_t>(l);
  }
  std::vector<std::size_t> count(K + 1, 0);  // last: rows in no child
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = rows[i];
    std::int32_t lab;
    if (continuous) {
      const double v = col.values[r];
      lab = v <= cut ? 0 : (v > cut ? 1 : -1);
    } else {
      const std::int32_t code = col.codes[r];
      lab = code == col.missing_code ? -1 : slot[code];
    }
    label[r] = lab;
    ++count[lab < 0 ? K : static_cast<std::size_t>(lab)];
  }
  if (!continuous) {
    for (std::int32_t code : levels) slot[code] = -1;
  }
  return count;
}

namespace {

// With more than one worker, lists longer than this are partitioned chunk by chunk by all
// workers together, one list at a time, through a single buffer; shorter ones (and every list
// on one thread) one list per worker.
constexpr std::size_t kChunk = std::size_t{1} << 16;

// Stable partition of a long list: each chunk counts its rows per child, so every chunk knows
// where its rows of each child go, then the chunks scatter into `out` and copy it back.
void partition_long(std::uint32_t* list, std::size_t n, const std::int32_t* label,
                    const std::vector<std::size_t>& offset, Parallel& par,
                    std::vector<std::uint32_t>& out, std::vector<std::size_t>& start) {
  const std::size_t K = offset.size() - 2;
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  start.assign(chunks * (K + 1), 0);
  auto child = [&](std::uint32_t r) {
    const std::int32_t lab = label[r];
    return lab < 0 ? K : static_cast<std::size_t>(lab);
  };
  par.run(chunks, n, [&](std::size_t t, unsigned) {
    std::size_t* count = &start[t * (K + 1)];
    for (std::size_t i = t * kChunk; i < std::min(n, (t + 1) * kChunk); ++i) {
      ++count[child(list[i])];
    }
  });
  for (std::size_t l = 0; l <= K; ++l) {
    std::size_t at = offset[l];
    for (std::size_t t = 0; t < chunks; ++t) {
      const std::size_t here = start[t * (K + 1) + l];
      start[t * (K + 1) + l] = at;
      at += here;
    }
  }
  out.resize(n);
  par.run(chunks, n, [&](std::size_t t, unsigned) {
    std::size_t* fill = &start[t * (K + 1)];
    for (std::size_t i = t * kChunk; i < std::min(n, (t + 1) * kChunk); ++i) {
      out[fill[child(list[i])]++] = list[i];
    }
  });
  par.run(chunks, n, [&](std::size_t t, unsigned) {
    const std::size_t i1 = std::min(n, (t + 1) * kChunk);
    std::copy(out.begin() + static_cast<std::ptrdiff_t>(t * kChunk),
              out.begin() + static_cast<std::ptrdiff_t>(i1), list + t * kChunk);
  });
}

}  // namespace

void partition_lists(const std::vector<std::uint32_t*>& lists, std::size_t n,
                     const std::int32_t* label, const std::vector<std::size_t>& counts,
                     Parallel& par, std::vector<std::vector<std::uint32_t>>& buffers) {
  const std::size_t K = counts.size() - 1;
  std::vector<std::size_t> offset(K + 2, 0);
  for (std::size_t l = 0; l <= K; ++l) offset[l + 1] = offset[l] + counts[l];
  if (n > kChunk && par.threads() > 1) {
    std::vector<std::size_t> start;
    for (std::uint32_t* list : lists) partition_long(list, n, label, offset, par, buffers[0], start);
    return;
  }
  par.run(lists.size(), n * lists.size(), [&](std::size_t t, unsigned w) {
    std::uint32_t* list = lists[t];
    std::vector<std::uint32_t>& out = buffers[w];
    out.resize(n);
    std::vector<std::size_t> fill(offset.begin(), offset.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t lab = label[list[i]];
      out[fill[lab < 0 ? K : static_cast<std::size_t>(lab)]++] = list[i];
    }
    std::copy(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), list);
  });
}

}  // namespace kelo::core::tree
