/*
 * Checks the resampling core against fixed expectations: a PCG64 generator whose seeding, raw
 * outputs and bounded draws must match reference sequences, the split of rows into four
 * label-by-group cells, the per-cell target sizes, and drawing with replacement into buffers sized
 * by a plan. Draws within a test share one generator, so the order of calls is part of each
 * expectation. The last test covers the helpers that turn sampled indices into row positions and
 * copy rows.
 */
#include "kelo/resample.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using namespace kelo::core;

namespace {

// Each of the k picks is an independent g.below(n), so indices in [0, n) can repeat; the cases
// below rely on this consuming the generator exactly as the code under test does.
Positions choose(Pcg64& g, std::int64_t n, std::size_t k) {
  Positions out(k);
  for (auto& v : out) v = static_cast<std::int64_t>(g.below(static_cast<std::uint64_t>(n)));
  return out;
}

// Combines two 64-bit halves into the 128-bit values returned by state() and inc().
uint128 u128(std::uint64_t hi, std::uint64_t lo) { return (static_cast<uint128>(hi) << 64) | lo; }

}  // namespace

// Reference values printed by numpy 1.24: default_rng(seed) and its choice(arange(n), size=k,
// replace=True), several calls on one generator.
TEST(Pcg64, SeedsLikeNumpy) {
  Pcg64 g = Pcg64::from_seed(4);
  // bit_generator.state of default_rng(4)
  EXPECT_TRUE(g.state() == u128(0x76339b92f88ff6f3ull, 0x4f69f00c3a703764ull));
  EXPECT_TRUE(g.inc() == u128(0xd1596989777d52acull, 0xa8edb0f4250cac59ull));
  EXPECT_EQ(g.next64(), 0xf16c1ffbb9f8274eull);
  EXPECT_EQ(g.next64(), 0x82e65ccce1a329b5ull);
}

TEST(Pcg64, ChoiceLikeNumpy) {
  struct Case {
    std::uint64_t seed;
    std::vector<std::pair<std::int64_t, Positions>> calls;
  };
  const Case cases[] = {
      {4, {{10, {7, 9, 8, 5, 9, 9, 9, 0}}, {7, {3, 4, 1, 2, 4}}, {3, {2, 1, 0, 2}}}},
      {(1ull << 40) + 123, {{1000003, {287263, 757524, 750109, 968550, 629840, 579882}}}},
      // a one-row population consumes nothing
      {0, {{1, {0, 0, 0}}, {5, {4, 3, 2}}}},
  };
  for (const auto& c : cases) {
    Pcg64 g = Pcg64::from_seed(c.seed);
    for (const auto& [n, expected] : c.calls) {
      EXPECT_EQ(choose(g, n, expected.size()), expected) << "seed " << c.seed << " n " << n;
    }
  }
}

TEST(Pcg64, FromStateContinuesTheStream) {
  Pcg64 a = Pcg64::from_seed(7);
  a.next32();  // leaves half an output buffered
  // b takes a's state and increment; the check requires b's next 64-bit output to equal a's even
  // though a has already used half an output.
  Pcg64 b = Pcg64::from_state(a.state(), a.inc(), true, 0);
  EXPECT_EQ(a.next64(), b.next64());
}

TEST(Resample, CellsAndTargets) {
  // label: 1 positive, 2 negative, 0 neither; group: 1 privileged, 2 unprivileged, 3 both
  const std::vector<std::uint8_t> label = {1, 1, 2, 2, 0, 1, 2, 1};
  // Row 5 has group 0 and lands in no cell; rows 6 and 7 have group 3 and land in both cells of
  // their label, so 7 appears in both positive cells.
  const std::vector<std::uint8_t> group = {2, 1, 2, 1, 1, 0, 3, 3};
  CellRows cells;
  // Prefilled so the check shows split_cells replaces the cell instead of appending to it.
  cells[0] = {42};  // earlier contents are dropped
  split_cells(label.data(), group.data(), label.size(), cells);
  EXPECT_EQ(cells[kUnprivilegedPositive], (Positions{0, 7}));
  EXPECT_EQ(cells[kPrivilegedPositive], (Positions{1, 7}));
  EXPECT_EQ(cells[kUnprivilegedNegative], (Positions{2, 6}));
  EXPECT_EQ(cells[kPrivilegedNegative], (Positions{3, 6}));

  struct T { std::int64_t a, b; double r; std::int64_t want; };
  // The wants follow a + r·(b − a) with the fraction dropped: 8 + 0.5·(3 − 8) = 5.5 gives 5, 0 +
  // 0.3·5 = 1.5 gives 1, and r = −1 may give a negative −2.
  for (const T& t : {T{3, 8, 1.0, 8}, T{8, 3, 0.5, 5}, T{3, 8, 0.0, 3}, T{3, 8, -1.0, -2},
                     T{3, 8, 2.0, 13}, T{0, 5, 0.3, 1}}) {
    EXPECT_EQ(resample_target(t.a, t.b, t.r), t.want) << t.a << " " << t.b << " " << t.r;
  }
  EXPECT_EQ(resample_target(3, 8, std::int64_t{2}), 13);
  EXPECT_THROW(resample_target(3, 8, 1.0 / 0.0), std::domain_error);
  EXPECT_THROW(resample_target(3, 8, 1e300), std::overflow_error);
}

