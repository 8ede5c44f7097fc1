// What the segmentation trees keep per table between trees (decisiontree_table_cache.cpp):
// the rows sorted by each continuous column and the level codes of each categorical column,
// per DataFrame object (weakly referenced, the last few tables), each kept while the hash of
// the column's values (kelo/hash.hpp) is unchanged. decisiontree_engine.cpp fills and reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelo_core/bind/common.hpp"
#include "kelo_core/tree_columns.hpp"

namespace kelo::decisiontree {

using OrderPtr = std::shared_ptr<const std::vector<std::uint32_t>>;

struct CachedOrder {
  std::size_t n = 0;
  std::uint64_t hash = 0;
  OrderPtr order;
};

// The level codes of a categorical column; `uniques` holds the level values in the column's
// dtype.
using CategoricalColumn = tree_columns::Levels;

struct CachedLevels {
  std::string dtype;
  std::size_t n = 0;
  std::uint64_t hash = 0;
  std::shared_ptr<const CategoricalColumn> levels;
};

struct CachedTable {
  py::object ref;  // weak reference to the DataFrame
  std::unordered_map<py::ssize_t, CachedOrder> columns;
  std::unordered_map<py::ssize_t, CachedLevels> levels;
};

// The entry of table x, made when x has none; the most recently used tables are kept.
std::shared_ptr<CachedTable> cached_table(py::handle x);

// The rows of column j sorted by value, kept while the column holds the same values; null when
// the table does not hold them yet (`hash`: the values' hash, to keep them under).
OrderPtr cached_order(CachedTable& table, py::ssize_t j, const double* values, std::size_t n,
                      std::uint64_t& hash);

// A continuous column whose rows the table has not sorted yet.
struct Unsorted {
  py::ssize_t j;
  const double* values;
  std::uint64_t hash;
};

// Sorts the columns the table lacks, all together on `threads` threads, keeps them and puts
// each into orders[j].
void sort_unsorted(CachedTable& table, const std::vector<Unsorted>& unsorted, std::size_t n,
                   unsigned threads, std::vector<OrderPtr>& orders);

}  // namespace kelo::decisiontree
