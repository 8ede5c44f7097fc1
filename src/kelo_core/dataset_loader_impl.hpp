// What the two halves of DatasetLoader's construction share: dataset_loader.cpp checks the
// arguments, invents a protected attribute when none is named and applies the transforms;
// dataset_loader_assembly.cpp splits the rows and builds the initial dataset.
#pragma once

#include <optional>
#include <vector>

#include "kelo_core/bind/common.hpp"

#include <pybind11/numpy.h>

namespace kelo::loader {

bool is_frame(py::handle obj);

// Position of the first entry of `names` equal to `name`.
std::optional<std::size_t> position_of(py::handle names, py::handle name);

// Refuses `names` (the text names of 'names_col') when they are not as many as the table's
// `cols` columns.
void check_width(const py::array& names, std::size_t cols);

// Python's unpacking of `obj` into exactly n items, with its messages.
std::vector<py::object> unpack(py::handle obj, std::size_t n);

// The second half of the construction: stores `bias_params`, the split proportions, the
// initial dataset (made by `dataset_cls`), its history, the test data and an empty list of
// repaired datasets on the loader `self`.
void assemble(py::object self, py::object data, py::array names, py::array cat, py::array cont,
              py::object bias_params, py::object splits_arg, py::object name,
              py::handle dataset_cls);

}  // namespace kelo::loader