// Sizes each output cell from the plan and passes raw pointers, so draw_cells only fills buffers
// it did not allocate.
CellRows draw(const CellRows& cells, std::int64_t pos, std::int64_t neg, Pcg64& g) {
  const DrawPlan plan = plan_draws(cells, pos, neg);
  CellRows out;
  std::int64_t* ptrs[4];
  for (int c = 0; c < 4; ++c) {
    out[c].resize(plan.sizes[c]);
    ptrs[c] = out[c].data();
  }
  draw_cells(cells, plan, g, ptrs);
  return out;
}

TEST(Resample, DrawsInFixedOrderAndSkipsEmptyOutcomes) {
  CellRows cells;
  cells[kUnprivilegedPositive] = {0, 1, 2};
  cells[kPrivilegedPositive] = {3, 4, 5, 6, 7, 8, 9, 10};
  cells[kUnprivilegedNegative] = {};
  cells[kPrivilegedNegative] = {11, 12};
  Pcg64 g = Pcg64::from_seed(4);
  // The negative outcome is not drawn because one of its cells is empty, so its sizes stay the
  // cell sizes 0 and 2.
  const DrawPlan plan = plan_draws(cells, 8, 2);
  EXPECT_TRUE(plan.positive);
  EXPECT_FALSE(plan.negative);
  EXPECT_EQ(plan.sizes, (std::array<std::size_t, 4>{8, 8, 0, 2}));
  const CellRows out = draw(cells, 8, 2, g);
  // the same generator draws 8 of 3 and then 8 of 8; the negative outcome is kept as it is
  Pcg64 ref = Pcg64::from_seed(4);
  Positions up = choose(ref, 3, 8), pp = choose(ref, 8, 8);
  // choose gives indices into the privileged positive cell, whose positions start at 3, so index i
  // stands for position 3 + i.
  for (auto& v : pp) v += 3;
  EXPECT_EQ(out[kUnprivilegedPositive], up);
  EXPECT_EQ(out[kPrivilegedPositive], pp);
  EXPECT_TRUE(out[kUnprivilegedNegative].empty());
  EXPECT_EQ(out[kPrivilegedNegative], (Positions{11, 12}));

  // a target of 0 keeps the cells and consumes nothing
  Pcg64 g0 = Pcg64::from_seed(4);
  EXPECT_EQ(draw(cells, 0, 0, g0), cells);
  EXPECT_EQ(g0.next64(), Pcg64::from_seed(4).next64());
}

TEST(Resample, PositionsAndRowGather) {
  const std::int64_t samples[] = {2, 0, 0, 1};
  const std::int64_t rows[] = {10, 20, 30};
  Positions pos = {99};
  // Each sample indexes rows, so {2, 0, 0, 1} appends 30, 10, 10, 20 after the existing 99.
  append_rows(samples, 4, rows, pos);
  EXPECT_EQ(pos, (Positions{99, 30, 10, 10, 20}));

  const double table[4][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}};
  const std::int64_t take[] = {3, 0, 3};
  double out[3][2];
  gather_rows(table, sizeof table[0], sizeof table[0], take, 3, out);
  EXPECT_EQ(out[0][1], 7);
  EXPECT_EQ(out[1][0], 0);
  EXPECT_EQ(out[2][0], 6);
  const std::int64_t one[] = {1, 2, 0};
  double column[3];
  // Starting at column 1 with a full-row stride but copying one double extracts that column: rows
  // 1, 2, 0 give 3, 5, 1.
  gather_rows(&table[0][1], sizeof table[0], sizeof(double), one, 3, column);
  EXPECT_EQ(column[0], 3);
  EXPECT_EQ(column[2], 1);
}
