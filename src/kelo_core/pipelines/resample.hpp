// Rebalancing of segments at the binding edge: numpy arrays and Python values converted once
// for the core's cell split, draws and row gathers (kelo/resample.hpp).
#pragma once

#include <optional>
#include <vector>

#include <pybind11/numpy.h>

#include "kelo/resample.hpp"
#include "kelo_core/bind/common.hpp"
#include "kelo_core/pipelines/steps.hpp"

namespace kelo {

// A generator as numpy.random.default_rng(seed) makes it. Integer seeds are seeded here; any
// other seed numpy accepts is handed to numpy, whose generator state is read (and, for a
// generator passed as the seed, written back by `finish`, as numpy would have advanced it).
class SeededDraws {
 public:
  explicit SeededDraws(py::handle seed);
  core::Pcg64& rng() { return rng_; }
  void finish();

 private:
  core::Pcg64 rng_;
  py::object generator_;  // a generator given as the seed
};


// The common counts of the positive and negative outcome for the given cells (the core's
// formula for integer and real ratios, Python's arithmetic for any other kind of number).
std::pair<std::int64_t, std::int64_t> resample_targets(const core::CellRows& cells,
                                                       py::handle ratio);

// The rows of `array` (any number of dimensions, rows along the first axis) at `positions`,
// which lie within the array, as a new array: one copy for plain element types, numpy's take
// for object arrays.
py::array take_rows(const py::array& array, const std::vector<std::int64_t>& positions);

// The per-row codes the core splits cells by: labels against (positive, negative) and
// protected values against (privileged, unprivileged).
struct RowCodes {
  std::vector<std::uint8_t> label, group;
};
RowCodes row_codes(py::handle label, py::handle protected_values, const BiasValues& outcomes);

// The four position arrays of a draw as a tuple of int64 arrays.
py::tuple sample_tuple(const core::CellRows& samples);

}  // namespace kelo
