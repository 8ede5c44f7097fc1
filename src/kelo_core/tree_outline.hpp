// The printed outline of a segmentation tree (tree_traversal of both tree families).
#pragma once

#include <string>

#include "kelo_core/bind/common.hpp"

namespace kelo {

// The deepest indent, in tabs, that an outline's first line may start at. A line indented
// further is no longer read as an outline; the bound also keeps a wrong argument from asking
// for gigabytes of tabs.
constexpr py::ssize_t kMaxOutlineIndent = 10000;

// Refuses an indent beyond kMaxOutlineIndent with ValueError. A negative indent indents
// nothing, as "\t" * indent does.
inline void check_outline_indent(py::ssize_t indent) {
  if (indent > kMaxOutlineIndent) {
    raise(PyExc_ValueError, "tree_traversal() indent must be at most " +
                                std::to_string(kMaxOutlineIndent) + " tabs, not " +
                                std::to_string(indent));
  }
}

}  // namespace kelo
