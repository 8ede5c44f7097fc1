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
  if (continuous) cut = compared_cut(cut, col.type);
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

// Rows per chunk of a long list. A list longer than kListRows is partitioned chunk by chunk
// (by all workers together when it gives each enough rows), one list at a time through a
// single buffer, when there are at least kWorkersPerList workers for each list; otherwise
// every list goes whole to a worker (all to the calling thread when they are small), each
// worker partitioning through a buffer of its own. The chunked partition reads and writes
// every row twice and costs two to three times the work of a whole list (measured: 1,000,000
// rows, 7 lists, 2 and 8 workers), so it pays only where whole lists would leave most of the
// workers idle.
constexpr std::size_t kChunk = std::size_t{1} << 16;
constexpr std::size_t kListRows = std::size_t{1} << 17;
constexpr std::size_t kWorkersPerList = 3;

// Stable partition of a long list in two passes. First each chunk reads its rows' children
// once (into its worker's space), counts them and partitions itself into its own stretch of
// `out`; then, with every chunk's counts known, the chunks copy their stretches of each child
// into place in the list.
void partition_long(std::uint32_t* list, std::size_t n, const std::int32_t* label,
                    const std::vector<std::size_t>& offset, Parallel& par,
                    PartitionSpace& space) {
  const std::size_t K = offset.size() - 2;
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::size_t>& start = space.start;
  start.assign(chunks * (K + 1), 0);
  std::vector<std::uint32_t>& out = space.list;
  out.resize(n);
  par.run(chunks, n, [&](std::size_t t, unsigned w) {
    const std::size_t i0 = t * kChunk, m = std::min(n, i0 + kChunk) - i0;
    const std::uint32_t* in = list + i0;
    std::vector<std::uint32_t>& child = space.workers[w].rows;
    child.resize(kChunk);
    // Counted in the worker's own space: the chunks' counts in `start` share cache lines, and
    // counting there would have the workers fight over them at every row.
    std::vector<std::size_t>& at = space.workers[w].fill;
    at.assign(K + 1, 0);
    for (std::size_t i = 0; i < m; ++i) {
      const std::int32_t lab = label[in[i]];
      const std::size_t c = lab < 0 ? K : static_cast<std::size_t>(lab);
      child[i] = static_cast<std::uint32_t>(c);
      ++at[c];
    }
    std::size_t* count = &start[t * (K + 1)];
    for (std::size_t c = 0, sum = i0; c <= K; ++c) {
      count[c] = at[c];
      at[c] = sum;
      sum += count[c];
    }
    for (std::size_t i = 0; i < m; ++i) out[at[child[i]]++] = in[i];
  });
  // Where each chunk's rows of each child go: children in order, chunks in order within one.
  std::vector<std::size_t>& to = space.to;
  to.resize(chunks * (K + 1));
  for (std::size_t c = 0; c <= K; ++c) {
    std::size_t at = offset[c];
    for (std::size_t t = 0; t < chunks; ++t) {
      to[t * (K + 1) + c] = at;
      at += start[t * (K + 1) + c];
    }
  }
  par.run(chunks, n, [&](std::size_t t, unsigned) {
    std::size_t from = t * kChunk;
    for (std::size_t c = 0; c <= K; ++c) {
      const std::size_t here = start[t * (K + 1) + c];
      std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(from), here,
                  list + to[t * (K + 1) + c]);
      from += here;
    }
  });
}

}  // namespace

bool partitions_in_chunks(std::size_t n, std::size_t lists, const Parallel& par) {
  return par.threads() > 1 && n > kListRows && lists * kWorkersPerList <= par.threads();
}

void partition_lists(const std::vector<std::uint32_t*>& lists, std::size_t n,
                     const std::int32_t* label, const std::vector<std::size_t>& counts,
                     Parallel& par, PartitionSpace& space) {
  const std::size_t K = counts.size() - 1;
  std::vector<std::size_t> offset(K + 2, 0);
  for (std::size_t l = 0; l <= K; ++l) offset[l + 1] = offset[l] + counts[l];
  space.workers.resize(par.threads());
  if (partitions_in_chunks(n, lists.size(), par)) {
    for (std::uint32_t* list : lists) partition_long(list, n, label, offset, par, space);
    return;
  }
  // Child 0's rows move forward within the list (never past the row being read); the other
  // children's go through the worker's buffer, which needs room for those alone. Every row
  // is written both ways, and only the write its child calls for advances: no branch on it.
  const std::size_t others = n - counts[0];
  par.run(lists.size(), n * lists.size(), [&](std::size_t t, unsigned w) {
    std::uint32_t* list = lists[t];
    std::vector<std::uint32_t>& out = space.workers[w].rows;
    out.resize(others + 1);  // the last entry takes child 0's second write
    std::vector<std::size_t>& fill = space.workers[w].fill;
    fill.resize(K + 1);
    fill[0] = others;
    for (std::size_t c = 1; c <= K; ++c) fill[c] = offset[c] - counts[0];
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t r = list[i];
      const std::int32_t lab = label[r];
      const std::size_t c = lab < 0 ? K : static_cast<std::size_t>(lab);
      list[kept] = r;
      kept += c == 0 ? 1 : 0;
      out[fill[c]] = r;
      fill[c] += c == 0 ? 0 : 1;
    }
    std::copy_n(out.begin(), others, list + counts[0]);
  });
}

}  // namespace kelo::core::tree
