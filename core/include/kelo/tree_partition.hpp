// The row partition of the tree engine: a split labels each row of the node with its child,
// and every row list of the node (by row id, and by value of each continuous column) is
// partitioned stably into the children's lists, so each child's lists keep their order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelo/tree_engine.hpp"
#include "kelo/tree_parallel.hpp"

namespace kelo::core::tree {

// Labels rows[0, n) with their child (label[row]): for a cut, 0 for value <= cut, 1 for
// value > cut (compared as numpy compares them in the column's dtype); for levels, the
// position of the row's code among `levels` (slot: per code, -1 when not a level, restored
// afterwards), or with `against_rest` 0 for the one level's rows and 1 for all others.
// -1: the row goes to no child (a missing value).
// Returns the rows of each child, then the rows of none (K + 1 counts).
std::vector<std::size_t> label_rows(const Column& col, const std::uint32_t* rows, std::size_t n,
                                    double cut, const std::vector<std::int32_t>& levels,
                                    bool against_rest, std::int32_t* slot, std::int32_t* label);

// Working space of partition_lists, kept from node to node.
struct PartitionSpace {
  std::vector<std::uint32_t> list;     // a long list, partitioned chunk by chunk
  std::vector<std::size_t> start, to;  // per chunk and child: its rows, where they go
  struct Worker {
    std::vector<std::uint32_t> rows;   // a whole list's later children, or a chunk's children
    std::vector<std::size_t> fill;
  };
  std::vector<Worker> workers;
};

// Whether partition_lists partitions `lists` lists of n rows chunk by chunk, the chunks shared
// out among the workers when there are enough rows to pay (else the lists go to the workers
// whole, when there are enough rows in all to pay): long lists, and at least three workers
// for each list.
bool partitions_in_chunks(std::size_t n, std::size_t lists, const Parallel& par);

// Partitions every list (n rows each) stably by label: child 0's rows first, ..., then the
// rows of no child; counts as label_rows gives them. The space holds about one list in all
// plus a chunk per worker when the lists go in chunks, a list per worker otherwise.
void partition_lists(const std::vector<std::uint32_t*>& lists, std::size_t n,
                     const std::int32_t* label, const std::vector<std::size_t>& counts,
                     Parallel& par, PartitionSpace& space);

}  // namespace kelo::core::tree
