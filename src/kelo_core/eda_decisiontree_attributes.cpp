// kelo_core.eda_decisiontree: node attributes made when first read (an engine-grown node's mask,
// segment name and path conditions; the rows of x and y that a mask selects).
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kelo_core/eda_decisiontree_impl.hpp"
#include "kelo_core/eda_support.hpp"

namespace kelo::eda_tree {

namespace {

// A boolean mask of `n` rows, true at a node's row positions.
py::object mask_of(py::ssize_t n, py::handle rows) {
  py::array_t<bool> flags(n);
  bool* f = flags.mutable_data();
  std::fill(f, f + n, false);
  const eda::RowSpan span = eda::row_span(rows);
  const std::int64_t* p = span.data();
  for (std::size_t i = 0; i < span.size(); ++i) {
    if (p[i] < 0 || p[i] >= n) raise(PyExc_IndexError, "row position out of range");
    f[p[i]] = true;
  }
  return std::move(flags);
}

// The conditions of a path extended by one more.
py::object extended(const py::object& conditions, const py::tuple& condition) {
  if (!PyTuple_Check(conditions.ptr())) {
    py::list out = builtins_attr("list")(conditions);
    out.append(condition);
    return py::tuple(out);
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(conditions.ptr());
  py::tuple out(n + 1);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(conditions.ptr(), i);
    Py_INCREF(item);
    PyTuple_SET_ITEM(out.ptr(), i, item);
  }
  Py_INCREF(condition.ptr());
  PyTuple_SET_ITEM(out.ptr(), n, condition.ptr());
  return std::move(out);
}

}  // namespace

py::object node_attribute_get(py::object self, py::object node, py::object) {
  if (node.is_none()) return self;
  const std::string name = self.attr("name").cast<std::string>();
  py::dict d = node.attr("__dict__");
  py::object value;
  if (name == "mask") {
    if (!d.contains(eda::kRows)) {
      raise_missing_attribute(node, "mask");
    }
    value = mask_of(py::len(node.attr("x")), d[eda::kRows]);
  } else if (name == "segment_name" || name == eda::kConditions) {
    if (!d.contains(eda::kParent)) {
      raise_missing_attribute(node, name);
    }
    // Walk up to the nearest node that knows its path, then extend it downwards.
    std::vector<py::object> chain;
    py::object at = node;
    while (true) {
      py::dict ad = at.attr("__dict__");
      if (ad.contains(name) || !ad.contains(eda::kParent)) break;
      chain.push_back(at);
      at = ad[eda::kParent];
    }
    py::object known = at.attr(name.c_str());
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      py::tuple cond = (*it).attr("__dict__")[eda::kCondition];
      if (name == eda::kConditions) {
        known = extended(known, cond);
      } else {
        const std::string op = py::str(cond[1]);
        const bool quoted = op == "==" || op == "!=";
        const std::string text = str(cond[0]) + " " + op + " " +
                                 (quoted ? "\"" + str(cond[2]) + "\"" : str(cond[2]));
        const std::string before = known.cast<std::string>();
        known = py::str(before.empty() ? text : before + " and " + text);
      }
      if (it + 1 != chain.rend()) (*it).attr("__dict__")[py::str(name)] = known;
    }
    value = known;
  } else if (name == "x_mask") {
    value = node.attr("x").attr("iloc")[node.attr("mask")];
  } else {
    value = node.attr("y")[node.attr("mask")];
  }
  d[py::str(name)] = value;
  return value;
}

}  // namespace kelo::eda_tree
