// Per-row values (predictions, labels, group values) converted once at the binding edge for the
// counting kernels of kelo/confusion.hpp.
//
// Values are read by position: the argument goes through numpy.asarray, so a pandas index is
// never consulted. Numbers the kernels can compare with numpy's own rules (integers, booleans,
// float64) are handed over as buffers; anything else (texts, objects, float32) is compared by
// numpy's == and handed over as match codes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kelo/confusion.hpp"
#include "kelo_core/bind/common.hpp"
#include <pybind11/numpy.h>

namespace kelo {

// Columns at least this long are counted without the interpreter lock; shorter ones count
// faster than the lock changes hands.
constexpr std::size_t kReleaseLockFrom = 1 << 16;

// The comparison value as the kernels see it, or nothing when numpy must compare (a value
// whose equality with numbers the kernels cannot reproduce).
std::optional<core::MatchValue> match_value(py::handle value);

class Rows {
 public:
  // numpy.asarray(obj); `what` names the argument in errors. None is a TypeError, anything
  // but one dimension a ValueError.
  Rows(py::handle obj, const char* what);

  std::size_t size() const { return size_; }
  const char* what() const { return what_; }
  const py::array& array() const { return array_; }
  bool numeric() const { return values_.numeric(); }
  core::RowValues values() const { return values_; }

  // The rows as float64 (numpy's conversion; a text raises numpy's ValueError).
  py::array_t<double> as_double() const;

  // Match codes against (a, b), kept alive by `storage` when they had to be computed.
  core::RowValues codes(py::handle a, py::handle b, std::vector<std::uint8_t>& storage) const;

  // Match codes against (a, b) as one byte per row.
  std::vector<std::uint8_t> code_bytes(py::handle a, py::handle b) const;

 private:
  const char* what_;
  // Plain references: a default-made py::array would allocate an empty numpy array.
  py::array array_;
  py::object numbers_;  // int64 or float64, C-contiguous, when numeric
  core::RowValues values_;
  std::size_t size_ = 0;
};

// ValueError unless both hold the same number of rows.
void require_same_rows(const Rows& a, const Rows& b);

// numpy's `a == b`, row by row.
std::vector<std::uint8_t> rows_equal(const Rows& a, const Rows& b);

// The confusion counts of predictions against labels, optionally by group, in one pass.
core::ConfusionTable confusion(const Rows& pred, const Rows& label, const Rows* group,
                               py::handle positive, py::handle negative, py::handle privileged,
                               py::handle unprivileged);

}  // namespace kelo
