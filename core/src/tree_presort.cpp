#include "kelo/tree_presort.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace kelo::core::tree {

namespace {

// Unsigned key whose order is the numeric order of doubles; NaN sorts after everything.
inline std::uint64_t order_key(double v) {
  if (std::isnan(v)) return ~std::uint64_t{0};
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

}  // namespace

std::vector<std::uint32_t> sort_rows(const double* values, std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("sort_rows: too many rows");
  }
  struct Item {
    std::uint64_t key;
    std::uint32_t row;
  };
  std::vector<Item> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) a[i] = {order_key(values[i]), static_cast<std::uint32_t>(i)};
  // LSD radix sort on 16-bit digits; a digit that is the same for every key is skipped.
  constexpr int kBits = 16;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  std::vector<std::size_t> count(kBuckets);
  for (int shift = 0; shift < 64; shift += kBits) {
    std::fill(count.begin(), count.end(), 0);
    for (const Item& it : a) ++count[(it.key >> shift) & (kBuckets - 1)];
    if (n == 0 || count[(a[0].key >> shift) & (kBuckets - 1)] == n) continue;
    std::size_t sum = 0;
    for (auto& c : count) {
      const std::size_t here = c;
      c = sum;
      sum += here;
    }
    for (const Item& it : a) b[count[(it.key >> shift) & (kBuckets - 1)]++] = it;
    a.swap(b);
  }
  std::vector<std::uint32_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i].row;
  return out;
}

}  // namespace kelo::core::tree
