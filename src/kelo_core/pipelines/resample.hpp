// Rebalancing of segments at the binding edge: numpy arrays and Python values converted once
// for the core's cell split, draws and row gathers (kelo/resample.hpp).
#pragma once

#include <optional>
#include <string>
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


// One rebalanced segment: the positions each cell is made of, as the four int64 arrays of
// the result's index tuple, and where their values lie.
struct Span {
  const std::int64_t* data;
  std::size_t size;
};
struct Resampled {
  py::tuple samples;
  std::array<Span, 4> spans;
};

// Rebalances the rows with the given codes (see RowCodes): cells, targets from `ratio` (the
// core's formula for integer and real ratios, Python's arithmetic for any other kind of
// number) and the draws of a generator made from `seed`. A ratio whose target is not finite
// or beyond 64 bits is refused naming it as `ratio_source` says ("f() argument 'ratio'").
Resampled resample_cells(const std::uint8_t* label_codes, const std::uint8_t* group_codes,
                         std::size_t n, py::handle ratio, const std::string& ratio_source,
                         py::handle seed);

// The rows of `array` (any number of dimensions, rows along the first axis) at the positions
// of the spans, one after the other, as a new array: one copy for plain element types,
// numpy's take for object arrays. The positions lie within the array.
py::array take_rows(const py::array& array, const std::vector<Span>& positions);

// The per-row codes the core splits cells by: labels against (positive, negative) and
// protected values against (privileged, unprivileged).
struct RowCodes {
  std::vector<std::uint8_t> label, group;
};
RowCodes row_codes(py::handle label, py::handle protected_values, const BiasValues& outcomes);

}  // namespace kelo
