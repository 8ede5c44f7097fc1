/*
 * Resamples rows using a 128-bit permuted congruential generator, seeded through the SeedSequence
 * scheme, with bounded draws in numpy's manner. split_cells sorts row positions into four cells by
 * label and group code, and resample_target picks a common size between two counts. plan_draws
 * decides, per outcome, whether its two cells are drawn to that size. draw_cells then samples with
 * replacement, and append_rows and gather_rows turn the samples into row positions and copied row
 * bytes. Every draw advances the one generator, so the order of draws fixes the result.
 */
#include "kelo/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>


namespace kelo::core {
namespace {

// SeedSequence constants.
constexpr std::uint32_t kInitA = 0x43b0d7e5u;
constexpr std::uint32_t kMultA = 0x931e8875u;
constexpr std::uint32_t kInitB = 0x8b51f9ddu;
constexpr std::uint32_t kMultB = 0x58f38dedu;
constexpr std::uint32_t kMixMultL = 0xca01f9ddu;
constexpr std::uint32_t kMixMultR = 0x4973f715u;
constexpr int kXShift = 16;
constexpr std::size_t kPoolSize = 4;

// hash_const advances on every call, so each word is hashed with a different multiplier and the
// sequence of calls fixes the result.
std::uint32_t hashmix(std::uint32_t value, std::uint32_t& hash_const) {
  value ^= hash_const;
  hash_const *= kMultA;
  value *= hash_const;
  value ^= value >> kXShift;
  return value;
}

std::uint32_t mix(std::uint32_t x, std::uint32_t y) {
  std::uint32_t r = kMixMultL * x - kMixMultR * y;
  r ^= r >> kXShift;
  return r;
}

constexpr uint128 kMultiplier =
    (static_cast<uint128>(0x2360ED051FC65DA4ull) << 64) | 0x4385DF649FCCF645ull;

inline std::uint64_t rotr64(std::uint64_t v, unsigned r) {
  // Masking the left shift keeps a rotation by 0 from shifting by 64, which C++ leaves undefined.
  return (v >> r) | (v << ((64u - r) & 63u));
}

}  // namespace

Pcg64 Pcg64::from_seed_words(const std::uint32_t* words, std::size_t n) {
  // SeedSequence: hash the entropy into a pool of four words, mix the pool, then draw the
  // eight words of the generator's seed and increment from it.
  std::array<std::uint32_t, kPoolSize> pool{};
  std::uint32_t hash_const = kInitA;
  for (std::size_t i = 0; i < kPoolSize; ++i) {
    // With fewer than four words the pool is padded with zeros; with n = 0 it is hashed from four
    // zeros.
    pool[i] = hashmix(i < n ? words[i] : 0u, hash_const);
  }
  for (std::size_t src = 0; src < kPoolSize; ++src) {
    for (std::size_t dst = 0; dst < kPoolSize; ++dst) {
      if (src != dst) pool[dst] = mix(pool[dst], hashmix(pool[src], hash_const));
    }
  }
  // Words past the fourth are folded into every pool word, and only after the pool has been mixed
  // with itself.
  for (std::size_t src = kPoolSize; src < n; ++src) {
    for (std::size_t dst = 0; dst < kPoolSize; ++dst) {
      pool[dst] = mix(pool[dst], hashmix(words[src], hash_const));
    }
  }
  std::uint32_t state32[8];
  std::uint32_t hb = kInitB;
  // The eight output words cycle twice over the pool, each scrambled by its own step of a second
  // multiplier sequence.
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint32_t v = pool[i % kPoolSize];
    v ^= hb;
    hb *= kMultB;
    v *= hb;
    v ^= v >> kXShift;
    state32[i] = v;
  }
  std::uint64_t w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = static_cast<std::uint64_t>(state32[2 * i]) |
           (static_cast<std::uint64_t>(state32[2 * i + 1]) << 32);
  }
  const uint128 seed = (static_cast<uint128>(w[0]) << 64) | w[1];
  const uint128 seq = (static_cast<uint128>(w[2]) << 64) | w[3];
  Pcg64 g;
  // The increment is forced odd. The state is then seeded by a step from zero, an addition of the
  // seed, and another step.
  g.inc_ = (seq << 1) | 1u;
  g.state_ = 0;
  g.step();
  g.state_ += seed;
  g.step();
  return g;
}

Pcg64 Pcg64::from_seed(std::uint64_t seed) {
  const std::uint32_t words[2] = {static_cast<std::uint32_t>(seed),
                                  static_cast<std::uint32_t>(seed >> 32)};
  // A seed below 2^32 is passed as one word, so seed 5 hashes {5} and not {5, 0}.
  return from_seed_words(words, (seed >> 32) ? 2 : 1);
}

