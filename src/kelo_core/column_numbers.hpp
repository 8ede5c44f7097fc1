// How every reader of a table's values takes `object` values that are all numbers: as those
// numbers. Given roles, the loader hands on every column of a table with one `object` column
// as objects; the trees, the default models and the issue statistics read such values by this
// one rule, so such a table gives the figures of the table of those numbers.
#pragma once

#include "kelo_core/bind/common.hpp"

namespace kelo::column_numbers {

// The kind letter of a numpy dtype ('f', 'i', 'u', 'b', 'O', ...).
char dtype_kind(py::handle dtype);

// Whether `dtype` is numpy's own (not a pandas extension dtype).
bool is_numpy_dtype(py::handle dtype);

// The column of numbers that an `object` column (a Series) holds when every value is a number
// (a Python or numpy integer or float; not a bool, text or bytes) or missing (None, NaN): the
// column pandas infers from the values (Series.infer_objects: int64 for whole numbers, float64
// once a value is a float or missing, a numpy scalar type where every value has it), read as
// that numeric column is. Python ints, floats and None are converted here,
// anything else by pandas. Any other column comes back as given.
py::object numbers_of_objects(py::handle column);

// `values` (a Series, or anything numpy reads) as a numpy array; one dimension of objects that
// are all numbers or missing as the array of those numbers (numbers_of_objects).
py::object number_values(py::handle values);

// number_values for an array of any shape: a table of objects that are all numbers or missing
// as the table of those numbers, of one dtype for all its values (int64 when all are whole
// numbers, float64 once one is a float or missing), as numpy types a table of numbers.
py::object number_array(py::handle values);

}  // namespace kelo::column_numbers
