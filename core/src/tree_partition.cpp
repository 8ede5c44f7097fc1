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

void partition_lists(const std::vector<std::uint32_t*>& lists, std::size_t n,
                     const std::int32_t* label, const std::vector<std::size_t>& counts,
                     Parallel& par, std::vector<std::vector<std::uint32_t>>& buffers) {
  const std::size_t K = counts.size() - 1;
  std::vector<std::size_t> offset(K + 2, 0);
  for (std::size_t l = 0; l <= K; ++l) offset[l + 1] = offset[l] + counts[l];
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
