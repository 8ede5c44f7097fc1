/*
 * Copies selected rows and columns of strided tables into a dense row-major output buffer,
 * accepting negative positions counted from the end. Each public entry first bounds-checks its
 * positions with check_positions, then dispatches on element size to a template whose memcpy size
 * is a compile-time constant for common sizes. gather reads one table with row and column strides;
 * gather_columns reads separate columns sharing an element size; gather_columns_as_double converts
 * each typed element to double.
 */
#include "kelo/gather.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kelo::core {
namespace {

// Negative positions count from the end: -1 with size 5 gives 4. Callers check positions first, so
// the result is in range.
inline std::size_t normalise(std::int64_t p, std::size_t size) {
  return static_cast<std::size_t>(p < 0 ? p + static_cast<std::int64_t>(size) : p);
}

// N is the element size when it is known at compile time, 0 otherwise. The loops follow the
// source layout: row by row for a row-major table, column by column for a column-major one,
// so that the reads of one pass stay within one row or one column.
template <std::size_t N>
void gather_impl(const TableView& t, const std::int64_t* rows, std::size_t n_rows,
                 const std::int64_t* cols, std::size_t n_cols, char* out) {
  // A nonzero N lets the compiler fix the copy size; 0 falls back to the runtime element size.
  const std::size_t size = N ? N : t.elem_size;
  const char* base = static_cast<const char*>(t.base);
  auto row_at = [&](std::size_t i) {
    return static_cast<std::ptrdiff_t>(normalise(rows[i], t.rows)) * t.row_stride;
  };
  auto col_at = [&](std::size_t j) {
    return static_cast<std::ptrdiff_t>(normalise(cols[j], t.cols)) * t.col_stride;
  };
  // The smaller stride is treated as the contiguous direction; equal strides choose rows.
  const bool by_rows = std::abs(t.col_stride) <= std::abs(t.row_stride);
  if (by_rows) {
    for (std::size_t i = 0; i < n_rows; ++i) {
      const char* row = base + row_at(i);
      // Output is row-major: element (i, j) sits at (i * n_cols + j) * size bytes in both loop
      // orders.
      char* o = out + i * n_cols * size;
      for (std::size_t j = 0; j < n_cols; ++j, o += size) std::memcpy(o, row + col_at(j), size);
    }
  } else {
    for (std::size_t j = 0; j < n_cols; ++j) {
      const char* col = base + col_at(j);
      char* o = out + j * size;
      for (std::size_t i = 0; i < n_rows; ++i, o += n_cols * size) {
        std::memcpy(o, col + row_at(i), size);
      }
    }
  }
}

// Each column has its own base and stride, but all share column_rows and the element size.
template <std::size_t N>
void gather_columns_impl(const ColumnView* columns, std::size_t n_cols, std::size_t column_rows,
                         std::size_t elem_size, const std::int64_t* rows, std::size_t n_rows,
                         char* out) {
  const std::size_t size = N ? N : elem_size;
  for (std::size_t j = 0; j < n_cols; ++j) {
    const char* base = static_cast<const char*>(columns[j].base);
    char* o = out + j * size;
    for (std::size_t i = 0; i < n_rows; ++i, o += n_cols * size) {
      std::memcpy(o, base + static_cast<std::ptrdiff_t>(normalise(rows[i], column_rows)) *
                                columns[j].stride,
                  size);
    }
  }
}

// memcpy reads a value of type T at any address, so column data need not be aligned for T.
template <typename T>
void column_as_double(const TypedColumnView& c, std::size_t column_rows, const std::int64_t* rows,
                      std::size_t n_rows, double* out, std::size_t out_stride) {
  const char* base = static_cast<const char*>(c.base);
  for (std::size_t i = 0; i < n_rows; ++i, out += out_stride) {
    T v;
    std::memcpy(&v, base + static_cast<std::ptrdiff_t>(normalise(rows[i], column_rows)) * c.stride,
                sizeof v);
    *out = static_cast<double>(v);
  }
}

}  // namespace