Pcg64 Pcg64::from_state(uint128 state, uint128 inc, bool has_uint32, std::uint32_t uinteger) {
  Pcg64 g;
  g.state_ = state;
  g.inc_ = inc;
  g.has_uint32_ = has_uint32;
  g.uinteger_ = uinteger;
  return g;
}

void Pcg64::step() { state_ = state_ * kMultiplier + inc_; }

std::uint64_t Pcg64::next64() {
  step();
  const auto hi = static_cast<std::uint64_t>(state_ >> 64);
  const auto lo = static_cast<std::uint64_t>(state_);
  // The top six state bits, 0 to 63, set the rotation applied to the XOR of the two halves.
  return rotr64(hi ^ lo, static_cast<unsigned>(state_ >> 122));
}

std::uint32_t Pcg64::next32() {
  if (has_uint32_) {
    has_uint32_ = false;
    return uinteger_;
  }
  // Each 64-bit draw serves two calls: the low half now and the high half on the next call.
  const std::uint64_t v = next64();
  has_uint32_ = true;
  uinteger_ = static_cast<std::uint32_t>(v >> 32);
  return static_cast<std::uint32_t>(v);
}

std::uint64_t Pcg64::below(std::uint64_t n) {
  const std::uint64_t rng = n - 1;  // numpy bounds by the largest value, not the count
  // n = 1 returns 0 without advancing the generator.
  if (rng == 0) return 0;
  if (rng == 0xFFFFFFFFull) return next32();
  if (rng < 0xFFFFFFFFull) {
    // A 32-bit draw is multiplied by n: the high half is the result and the low half decides
    // rejection. The threshold (2^32 - n) mod n, for example 1 for n = 3, discards the draws that
    // would make some results likelier. The leftover < excl test skips the modulo whenever it
    // cannot matter, since the threshold is always below n.
    const auto excl = static_cast<std::uint32_t>(n);
    std::uint64_t m = static_cast<std::uint64_t>(next32()) * excl;
    auto leftover = static_cast<std::uint32_t>(m);
    if (leftover < excl) {
      const std::uint32_t threshold = (0xFFFFFFFFu - static_cast<std::uint32_t>(rng)) % excl;
      while (leftover < threshold) {
        m = static_cast<std::uint64_t>(next32()) * excl;
        leftover = static_cast<std::uint32_t>(m);
      }
    }
    return m >> 32;
  }
  if (rng == ~0ull) return next64();
  // The same method with 64-bit draws and a 128-bit product.
  uint128 m = static_cast<uint128>(next64()) * n;
  auto leftover = static_cast<std::uint64_t>(m);
  if (leftover < n) {
    const std::uint64_t threshold = (~0ull - rng) % n;
    while (leftover < threshold) {
      m = static_cast<uint128>(next64()) * n;
      leftover = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

void split_cells(const std::uint8_t* label_codes, const std::uint8_t* group_codes,
                 std::size_t n, CellRows& cells) {
  std::array<std::size_t, 4> counts{};
  auto cells_of = [&](std::size_t i, auto&& add) {
    const unsigned l = label_codes[i], g = group_codes[i];
    // Rows with either code 0 join no cell; a row with both bits of a code set joins each matching
    // cell.
    if (!l || !g) return;
    if (l & 1u) {
      if (g & 2u) add(kUnprivilegedPositive);
      if (g & 1u) add(kPrivilegedPositive);
    }
    if (l & 2u) {
      if (g & 2u) add(kUnprivilegedNegative);
      if (g & 1u) add(kPrivilegedNegative);
    }
  };
  // A counting pass sizes each cell before the filling pass, which leaves the positions in each
  // cell ascending.
  for (std::size_t i = 0; i < n; ++i) cells_of(i, [&](int c) { ++counts[c]; });
  for (int c = 0; c < 4; ++c) {
    cells[c].clear();
    cells[c].reserve(counts[c]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    cells_of(i, [&](int c) { cells[c].push_back(static_cast<std::int64_t>(i)); });
  }
}

namespace {
std::int64_t truncate_target(double v) {
  if (std::isnan(v) || std::isinf(v)) throw std::domain_error("the resampling target is not finite");
  const double t = std::trunc(v);
  // 2^63 is exact in a double, so this test keeps the truncated value within int64's range before
  // the cast.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
    throw std::overflow_error("the resampling target is out of range");
  }
  return static_cast<std::int64_t>(t);
}
}  // namespace

std::int64_t resample_target(std::int64_t a, std::int64_t b, double ratio) {
  const std::int64_t small = a < b ? a : b, large = a < b ? b : a;
  // Moves from the smaller count toward the larger: counts 10 and 30 with ratio 0.25 give 7.5 +
  // 7.5 = 15, ratio 0 gives the smaller count and ratio 1 the larger.
  const double low = static_cast<double>(small) * (1.0 - ratio);
  const double high = static_cast<double>(large) * ratio;
  return truncate_target(low + high);
}

std::int64_t resample_target(std::int64_t a, std::int64_t b, std::int64_t ratio) {
  const std::int64_t small = a < b ? a : b, large = a < b ? b : a;
  // Computed in 128 bits so that an int64 overflow shows up as a range error; ratio 2 gives 2 *
  // large - small.
  const __int128 v = static_cast<__int128>(small) * (1 - static_cast<__int128>(ratio)) +
                     static_cast<__int128>(large) * ratio;
  if (v > INT64_MAX || v < INT64_MIN) throw std::overflow_error("the resampling target is out of range");
  return static_cast<std::int64_t>(v);
}

DrawPlan plan_draws(const CellRows& cells, std::int64_t positive_target,
                    std::int64_t negative_target) {
  DrawPlan plan;
  auto outcome = [&](int first, int second, std::int64_t target, bool& drawn) {
    // An outcome is drawn only with a positive target and both cells non-empty. Both cells then
    // take the target size; otherwise each keeps its own size.
    drawn = target > 0 && !cells[first].empty() && !cells[second].empty();
    for (int c : {first, second}) {
      plan.sizes[c] = drawn ? static_cast<std::size_t>(target) : cells[c].size();
    }
  };
  outcome(kUnprivilegedPositive, kPrivilegedPositive, positive_target, plan.positive);
  outcome(kUnprivilegedNegative, kPrivilegedNegative, negative_target, plan.negative);
  return plan;
}

void draw_cells(const CellRows& cells, const DrawPlan& plan, Pcg64& rng,
                std::int64_t* const out[4]) {
  for (int c = 0; c < 4; ++c) {
    const Positions& from = cells[c];
    // Cells numbered below kUnprivilegedNegative follow the positive decision and the others the
    // negative one; out[c] must hold plan.sizes[c] entries.
    const bool drawn = c < kUnprivilegedNegative ? plan.positive : plan.negative;
    if (!drawn) {
      std::copy(from.begin(), from.end(), out[c]);
      continue;
    }
    const std::uint64_t n = from.size();
    // Draws with replacement. A drawn cell is never empty, so below always receives an n of at
    // least 1.
    for (std::size_t i = 0; i < plan.sizes[c]; ++i) out[c][i] = from[rng.below(n)];
  }
}

void append_rows(const std::int64_t* samples, std::size_t n, const std::int64_t* rows,
                 Positions& out) {
  const std::size_t start = out.size();
  out.resize(start + n);
  for (std::size_t i = 0; i < n; ++i) out[start + i] = rows[samples[i]];
}

namespace {

// N is the row size when it is known at compile time (the copy is then a plain load and
// store), 0 otherwise.
template <std::size_t N>
void copy_rows(const char* base, std::ptrdiff_t row_stride, std::size_t row_bytes,
               const std::int64_t* positions, std::size_t begin, std::size_t end, char* dst) {
  const std::size_t size = N ? N : row_bytes;
  for (std::size_t i = begin; i < end; ++i) {
    // Prefetches the row needed sixteen copies later; row_stride is signed, so a position may step
    // backwards through the table.
    if (i + 16 < end) __builtin_prefetch(base + positions[i + 16] * row_stride);
    std::memcpy(dst + i * size, base + positions[i] * row_stride, size);
  }
}

}  // namespace

void gather_rows(const void* table, std::ptrdiff_t row_stride, std::size_t row_bytes,
                 const std::int64_t* positions, std::size_t n, void* out) {
  const char* base = static_cast<const char*>(table);
  char* dst = static_cast<char*>(out);
  // Common widths get a copy with a compile-time size, and any other width falls back to a memcpy
  // sized at run time.
  switch (row_bytes) {
    case 1: return copy_rows<1>(base, row_stride, 1, positions, 0, n, dst);
    case 2: return copy_rows<2>(base, row_stride, 2, positions, 0, n, dst);
    case 4: return copy_rows<4>(base, row_stride, 4, positions, 0, n, dst);
    case 8: return copy_rows<8>(base, row_stride, 8, positions, 0, n, dst);
    case 16: return copy_rows<16>(base, row_stride, 16, positions, 0, n, dst);
    default: return copy_rows<0>(base, row_stride, row_bytes, positions, 0, n, dst);
  }
}

}  // namespace kelo::core
