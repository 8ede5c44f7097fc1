/*
 * Tests count_distinct_capped, which counts distinct fixed-width values read at a byte stride and
 * stops at a cap, and hash_bytes. The cases cover the cap, empty input, how floats compare (signed
 * zeros equal, all NaNs one value), reading one column of a row-major table by its row stride, and
 * that the hash depends on every byte and on the length but not on the address alignment.
 */
#include "kelo/distinct.hpp"
#include "kelo/hash.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace {

using kelo::core::count_distinct_capped;
using kelo::core::hash_bytes;

TEST(CountDistinct, CountsUpToTheCap) {
  std::vector<std::int64_t> v(10000);
  std::iota(v.begin(), v.end(), 0);
  // The arguments are data, count, stride in bytes and cap. With cap 1<<20 all 10000 values are
  // counted, cap 11 returns 11, and cap 0 or an empty range returns 0.
  EXPECT_EQ(count_distinct_capped(v.data(), v.size(), 8, 1u << 20), 10000u);
  EXPECT_EQ(count_distinct_capped(v.data(), v.size(), 8, 11), 11u);
  EXPECT_EQ(count_distinct_capped(v.data(), v.size(), 8, 0), 0u);
  EXPECT_EQ(count_distinct_capped(v.data(), 0, 8, 5), 0u);
  const std::vector<std::int16_t> small{3, -3, 3, 7};
  // A stride of 2 bytes reads each int16 in turn, and the repeated 3 leaves 3 distinct values.
  EXPECT_EQ(count_distinct_capped(small.data(), small.size(), 2, 100), 3u);
}

TEST(CountDistinct, FloatsTreatNaNAsOneValueAndSignedZerosAsEqual) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> d{0.0, -0.0, nan, -nan, 1.5, 1.5};
  // 0.0 and -0.0 count as one value, the two NaNs as one and the two 1.5s as one, which makes 3.
  EXPECT_EQ(count_distinct_capped(d.data(), d.size(), 8, 100), 3u);
  const std::vector<float> f{0.0f, -0.0f, std::nanf(""), 2.0f};
  EXPECT_EQ(count_distinct_capped(f.data(), f.size(), 4, 100), 3u);
}

TEST(CountDistinct, ReadsAColumnOfARowMajorTable) {
  // 4 rows x 3 columns; column 1 holds 5, 6, 5, 6.
  const std::vector<std::int32_t> t{1, 5, 9, 2, 6, 9, 3, 5, 9, 4, 6, 9};
  // Starting at element 1 with a 12-byte stride reads 5, 6, 5, 6. Starting at element 2 reads four
  // 9s.
  EXPECT_EQ(count_distinct_capped(t.data() + 1, 4, 3 * sizeof(std::int32_t), 100), 2u);
  EXPECT_EQ(count_distinct_capped(t.data() + 2, 4, 3 * sizeof(std::int32_t), 100), 1u);
}

TEST(HashBytes, EqualBytesEqualHashesAndEveryByteMatters) {
  std::vector<unsigned char> a(1000);
  // Multiplying by 31 makes neighbouring bytes differ, so each single-bit flip below changes
  // distinct data.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<unsigned char>(i * 31);
  std::vector<unsigned char> b = a;
  EXPECT_EQ(hash_bytes(a.data(), a.size()), hash_bytes(b.data(), b.size()));
  // The positions include both ends and the bytes on either side of offset 32.
  for (std::size_t pos : {0u, 7u, 31u, 32u, 500u, 995u, 999u}) {
    b = a;
    b[pos] ^= 1;
    EXPECT_NE(hash_bytes(a.data(), a.size()), hash_bytes(b.data(), b.size())) << pos;
  }
  // Length enters the hash: a prefix differs from the whole.
  EXPECT_NE(hash_bytes(a.data(), 40), hash_bytes(a.data(), 41));
  EXPECT_NE(hash_bytes(a.data(), 0), hash_bytes(a.data(), 1));
  // Alignment does not.
  std::vector<unsigned char> shifted(a.size() + 1);
  // The copy starts one byte into its buffer, so the same bytes are hashed from a different
  // alignment.
  std::copy(a.begin(), a.end(), shifted.begin() + 1);
  EXPECT_EQ(hash_bytes(a.data(), a.size()), hash_bytes(shifted.data() + 1, a.size()));
}

}  // namespace
