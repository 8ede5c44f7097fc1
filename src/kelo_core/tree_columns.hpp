// How both tree families (the issue trees and the exploratory tree) hand a column of numbers to
// the growth engine (kelo/tree_engine.hpp): converted to float64 once, at the hand-off, with
// the dtype whose arithmetic numpy's cut values and comparisons follow (tree_columns.cpp); how
// an `object` column of numbers hands over those numbers (column_numbers.hpp); and how a
// `category` column hands over its codes.
#pragma once

#include <cstdint>
#include <vector>

#include "kelo/tree_quantile.hpp"
#include "kelo_core/bind/common.hpp"
#include "kelo_core/column_numbers.hpp"

namespace kelo::tree_columns {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Objects that are all numbers are read as those numbers, by the rule every reader shares.
using column_numbers::dtype_kind;
using column_numbers::is_numpy_dtype;
using column_numbers::number_values;
using column_numbers::numbers_of_objects;

// A column of numbers as the engine reads it.
struct Numbers {
  DoubleArray values;  // float64, contiguous
  core::tree::ValueType type = core::tree::ValueType::kFloat64;
};

// The values of `column` (a Series or an array of numpy's dtypes) as float64 and the
// arithmetic of its dtype. False, the engine cannot give numpy's cut values on the column, for
// a dtype that is not numpy's, floats wider than float64, 64-bit integers beyond 2^53 (a double
// does not hold them), values that are not numbers, and booleans unless `booleans` (numpy's
// quantile refuses them; as 0 and 1 they are plain float64 values).
bool continuous_numbers(py::handle column, bool booleans, Numbers& out);

// frame.iloc[:, j] as both tree families read its values, on every growth path: an `object`
// column of numbers as the column of those numbers (numbers_of_objects).
py::object column_values(py::handle frame, py::handle j);

// The level codes of a categorical column as the engine reads them.
struct Levels {
  std::vector<std::int32_t> codes;  // a level per row, 0 .. n_levels - 1
  std::int32_t n_levels = 0;
  std::int32_t missing_code = -1;   // the level of a missing value, if any
  py::object uniques;               // the value of each level, by code
};

// Whether `dtype` is pandas' `category` dtype.
bool is_category(py::handle dtype);

// A `category` column (a Series) as levels: its own codes, a missing value one more level
// after the categories, and the level values as the column's values read through numpy
// (Series.to_numpy: the categories in their dtype, widened as pandas widens them beside a
// missing value), so the column splits as the column of its values does. False for categories
// that are not numpy's numbers or objects.
bool category_levels(py::handle column, Levels& out);

// Whether a column (a Series) holds text: a str or bytes among its values, or among its
// categories for a `category` column.
bool holds_text(py::handle column);

// The level values pandas.factorize found in a column of dtype `dtype`, in that dtype:
// factorize widens numbers (int8 levels come back as int64, float32 ones as float64), while
// pandas.unique, which the node-by-node search reads, keeps the column's dtype.
py::object level_values(py::handle uniques, py::handle dtype);

}  // namespace kelo::tree_columns
