// Helpers of kelo_core.utils that other modules of the package call from C++.
#pragma once

#include "kelo_core/bind/common.hpp"

#include <pybind11/numpy.h>

#include <array>

namespace kelo::utils {

// guess_cont_cat_col(data, names_col): (categorical names, continuous names), each a
// one-dimensional array of text.
py::tuple guess_cont_cat_col(py::object data, py::object names_col);

// The training, validation and test row positions of a table of `n_rows` rows, as three
// integer arrays (split_dataset returns the same positions as tuples).
std::array<py::array, 3> split_positions(py::object n_rows, py::object splits,
                                         py::object random_seed);

}  // namespace kelo::utils
