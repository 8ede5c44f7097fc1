// Helpers shared by the exploratory tree and the exploratory pipeline: class codes of target
// samples and the random stream of the permutation tests.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

#include "kelo/eda_stats.hpp"
#include "kelo_core/bind/common.hpp"

namespace kelo::eda {

// Pauses Python's cyclic garbage collector while many objects are made at once (each pass
// over the older objects would find nothing to free); restores it as it was.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

// Class codes of one or two samples by value equality (1 and 1.0 are one class; a missing
// value is a class of its own), numbered in order of first appearance over both samples.
struct ClassCodes {
  std::vector<std::int32_t> codes;  // the first sample's codes, then the second's
  std::int32_t n_classes = 0;
  std::size_t n_first = 0;
};
ClassCodes class_codes(py::handle first, py::handle second = py::handle());

// Per-class counts of codes[begin, end).
std::vector<std::int64_t> count_classes(const ClassCodes& c, std::size_t begin, std::size_t end);

// One 64-bit seed for a permutation test, drawn from numpy's process-wide generator (one draw
// per test, so a seeded generator gives repeatable p-values).
std::uint64_t draw_seed();
// The seeds of `n` tests in one call of the generator: the same seeds as n calls of draw_seed.
std::vector<std::uint64_t> draw_seeds(std::size_t n);

// The permutation test of the Hellinger distance between two samples given as class counts;
// returns (distance, p-value) as a Python tuple of floats. Raises ZeroDivisionError when one
// sample is empty and the other is not.
py::tuple hellinger_pair(const std::vector<std::int64_t>& c1, const std::vector<std::int64_t>& c2);

// Many such tests at once, the pairs' counts given as `k` counts each from `first[i]` and
// `second[i]`: the same (distance, p-value) numbers and seeds as calling hellinger_pair for each
// pair in order. A pair with one empty sample raises ZeroDivisionError after the seeds of the
// pairs before it are drawn, as the calls in order would.
struct CountPairs {
  std::vector<const std::int64_t*> first, second;
  std::vector<std::size_t> k;
  void add(const std::int64_t* a, const std::int64_t* b, std::size_t classes) {
    first.push_back(a);
    second.push_back(b);
    k.push_back(classes);
  }
};
std::vector<core::eda::HellingerTest> hellinger_pairs(const CountPairs& pairs);

}  // namespace kelo::eda

namespace kelo::eda {

// A structured split condition of a node's path: (column label, operator, value label text),
// where the value label is the decoded name without quotes. Nodes keep the tuple of their
// path's conditions under this attribute.
constexpr const char* kConditions = "_conditions";
// An engine-grown node's rows, from which its mask is made when first read: a tuple (row list,
// begin, end) naming the positions row_list[begin:end] of one int64 array the tree's nodes share.
constexpr const char* kRows = "_rows";

// The positions a node's `kRows` tuple names (valid while the tuple lives).
struct RowSpan {
  py::array_t<std::int64_t> list;
  std::size_t begin = 0, end = 0;
  const std::int64_t* data() const { return list.data() + begin; }
  std::size_t size() const { return end - begin; }
};
RowSpan row_span(py::handle rows);
// A node grown on the engine keeps its parent and its own condition; its segment name and its
// path's conditions are made from them when first read.
constexpr const char* kParent = "_parent";
constexpr const char* kCondition = "_condition";

// A valid segment of a tree as get_segments lists it: its key, its mask (or, while it is not
// made yet, the engine-grown node that makes it when read), its score and significance.
struct SegmentEntry {
  py::object key, mask, node, score, significance;
};
// The valid segments in get_segments' order (a later segment under an equal key replaces the
// earlier one in its place). With `defer_masks`, the masks of engine-grown nodes are left to be
// made when read.
std::vector<SegmentEntry> collect_segments(py::object self, bool simplified, bool defer_masks);

// True when `self.<name>` is the tree classes' own method (not overridden on the class or the
// instance).
bool is_builtin(py::handle self, const char* name);

// The demographic summary table of a tree (eda_summary.cpp).
py::object demographic_summary(py::object self, bool merge);

// KeloBaseEDADecisionTree's rule for a valid segment: significant below the threshold and with
// at least min_samples rows.
bool valid_segment(py::handle node);

// Adds get_segments, simplify_segment_name and tree_traversal to the abstract node class and
// get_demographic_summary to the concrete tree.
void add_segment_services(py::module_ m, py::object base, py::object tree);

// The conditions of a raw segment name ("col op value" joined by " and ", categorical values
// quoted), read with the shell-style tokeniser; raises what the tokeniser raises.
py::tuple parse_segment_name(py::handle name);

}  // namespace kelo::eda
