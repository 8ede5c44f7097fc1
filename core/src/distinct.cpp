/*
 * Counts the distinct values of a strided integer or floating-point column, stopping as soon as a
 * cap is reached. Counting uses an open-addressing hash set of canonical 64-bit keys. Each typed
 * overload widens its element type to int64 or to double and calls one template. As a result,
 * equal values share a key, all NaNs count as a single value, and -0.0 counts the same as 0.0.
 */
#include "kelo/distinct.hpp"

#include <cmath>
#include <cstring>
#include <vector>

namespace kelo::core {
namespace {

// Canonical 64-bit key of a value: integers widen, floats are widened to double with all
// NaNs made one key and -0.0 made 0.0.
inline std::uint64_t key_of(std::int64_t v) { return static_cast<std::uint64_t>(v); }
inline std::uint64_t key_of(double v) {
  if (std::isnan(v)) return 0x7ff8000000000000ULL;
  // -0.0 compares equal to 0.0, so this assignment drops the sign bit before the bits become the
  // key.
  if (v == 0.0) v = 0.0;
  std::uint64_t k;
  std::memcpy(&k, &v, sizeof k);
  return k;
}

// Scrambles the key so its low bits, which pick the slot, depend on all 64 bits.
inline std::uint64_t mix(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

template <typename T, typename Wide>
std::size_t count_capped(const T* base, std::size_t n, std::ptrdiff_t stride_bytes,
                         std::size_t cap) {
  if (cap == 0 || n == 0) return 0;
  // Open addressing, at most half full: the table only ever holds `cap` keys.
  std::size_t size = 16;
  while (size < 2 * cap) size <<= 1;
  // The size is a power of two at least twice cap, so the mask wraps probes. For example, cap 10
  // gives 16, then 32.
  std::vector<std::uint64_t> keys(size);
  std::vector<std::uint8_t> used(size, 0);
  const std::size_t mask = size - 1;
  const char* p = reinterpret_cast<const char*>(base);
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i, p += stride_bytes) {
    T v;
    // memcpy reads an element at any byte stride, whether aligned or not.
    std::memcpy(&v, p, sizeof v);
    const std::uint64_t k = key_of(static_cast<Wide>(v));
    std::size_t slot = mix(k) & mask;
    while (used[slot] && keys[slot] != k) slot = (slot + 1) & mask;
    // The probe stopped on an equal key, so the value was already counted.
    if (used[slot]) continue;
    used[slot] = 1;
    keys[slot] = k;
    // The result is min(distinct values, cap). The table never passes half full, so a probe always
    // ends on an empty slot or on the key.
    if (++count == cap) break;
  }
  return count;
}

}  // namespace

std::size_t count_distinct_capped(const std::int16_t* b, std::size_t n, std::ptrdiff_t s,
                                  std::size_t cap) {
  return count_capped<std::int16_t, std::int64_t>(b, n, s, cap);
}
std::size_t count_distinct_capped(const std::int32_t* b, std::size_t n, std::ptrdiff_t s,
                                  std::size_t cap) {
  return count_capped<std::int32_t, std::int64_t>(b, n, s, cap);
}
std::size_t count_distinct_capped(const std::int64_t* b, std::size_t n, std::ptrdiff_t s,
                                  std::size_t cap) {
  return count_capped<std::int64_t, std::int64_t>(b, n, s, cap);
}
std::size_t count_distinct_capped(const float* b, std::size_t n, std::ptrdiff_t s,
                                  std::size_t cap) {
  return count_capped<float, double>(b, n, s, cap);
}
std::size_t count_distinct_capped(const double* b, std::size_t n, std::ptrdiff_t s,
                                  std::size_t cap) {
  return count_capped<double, double>(b, n, s, cap);
}

}  // namespace kelo::core
