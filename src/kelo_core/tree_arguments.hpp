// Constructor arguments that both tree families (the issue trees and the exploratory tree) read
// the same way.
#pragma once

#include <string>

#include "kelo_core/bind/common.hpp"

namespace kelo {

// The node's row mask from the constructor's `mask`: every row of a table of `rows` rows when
// the argument is empty, else the argument as an array of one boolean per row. Anything else
// is refused naming the argument: TypeError for a value that is not a one-dimensional sequence
// of booleans, IndexError for another number of entries.
inline py::object node_mask(py::handle mask, py::ssize_t rows) {
  const Py_ssize_t entries = PyObject_Length(mask.ptr());
  if (entries == 0) return numpy().attr("ones")(rows, "dtype"_a = "bool");
  const std::string refused =
      "__init__() argument 'mask' must be a one-dimensional sequence of booleans, got ";
  if (entries < 0) {
    PyErr_Clear();
    raise(PyExc_TypeError, refused + str(py::type::handle_of(mask).attr("__name__")));
  }
  py::object array = numpy().attr("array")(mask);
  const int ndim = array.attr("ndim").cast<int>();
  if (ndim != 1 || str(array.attr("dtype").attr("kind")) != "b") {
    raise(PyExc_TypeError, refused + "dtype " + str(array.attr("dtype")) +
                               (ndim == 1 ? "" : " in " + std::to_string(ndim) + " dimensions"));
  }
  if (entries != rows) {
    raise(PyExc_IndexError, "__init__() argument 'mask' holds " + std::to_string(entries) +
                                " entries for a table of " + std::to_string(rows) + " rows");
  }
  return array;
}

}  // namespace kelo
