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
    raise(PyExc_TypeError, refused + type_name(mask));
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

// Refuses a column that a tree reads by its name when the table `x` holds several columns of
// that name (a name absent from the table, or one that cannot be a label, is left to the
// reading): ValueError naming the column as `subject` describes it ("the protected column 'p'
// (argument 'protected')") and how many columns share the name.
inline void require_unique_column(py::handle x, py::handle name, const std::string& subject) {
  py::object columns = x.attr("columns");
  const int present = PySequence_Contains(columns.ptr(), name.ptr());
  if (present < 0) PyErr_Clear();
  if (present != 1) return;
  py::object at = columns.attr("get_loc")(name);  // an int for a unique name
  if (py::isinstance<py::int_>(at)) return;
  const std::string count =
      py::isinstance<py::slice>(at)
          ? str(checked(PyNumber_Subtract(at.attr("stop").ptr(), at.attr("start").ptr())))
          : str(numpy().attr("count_nonzero")(at));
  raise(PyExc_ValueError, "__init__(): " + subject + " is repeated in the table x (" + count +
                              " columns are named " + kelo::repr(name) +
                              "); the tree reads this column by its name, so the name must "
                              "be unique");
}

}  // namespace kelo
