// The per-table cache of the segmentation trees (decisiontree_table_cache.hpp).
#include "kelo_core/decisiontree_table_cache.hpp"

#include <list>

#include "kelo/hash.hpp"
#include "kelo/tree_presort.hpp"

namespace kelo::decisiontree {
namespace {

// One cache shared by every caller: `tables` keeps at most kTablesKept entries with the most
// recently used at the front, and the single `on_collect` callback is shared by every entry's weak
// reference.
struct TableCache {
  std::list<std::shared_ptr<CachedTable>> tables;  // most recently used first
  py::object on_collect;          // weakref callback: forgets the table
};

// Lives as long as the process; never destroyed (its Python references would outlive the
// interpreter).
TableCache& table_cache() {
  static TableCache* cache = new TableCache();
  return *cache;
}

// With 4 kept, looking up a fifth distinct table drops the least recently used entry and its
// sorted orders, though a caller still holding its shared_ptr keeps it alive.
constexpr std::size_t kTablesKept = 4;

}  // namespace

std::shared_ptr<CachedTable> cached_table(py::handle x) {
  TableCache& cache = table_cache();
  for (auto it = cache.tables.begin(); it != cache.tables.end(); ++it) {
    // Calling the weak reference gives its referent, compared by identity, so an equal but
    // distinct DataFrame gets an entry of its own.
    if ((*it)->ref().is(x)) {
      // Moving the hit to the front keeps the list in order of use, so the back is always the one
      // to drop.
      cache.tables.splice(cache.tables.begin(), cache.tables, it);
      return cache.tables.front();
    }
  }
  // The callback is made on the first miss and reused; weakref passes it the dead reference
  // itself, which is what the removal compares against.
  if (!cache.on_collect) {
    cache.on_collect = py::cpp_function([](py::handle dead) {
      table_cache().tables.remove_if(
          [&](const std::shared_ptr<CachedTable>& t) { return t->ref.is(dead); });
    });
  }
  auto entry = std::make_shared<CachedTable>();
  entry->ref = import("weakref").attr("ref")(x, cache.on_collect);
  cache.tables.push_front(entry);
  while (cache.tables.size() > kTablesKept) cache.tables.pop_back();
  return entry;
}

OrderPtr cached_order(CachedTable& table, py::ssize_t j, const double* values, std::size_t n,
                      std::uint64_t& hash) {
  {
    py::gil_scoped_release nogil;
    // The hash is returned even on a miss so that the caller can file a new sort under it
    // (Unsorted.hash).
    hash = kelo::core::hash_bytes(values, n * sizeof(double));
  }
  auto it = table.columns.find(j);
  // A hit needs the same column index, row count and hash: the same values over 10 rows instead of
  // 9 miss on `n`.
  if (it != table.columns.end() && it->second.n == n && it->second.hash == hash) {
    return it->second.order;
  }
  return nullptr;
}

void sort_unsorted(CachedTable& table, const std::vector<Unsorted>& unsorted, std::size_t n,
                   unsigned threads, std::vector<OrderPtr>& orders) {
  if (unsorted.empty()) return;
  std::vector<const double*> values;
  for (const Unsorted& u : unsorted) values.push_back(u.values);
  std::vector<std::vector<std::uint32_t>> sorted;
  {
    py::gil_scoped_release nogil;
    sorted = kelo::core::tree::sort_columns(values, n, threads);
  }
  for (std::size_t k = 0; k < unsorted.size(); ++k) {
    auto order = std::make_shared<const std::vector<std::uint32_t>>(std::move(sorted[k]));
    // The cache and `orders` share one vector, and a stale entry for column j is replaced;
    // `orders` must already have a slot for every j.
    table.columns[unsorted[k].j] = CachedOrder{n, unsorted[k].hash, order};
    orders[static_cast<std::size_t>(unsorted[k].j)] = order;
  }
}

}  // namespace kelo::decisiontree
