// What the issue analysis steps (protected statistics, profiler, leakage) share: the training
// table as the core's sweeps read it, the rows a segment mask selects, the thresholds registry
// and the native forms of numpy's mean and corrcoef.
//
// A step sweeps each segment's rows of the table once or twice and the core answers every
// feature at once (kelo/segment_stats.hpp), bit for bit as numpy would. Tables
// the native path cannot read (texts, objects other than numbers, float16/32 whose numpy mean
// keeps their own precision) and callables other than numpy's own go through Python with the
// same slices.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "kelo/segment_stats.hpp"
#include "kelo_core/bind/common.hpp"

namespace kelo::issues {

using darray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using positions = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// A dataset's x_train and its feature names; a table of objects that are all numbers is read
// as the table of those numbers (column_numbers::number_array).
class Training {
 public:
  explicit Training(py::handle dataset);

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  const py::list& names() const { return names_; }
  const py::array& x() const { return x_; }
  // True when numpy's mean and corrcoef of its columns can be computed natively.
  bool numeric() const { return numeric_; }
  core::Table table() const;

  // Column i of the rows at `rows` (numpy's `x_train[mask][:, i]`), for a Python callable.
  py::object segment_column(const py::object& segment, std::size_t i) const;
  // x_train[rows]: the segment's rows, taken once per segment for the Python paths.
  py::object segment(const positions& rows) const;
  // Column i of x_train.
  py::object column(std::size_t i) const;
  // The core's sweeps over blocks of this table's columns (KELO_NUM_THREADS threads).
  core::SegmentSweeper& sweeper() const { return *sweeper_; }

 private:
  py::array x_;
  py::list names_;
  darray values_;
  std::size_t rows_ = 0, cols_ = 0;
  bool numeric_ = false;
  std::shared_ptr<core::SegmentSweeper> sweeper_;
};

// numpy.arange(rows)[mask]: the positions a segment mask selects, in order, with numpy's own
// IndexError for a mask of another length.
positions selected_rows(py::handle mask, std::size_t rows);

// A per-row array of the training rows (labels, protected values): numpy.asarray of it, objects
// that are all numbers as those numbers (column_numbers::number_values), with numpy's
// IndexError for a boolean mask when its length is not `rows`.
py::array per_row(py::handle values, std::size_t rows);

// The values of a per-row array as float64, or nothing when numpy cannot convert them (the
// Python path then lets numpy report it).
std::optional<darray> as_double(const py::array& values);

// Values of `values` at `rows` (numpy's `values[mask]`).
py::object take(const py::array& values, const positions& rows);

// Appends (step, name, value) rows for the settings to the store's `thresholds`, created
// empty when no store of the chain shows it. The rows are built whole before the list grows.
void register_thresholds(py::handle store, const char* step, py::handle self,
                         std::initializer_list<const char*> settings);

// Entry [0][1] of metric(x, y) as Python takes it (two successive subscripts).
py::object entry01(const py::object& result);

// One constructor parameter of a step and the attribute that keeps it.
struct Setting {
  const char* param;
  const char* attribute;
  py::object default_value;
};

// Makes the step class `name` in kelo_core.pipelines.steps (a Step subclass on abc.ABCMeta).
// Its constructor takes `settings` by position or keyword, in table order, and keeps each
// unchanged (its default when omitted) in its attribute; execute(log, pipeline) runs `run`.
using StepBody = void (*)(py::object self, py::object log, py::object pipeline);
void define_step(const char* name, const std::string& doc, const std::vector<Setting>& settings,
                 StepBody run);

// A list of texts (column names for pandas).
py::list names(std::initializer_list<const char*> items);

// `v <op> threshold` (op: Py_GT, Py_LT, Py_GE, ...) for a numpy float64 value: a Python
// number compares as a double, anything else through numpy's comparison (and its errors).
bool compare(double v, int op, py::handle threshold);

}  // namespace kelo::issues
