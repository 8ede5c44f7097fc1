// How every reader of a table's values takes `object` values that are all numbers: as those
// numbers. Given roles, the loader hands on every column of a table with one `object` column
// as objects; the trees, the default models and the issue statistics read such values by this
// one rule, so such a table gives the figures of the table of those numbers.
//
// The rule. An `object` column is read as numbers when every value is a real number or missing
// and at least one is a number that is not a boolean:
//   - integers: Python ints of any size (int subclasses too), numpy integers and anything else
//     numbers.Integral holds, read by their index (operator.index);
//   - booleans, Python's and numpy's, as 0 and 1, but only beside other numbers: a column of
//     booleans alone (missing values beside them or not) is a category and stays as given;
//   - floats (numpy's float64 among them), decimal.Decimal, fractions.Fraction, numpy floats and
//     anything else numbers.Real holds, read by their float (float(value));
//   - missing: None, a float NaN, a Decimal NaN (a signaling one as well, which float() refuses).
// Its dtype: int64 when all values are integers or booleans within int64; uint64 when they are
// non-negative and some need it; float64 otherwise (integers that fit neither, or any float,
// Decimal, Fraction, other real number or missing value beside them). A column holding
// anything else (text, bytes, complex numbers, pd.NA, dates, any other object), a column of
// nothing but None, and a column with a value whose index or float cannot be taken (a float()
// overflowing, numpy's timedelta64 among the integers) come back as given.
#pragma once

#include "kelo_core/bind/common.hpp"

#include <vector>

namespace kelo::column_numbers {

// The kind letter of a numpy dtype ('f', 'i', 'u', 'b', 'O', ...).
char dtype_kind(py::handle dtype);

// Whether `dtype` is numpy's own (not a pandas extension dtype).
bool is_numpy_dtype(py::handle dtype);

// The values of the `object` array `objects`, each held by a reference of its own, taken
// before any Python code runs: a reader of objects reads these, never the array. The array is
// often the caller's own storage, and reading calls into Python (type checks, an index, a
// float, a type's name), where a value, or another thread while the interpreter lock is let
// go, may rewrite it and free what it held. A null slot (an array numpy has not filled) is
// None, as numpy reads it.
std::vector<py::object> held_values(const py::array& objects);

// An `object` column (a Series) read by the rule above: the Series of those numbers, with the
// column's index and name, when it holds numbers; any other column as given. It reads the
// values the column held when called (each held, before any Python code runs), whatever an
// index, a float or another thread writes into the column meanwhile.
py::object numbers_of_objects(py::handle column);

// `values` (a Series, or anything numpy reads) as a numpy array; one dimension of objects read
// by the rule above as the array of those numbers (numbers_of_objects).
py::object number_values(py::handle values);

// number_values for an array of any shape: a table of objects read by the rule above, all its
// values at once, as the table of those numbers, of one dtype for all its values.
py::object number_array(py::handle values);

// A table as an estimator reads it: a DataFrame with each `object` column read by the rule
// above (a shallow copy when one is; the frame itself when none is), a numpy array of objects
// read all at once (number_array) when they are all numbers or missing; anything else as given.
py::object number_table(py::handle table);

}  // namespace kelo::column_numbers
