// Helpers of kelo_core.utils that other modules of the package call from C++.
#pragma once

#include "kelo_core/bind/common.hpp"

#include <pybind11/numpy.h>

#include <array>
#include <string>

namespace kelo::utils {

// guess_cont_cat_col(data, names_col): (categorical names, continuous names), each a
// one-dimensional array of text.
py::tuple guess_cont_cat_col(py::object data, py::object names_col);

// Why guess_cont_cat_col types the column at `position` of `data` (a data frame or a 2-D
// array) continuous, in words: "2 distinct values in 1,500 rows; a column of numbers is typed
// categorical only when ...". Empty when the typing makes it categorical.
std::string typed_continuous_because(py::object data, std::size_t position);

// The training, validation and test row positions of a table of `n_rows` rows, as three
// integer arrays (split_dataset returns the same positions as tuples).
std::array<py::array, 3> split_positions(py::object n_rows, py::object splits,
                                         py::object random_seed);

}  // namespace kelo::utils
