// The neighbour search of the individual-fairness metrics: the ten nearest rows of every row
// of a table in its standardised feature space, nearest first, as scikit-learn's ball tree
// finds them (the tree's order of equally near rows included).
#pragma once

#include <cstdint>

#include <pybind11/numpy.h>

#include "kelo_core/bind/common.hpp"

namespace kelo {

using NeighbourPositions = py::array_t<std::int64_t, py::array::c_style>;

struct NeighbourSearch {
  NeighbourPositions positions;  // n x 10 row positions
  py::array rows_from_tree;      // the rows whose list the ball tree gave, ascending
};

// Standardises `data` with scikit-learn's StandardScaler and finds every row's neighbours.
// Errors of the scaler and of the tree (fewer than ten rows, text columns, missing values)
// reach the caller as scikit-learn raises them.
NeighbourSearch find_neighbours(py::handle data);

}  // namespace kelo