// Accepts positions in [-size, size); with size 0 every position is rejected. Throws
// std::out_of_range naming the position, axis and size.
void check_positions(const std::int64_t* pos, std::size_t n, std::size_t size, int axis) {
  const auto limit = static_cast<std::int64_t>(size);
  for (std::size_t i = 0; i < n; ++i) {
    if (pos[i] >= limit || pos[i] < -limit) {
      throw std::out_of_range("index " + std::to_string(pos[i]) + " is out of bounds for axis " +
                              std::to_string(axis) + " with size " + std::to_string(size));
    }
  }
}

// Both position arrays are checked before any byte is written, so a bad index leaves out
// untouched.
void gather(const TableView& table, const std::int64_t* rows, std::size_t n_rows,
            const std::int64_t* cols, std::size_t n_cols, void* out) {
  check_positions(rows, n_rows, table.rows, 0);
  check_positions(cols, n_cols, table.cols, 1);
  char* o = static_cast<char*>(out);
  // Sizes 1, 2, 4, 8 and 16 get fixed-size copies; any other size uses the runtime path.
  switch (table.elem_size) {
    case 1: return gather_impl<1>(table, rows, n_rows, cols, n_cols, o);
    case 2: return gather_impl<2>(table, rows, n_rows, cols, n_cols, o);
    case 4: return gather_impl<4>(table, rows, n_rows, cols, n_cols, o);
    case 8: return gather_impl<8>(table, rows, n_rows, cols, n_cols, o);
    case 16: return gather_impl<16>(table, rows, n_rows, cols, n_cols, o);
    default: return gather_impl<0>(table, rows, n_rows, cols, n_cols, o);
  }
}

// Only rows are checked; the column list is given directly, so there are no column positions to
// check.
void gather_columns(const ColumnView* columns, std::size_t n_cols, std::size_t column_rows,
                    std::size_t elem_size, const std::int64_t* rows, std::size_t n_rows,
                    void* out) {
  check_positions(rows, n_rows, column_rows, 0);
  char* o = static_cast<char*>(out);
  switch (elem_size) {
    case 1: return gather_columns_impl<1>(columns, n_cols, column_rows, 1, rows, n_rows, o);
    case 2: return gather_columns_impl<2>(columns, n_cols, column_rows, 2, rows, n_rows, o);
    case 4: return gather_columns_impl<4>(columns, n_cols, column_rows, 4, rows, n_rows, o);
    case 8: return gather_columns_impl<8>(columns, n_cols, column_rows, 8, rows, n_rows, o);
    default:
      return gather_columns_impl<0>(columns, n_cols, column_rows, elem_size, rows, n_rows, o);
  }
}

void gather_columns_as_double(const TypedColumnView* columns, std::size_t n_cols,
                              std::size_t column_rows, const std::int64_t* rows,
                              std::size_t n_rows, double* out) {
  check_positions(rows, n_rows, column_rows, 0);
  for (std::size_t j = 0; j < n_cols; ++j) {
    const TypedColumnView& c = columns[j];
    // Column j starts at out + j and advances by n_cols per row, giving the same row-major layout
    // as gather.
    double* o = out + j;
    switch (c.type) {
      case ElementType::kInt8: column_as_double<std::int8_t>(c, column_rows, rows, n_rows, o, n_cols); break;
      case ElementType::kInt16: column_as_double<std::int16_t>(c, column_rows, rows, n_rows, o, n_cols); break;
      case ElementType::kInt32: column_as_double<std::int32_t>(c, column_rows, rows, n_rows, o, n_cols); break;
      case ElementType::kInt64: column_as_double<std::int64_t>(c, column_rows, rows, n_rows, o, n_cols); break;
      case ElementType::kUInt8: column_as_double<std::uint8_t>(c, column_rows, rows, n_rows, o, n_cols); break;
      case ElementType::kUInt16: column_as_double<std::uint16_t>(c, column_rows, rows, n_rows, o, n_cols); break;
      case ElementType::kUInt32: column_as_double<std::uint32_t>(c, column_rows, rows, n_rows, o, n_cols); break;
      case ElementType::kUInt64: column_as_double<std::uint64_t>(c, column_rows, rows, n_rows, o, n_cols); break;
      case ElementType::kFloat32: column_as_double<float>(c, column_rows, rows, n_rows, o, n_cols); break;
      case ElementType::kFloat64: column_as_double<double>(c, column_rows, rows, n_rows, o, n_cols); break;
    }
  }
}

}  // namespace kelo::core
