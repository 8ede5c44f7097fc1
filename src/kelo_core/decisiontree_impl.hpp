// Shared by the files of kelo_core.decisiontree: small helpers over Python objects and the
// functions one file defines for another (configuration, growth, the issue scores, classes).
#pragma once

#include <string>

#include "kelo_core/decisiontree_engine.hpp"
#include "kelo_core/tree_columns.hpp"

namespace kelo::decisiontree {

// ---- small helpers ------------------------------------------------------------------------

inline py::module_ np() { return numpy(); }
inline py::module_ pd() { return pandas(); }

// Python rich comparison reduced to a bool, so numpy scalars and Python numbers compare by their
// own rules.
inline bool greater(py::handle a, py::handle b) { return compare_bool(a, b, Py_GT); }

inline bool contains(py::handle container, py::handle item) {
  // -1 means the membership test raised. That error is rethrown instead of being read as "absent".
  const int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

inline py::object abs_of(py::handle v) { return checked(PyNumber_Absolute(v.ptr())); }
// These go through the Python number protocol, so results keep Python types: int + int stays an
// int, and numpy scalars follow numpy.
inline py::object minus(py::handle a, py::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object plus(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object times(py::handle a, py::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object divide(py::handle a, py::handle b) {
  return checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
inline py::object compare_eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline py::object compare_le(py::handle a, py::handle b) { return compare(a, b, Py_LE); }
inline py::object compare_gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
inline py::ssize_t index_of(py::handle v) {
  // PyNumber_Index accepts only integer-like values: 3 and True work, 3.0 raises TypeError.
  py::object i = checked(PyNumber_Index(v.ptr()));
  return i.cast<py::ssize_t>();
}

// Builds the message even when logging is off, so callers test debug_on() first.
inline void debug(const std::string& message) { import("logging").attr("debug")(message); }

// slice(None) is the ":" of frame.iloc[:, j].
inline py::object slice_all() { return builtins_attr("slice")(py::none()); }

// frame.iloc[:, j]
inline py::object column_at(py::handle frame, py::handle j) {
  return frame.attr("iloc")[py::make_tuple(slice_all(), j)];
}

// A boolean numpy array of n entries from a comparison result (numpy answers a failed
// element-wise comparison with one scalar).
inline py::object bool_array(py::handle values, py::ssize_t n) {
  py::object arr = np().attr("asarray")(values, "dtype"_a = "bool");
  if (arr.attr("ndim").cast<int>() == 0) {
    // For example, a comparison that numpy answers with a single False becomes n False entries, so
    // masks keep one entry per row.
    return np().attr("full")(n, arr.attr("item")(), "dtype"_a = "bool");
  }
  return arr;
}

inline py::object as_numpy(py::handle values) { return np().attr("asarray")(values); }

inline py::object both(py::handle a, py::handle b) { return np().attr("logical_and")(a, b); }

inline py::object utils_attr(const char* name) { return import("kelo_core.utils").attr(name); }

// Position of `label` among the columns of x when it is one of them, else -1.
inline py::ssize_t position_if_column(py::handle x, py::handle label) {
  py::object columns = x.attr("columns");
  // Checking membership first turns a missing label into -1 instead of a KeyError from get_loc.
  if (!contains(columns, label)) return -1;
  return columns.attr("get_loc")(label).cast<py::ssize_t>();
}

inline py::object label_at(py::handle x, py::handle position) {
  // None before any split is found, so debug text and outlines print None for nodes that were not
  // split.
  if (position.is_none()) return py::none();
  // Positional lookup: position 2 gives the third column label.
  return x.attr("columns")[position];
}

inline py::ssize_t len_of(py::handle h) { return py::len(h); }

// ---- the classes (decisiontree.cpp, decisiontree_growth.cpp) ------------------------------

struct Classes {
  // py::handle holds no reference, so these objects must be kept alive by something else while
  // they are used.
  py::handle base, kelo, proxy, correlation, skew;
  py::handle node_attribute;
};
Classes& classes();

// BaseDecisionTree and KeloBaseDecisionTree (decisiontree_growth.cpp).
void base_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build,
               py::object segment_name, py::kwargs);
bool base_isleaf(py::object self);
bool base_stop_split(py::object self);
void base_build(py::object self);
py::object create_split_node(py::object self, py::object predicate, py::object split_value,
                             py::object split_symbol, py::object child_class,
                             py::object column_name);
py::dict get_segments(py::object self);
void tree_traversal(py::object self, py::object indent);
py::dict get_state(py::object self);
void kelo_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build,
               py::object segment_name, py::kwargs kwargs);
bool kelo_isleaf(py::object self);
bool kelo_is_valid_segment(py::object self);
py::tuple kelo_find_best_split(py::object self);
py::object kelo_issue_segments_by_feature(py::object self);

// The three issue scores of the per-call path (decisiontree_scores.cpp).
py::object proxy_calculate_score(py::object self);
py::object proxy_score_segment(py::object self, py::object acol, py::object segment);
py::object proxy_split_categorical(py::object self, py::object split_col_idx);
py::object proxy_split_continuous(py::object self, py::object split_value,
                                  py::object split_col_idx);
py::object corr_diff_abs(py::object self, py::object amask1, py::object amask2,
                         py::object acol);
py::object corr_calculate_score(py::object self);
py::object corr_split_categorical(py::object self, py::object split_col_idx);
py::object corr_split_continuous(py::object self, py::object row_value, py::object split_col_idx);
py::object corr_score_segment(py::object self, py::object acol, py::object segment);
py::object skew_masked_segment(py::object self, py::object masked_segment);
py::object skew_split_categorical(py::object self, py::object split_col_idx);
py::object skew_split_continuous(py::object self, py::object split_value,
                                 py::object split_col_idx);
py::object skew_calculate_score(py::object self);
py::object skew_score_segment(py::object self, py::object, py::object segment);

}  // namespace kelo::decisiontree
