// Row and column selection from a table held in one strided buffer (a numpy array of any
// plain element type), into a new row-major block. Positions follow numpy's rules: a
// negative position counts from the end; one outside the table raises before anything is
// read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelo::core {

struct TableView {
  const void* base;          // element (0, 0)
  std::size_t rows, cols;
  std::ptrdiff_t row_stride;  // bytes
  std::ptrdiff_t col_stride;  // bytes
  std::size_t elem_size;      // bytes
};

// Throws std::out_of_range("index 7 is out of bounds for axis 0 with size 5") when a row
// (axis 0) or column (axis 1) position lies outside the table.
void check_positions(const std::int64_t* pos, std::size_t n, std::size_t size, int axis);

// out[i * n_cols + j] = table[rows[i], cols[j]]; `out` holds n_rows * n_cols elements.
// Checks every position first.
void gather(const TableView& table, const std::int64_t* rows, std::size_t n_rows,
            const std::int64_t* cols, std::size_t n_cols, void* out);

// One column held on its own (a column of a data frame): element r at base + r * stride.
struct ColumnView {
  const void* base;
  std::ptrdiff_t stride;  // bytes
};

// out[i * n_cols + j] = columns[j][rows[i]] for columns of `column_rows` elements of
// `elem_size` bytes each. Checks every position first.
void gather_columns(const ColumnView* columns, std::size_t n_cols, std::size_t column_rows,
                    std::size_t elem_size, const std::int64_t* rows, std::size_t n_rows,
                    void* out);

// Numeric element types of a column read with conversion.
enum class ElementType { kInt8, kInt16, kInt32, kInt64, kUInt8, kUInt16, kUInt32, kUInt64,
                         kFloat32, kFloat64 };

struct TypedColumnView {
  const void* base;
  std::ptrdiff_t stride;  // bytes
  ElementType type;
};

// out[i * n_cols + j] = double(columns[j][rows[i]]), each value converted as a C cast does
// (integers round to the nearest double). Checks every position first.
void gather_columns_as_double(const TypedColumnView* columns, std::size_t n_cols,
                              std::size_t column_rows, const std::int64_t* rows,
                              std::size_t n_rows, double* out);

}  // namespace kelo::core
