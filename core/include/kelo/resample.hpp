// Rebalancing of the rows of one segment: within each outcome, the privileged and the
// unprivileged rows are drawn with replacement to one common count.
//
// The draws reproduce numpy bit for bit: a generator made by numpy.random.default_rng(seed)
// (SeedSequence feeding PCG64) and its choice(positions, size=k, replace=True), which draws
// each position with numpy's bounded-integer method (Lemire's multiply-and-reject on 32-bit
// outputs, kept in a half-used 64-bit output between calls).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelo::core {

using uint128 = unsigned __int128;

// numpy's PCG64 bit generator, with its buffered 32-bit output.
class Pcg64 {
 public:
  // The generator that numpy.random.default_rng(seed) makes for a non-negative integer seed
  // given as its 32-bit words, least significant first (the seed 0 is one word 0).
  static Pcg64 from_seed_words(const std::uint32_t* words, std::size_t n);
  static Pcg64 from_seed(std::uint64_t seed);
  // A generator in a given state (numpy's bit_generator.state fields).
  static Pcg64 from_state(uint128 state, uint128 inc, bool has_uint32, std::uint32_t uinteger);

  std::uint64_t next64();
  std::uint32_t next32();
  // numpy's integers(0, n) for one value; n >= 1 (n == 1 consumes nothing).
  std::uint64_t below(std::uint64_t n);

  uint128 state() const { return state_; }
  uint128 inc() const { return inc_; }
  bool has_uint32() const { return has_uint32_; }
  std::uint32_t uinteger() const { return uinteger_; }

 private:
  void step();
  uint128 state_ = 0, inc_ = 0;
  bool has_uint32_ = false;
  std::uint32_t uinteger_ = 0;
};

using Positions = std::vector<std::int64_t>;

// The four cells of a segment, in the order the result lists them.
enum Cell : int { kUnprivilegedPositive, kPrivilegedPositive, kUnprivilegedNegative,
                  kPrivilegedNegative };
using CellRows = std::array<Positions, 4>;

// Codes per row: the label's bit 0 marks the positive outcome and bit 1 the negative one; the
// group's bit 0 marks the privileged value and bit 1 the unprivileged one. A row may carry
// both bits (two equal values) and then belongs to both cells; a row without bits to none.
// Fills `cells` with each cell's positions in ascending order (earlier contents are dropped,
// the memory is kept for the next call).
void split_cells(const std::uint8_t* label_codes, const std::uint8_t* group_codes,
                 std::size_t n, CellRows& cells);

// The common count of an outcome: the truncation of small * (1 - ratio) + large * ratio,
// evaluated as written (the real form in doubles; a NaN or infinite value throws
// std::domain_error, a value beyond int64 std::overflow_error).
std::int64_t resample_target(std::int64_t a, std::int64_t b, double ratio);
std::int64_t resample_target(std::int64_t a, std::int64_t b, std::int64_t ratio);

// Which outcomes are drawn and how many positions each cell ends with: an outcome whose target
// is positive and whose two cells are both non-empty gets `target` positions per cell, drawn
// with replacement; any other cell keeps its own positions.
struct DrawPlan {
  bool positive = false, negative = false;
  std::array<std::size_t, 4> sizes{};
};
DrawPlan plan_draws(const CellRows& cells, std::int64_t positive_target,
                    std::int64_t negative_target);

// Writes the positions of each cell into out[c] (plan.sizes[c] of them), drawing in the fixed
// order unprivileged positive, privileged positive, unprivileged negative, privileged negative.
void draw_cells(const CellRows& cells, const DrawPlan& plan, Pcg64& rng,
                std::int64_t* const out[4]);

// Appends rows[samples[i]] for each of the n samples to `out`.
void append_rows(const std::int64_t* samples, std::size_t n, const std::int64_t* rows,
                 Positions& out);

// Copies whole rows: out row i = table row positions[i]; rows of `row_bytes` bytes,
// `row_stride` bytes apart. Positions must lie in the table (the caller checks them).
void gather_rows(const void* table, std::ptrdiff_t row_stride, std::size_t row_bytes,
                 const std::int64_t* positions, std::size_t n, void* out);

}  // namespace kelo::core
