/*
 * Checks the gather routines, which copy a selection of rows and columns into a dense row-major
 * output. TableView locates element (r, c) from a base pointer plus byte strides for rows and
 * columns and an element size. That lets one routine read row-major, column-major and odd-sized
 * elements. gather_columns takes one pointer and stride per column instead, and
 * gather_columns_as_double also converts each column's type. Negative positions count from the
 * end. Every position is checked first, and a bad one raises std::out_of_range with a numpy-style
 * message.
 */
#include "kelo/gather.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

using kelo::core::gather;
using kelo::core::TableView;

// A 4 x 3 row-major table of doubles: value = 10 * row + col.
struct Table {
  std::vector<double> data;
  Table() {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 3; ++c) data.push_back(10 * r + c);
  }
  // Fields: data, 4 rows, 3 columns, a row stride of 24 bytes, a column stride of 8 bytes and an
  // element size of 8.
  TableView view() const { return {data.data(), 4, 3, 3 * sizeof(double), sizeof(double), 8}; }
};

TEST(Gather, SelectsRowsAndColumnsInTheOrderGiven) {
  const Table t;
  const std::vector<std::int64_t> rows{3, 0, 0, -1}, cols{2, 0};
  std::vector<double> out(rows.size() * cols.size());
  gather(t.view(), rows.data(), rows.size(), cols.data(), cols.size(), out.data());
  // Output is row by row in the requested order: row 3 gives 32, 30; row 0 twice gives 2, 0; -1 is
  // the last row, so 32, 30 again.
  EXPECT_EQ(out, (std::vector<double>{32, 30, 2, 0, 2, 0, 32, 30}));
}

TEST(Gather, ReadsTransposedAndNarrowElements) {
  // Column-major 2 x 3 table of int16: element (r, c) at r + 2c.
  const std::vector<std::int16_t> cm{1, 2, 3, 4, 5, 6};
  // A row stride of 2 bytes and a column stride of 4 bytes make element (1, c) sit at index 1 +
  // 2c.
  const TableView v{cm.data(), 2, 3, sizeof(std::int16_t), 2 * sizeof(std::int16_t), 2};
  const std::vector<std::int64_t> rows{1}, cols{0, 1, 2};
  std::vector<std::int16_t> out(3);
  gather(v, rows.data(), 1, cols.data(), 3, out.data());
  // Row 1 reads cm[1], cm[3] and cm[5].
  EXPECT_EQ(out, (std::vector<std::int16_t>{2, 4, 6}));

  // An element size without a fixed-size path.
  const std::array<char, 6> bytes{'a', 'b', 'c', 'd', 'e', 'f'};
  // Three-byte elements: row 1 starts at byte 3, so the copied block is "def".
  const TableView three{bytes.data(), 2, 1, 3, 3, 3};
  const std::vector<std::int64_t> second{1}, only{0};
  std::array<char, 3> got{};
  gather(three, second.data(), 1, only.data(), 1, got.data());
  EXPECT_EQ(std::string(got.begin(), got.end()), "def");
}

TEST(Gather, ColumnsHeldApartGiveTheSameBlock) {
  const Table t;
  // The same table as three separate columns, the middle one read with a stride.
  std::vector<double> c0, c2, c1_spaced;
  for (int r = 0; r < 4; ++r) {
    c0.push_back(10 * r);
    c1_spaced.push_back(10 * r + 1);
    c1_spaced.push_back(-1);
    c2.push_back(10 * r + 2);
  }
  // Each ColumnView is a pointer and a byte stride; 16 skips the -1 filler in c1_spaced. The order
  // c2, c1, c0 mirrors cols {2, 1, 0} below.
  const kelo::core::ColumnView columns[] = {
      {c2.data(), 8}, {c1_spaced.data(), 16}, {c0.data(), 8}};
  const std::vector<std::int64_t> rows{1, -1, 0}, cols{2, 1, 0};
  std::vector<double> from_columns(9), from_table(9);
  // The 4 is the row count that positions are checked against, as the failure on position 4 below
  // shows.
  kelo::core::gather_columns(columns, 3, 4, 8, rows.data(), rows.size(), from_columns.data());
  gather(t.view(), rows.data(), rows.size(), cols.data(), cols.size(), from_table.data());
  EXPECT_EQ(from_columns, from_table);
  // The first output is row 1, column 2 of the table: 10 * 1 + 2.
  EXPECT_EQ(from_columns[0], 12);
  const std::vector<std::int64_t> bad{4};
  EXPECT_THROW(kelo::core::gather_columns(columns, 3, 4, 8, bad.data(), 1, from_columns.data()),
               std::out_of_range);
}

TEST(Gather, ColumnsOfMixedTypesAreReadAsDoubles) {
  using kelo::core::ElementType;
  // 2^53 + 1 has no exact double, so the expected value uses the same static_cast the conversion
  // must match.
  const std::vector<std::int64_t> ints{(std::int64_t{1} << 53) + 1, -3, 7};
  const std::vector<float> floats{0.5f, 1.25f, -2.0f};
  const std::vector<std::uint8_t> bytes{200, 1, 2};
  const kelo::core::TypedColumnView columns[] = {{ints.data(), 8, ElementType::kInt64},
                                                 {floats.data(), 4, ElementType::kFloat32},
                                                 {bytes.data(), 1, ElementType::kUInt8}};
  const std::vector<std::int64_t> rows{2, 0};
  std::vector<double> out(6);
  // The output is row-major: row 2 gives 7, -2, 200's neighbour 2, then row 0 gives the int64
  // value, 0.5 and 200.
  kelo::core::gather_columns_as_double(columns, 3, 3, rows.data(), 2, out.data());
  EXPECT_EQ(out, (std::vector<double>{7, -2.0, 2, static_cast<double>((std::int64_t{1} << 53) + 1),
                                      0.5, 200}));
  // With 3 rows the lowest accepted position is -3, so -4 is rejected.
  const std::vector<std::int64_t> bad{-4};
  EXPECT_THROW(kelo::core::gather_columns_as_double(columns, 3, 3, bad.data(), 1, out.data()),
               std::out_of_range);
}

// The first position is valid and the second is not; out[0] staying -1 shows that all positions
// are checked before anything is written.
TEST(Gather, OutOfRangePositionsRaiseBeforeReading) {
  const Table t;
  const std::vector<std::int64_t> ok_cols{0};
  std::vector<double> out(8, -1.0);
  for (const auto& [row, message] : std::vector<std::pair<std::int64_t, std::string>>{
           {4, "index 4 is out of bounds for axis 0 with size 4"},
           {-5, "index -5 is out of bounds for axis 0 with size 4"}}) {
    const std::vector<std::int64_t> rows{0, row};
    try {
      gather(t.view(), rows.data(), 2, ok_cols.data(), 1, out.data());
      FAIL() << "expected an error";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_EQ(out[0], -1.0);  // nothing written
  }
  // A column position equal to the column count is also rejected.
  const std::vector<std::int64_t> rows{0}, bad_cols{3};
  EXPECT_THROW(gather(t.view(), rows.data(), 1, bad_cols.data(), 1, out.data()),
               std::out_of_range);
}

}  // namespace
