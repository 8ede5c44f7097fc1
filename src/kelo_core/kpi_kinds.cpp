// The kinds of value a project's KPI bookkeeping relies on.
#include "kelo_core/kpi_kinds.hpp"

#include "kelo_core/kpi_keys.hpp"

#include <algorithm>

namespace kelo::kpi {
namespace {

bool is_instance_of_number_kind(py::handle value, const char* kind) {
  return is_instance(value, import("numbers").attr(kind));
}

// Whether the value can be one of a set's (the tags are reduced to their distinct values).
bool is_hashable(py::handle value) {
  if (PyObject_Hash(value.ptr()) != -1) return true;
  PyErr_Clear();
  return false;
}

// "'key' holds <value>, of type <type>, where <needed> is needed".
std::string holds(const char* key, py::handle value, const char* needed) {
  return "'" + std::string(key) + "' holds " + described(value) + ", where " + needed +
         " is needed";
}

// Texts "nan", "inf", "-inf" under the numeric keys of `mapping` become floats again.
void restore_numbers(py::handle mapping) {
  if (!PyDict_Check(mapping.ptr())) return;
  py::dict d = py::reinterpret_borrow<py::dict>(mapping);
  for_each(kNumeric, [&](const Key& k) {
    if (!d.contains(k.name)) return;
    py::object value = d[k.name];
    if (!PyUnicode_Check(value.ptr())) return;
    const std::string text = value.cast<std::string>();
    if (text == "nan" || text == "inf" || text == "-inf") d[k.name] = builtins_attr("float")(value);
  });
}

// The levels of lists, tuples and mappings in `value` (0 for any other value), counted up to one
// past `limit`: a container that holds itself is no deeper than that.
int nesting(PyObject* value, int limit) {
  const bool mapping = PyDict_Check(value);
  if (!mapping && !PyList_Check(value) && !PyTuple_Check(value)) return 0;
  if (limit <= 0) return 1;
  // Only type checks below: no Python code runs, and the borrowed items stay valid.
  int deepest = 0;
  if (mapping) {
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    while (deepest < limit && PyDict_Next(value, &pos, &key, &item)) {
      deepest = std::max(deepest, nesting(item, limit - 1));
    }
  } else {
    const Py_ssize_t size = PyList_Check(value) ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value);
    for (Py_ssize_t i = 0; i < size && deepest < limit; ++i) {
      PyObject* item = PyList_Check(value) ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i);
      deepest = std::max(deepest, nesting(item, limit - 1));
    }
  }
  return deepest + 1;
}

// kind_problem without the depth.
Problem kinds_problem(const py::dict& mapping) {
  std::string problem;
  for_each(kProjectKey, [&](const Key& k) {
    if (!problem.empty() || !mapping.contains(k.name)) return;
    py::object value = mapping[k.name];
    if ((k.flags & kList) && !PyList_Check(value.ptr())) {
      problem = holds(k.name, value, "a list");
    } else if (k.flags & kEntries) {
      for (py::handle entry : value) {
        if (!PyDict_Check(entry.ptr())) {
          problem = holds(k.name, entry, "a mapping (a KPI entry)");
          break;
        }
        py::object key = key_beyond_float(entry);
        if (key.is_none()) continue;
        problem = "'" + std::string(k.name) + "' holds an entry whose " + kelo::repr(key) +
                  " is " + described(entry[key]) + ", where a number a float can carry is needed";
        break;
      }
    } else if (k.flags & kTexts) {
      // Tags of other kinds stored by earlier versions serve as well, as long as they can be
      // told apart; new tags are texts (the KPI update refuses others).
      for (py::handle item : value) {
        if (is_hashable(item)) continue;
        problem = holds(k.name, item, "a text");
        break;
      }
    } else if ((k.flags & kMerged) && !is_number(value)) {
      problem = holds(k.name, value, "a number");
    } else if ((k.flags & kNumeric) && is_beyond_float(value)) {
      problem = holds(k.name, value, "a number a float can carry");
    }
  });
  return {problem};
}

// "project 'name' (id 3)", for messages about a stored project.
std::string project_label(py::handle name, py::handle id) {
  return "project " + kelo::repr(name) + " (id " + str(id) + ")";
}

// The error (of `type`) for a project whose stored KPIs cannot be used: `problem` says which
// value and why.
[[noreturn]] void raise_stored(py::handle name, py::handle id, const std::string& reader,
                               const std::string& problem, py::handle type) {
  raise(type, reader + "the stored KPIs of " + project_label(name, id) + " cannot be used: " +
                  problem + "; correct or remove it in the database (table \"project\", "
                  "column \"kpis\")");
}

// Raises for a cell that is neither none nor a mapping, or that nests deeper than a KPI
// mapping may (before anything copies or walks it); false for none.
bool check_cell(py::handle name, py::handle id, py::handle cell, const std::string& reader) {
  if (cell.is_none()) return false;
  if (!PyDict_Check(cell.ptr())) {
    if (is_instance(cell, import("kelo_core.db.serializer").attr("UndecodedJSON"))) {
      raise_stored(name, id, reader,
                   "the cell holds " + described(cell.attr("cell")) +
                       ", which the JSON decoder cannot read (" + str(cell.attr("reason")) + ")",
                   PyExc_ValueError);
    }
    raise_stored(name, id, reader,
                 "they are " + described(cell) + ", where a mapping is needed", PyExc_TypeError);
  }
  const Problem problem = depth_problem(cell);
  if (problem) raise_stored(name, id, reader, problem.text, problem.error);
  return true;
}

// Restores the non-finite numbers of the mapping `cell` in place and checks its kinds.
void check_contents(py::handle name, py::handle id, py::handle cell, const std::string& reader) {
  restore_non_finite(cell);
  const Problem problem = kinds_problem(py::reinterpret_borrow<py::dict>(cell));
  if (problem) raise_stored(name, id, reader, problem.text, problem.error);
}

}  // namespace

std::string described(py::handle value) {
  constexpr std::size_t kShown = 60;  // characters of its text form
  py::object shown;
  try {
    shown = py::repr(value);
  } catch (py::error_already_set& e) {
    // An integer of more digits than Python converts to text.
    if (!e.matches(PyExc_ValueError) || !PyLong_Check(value.ptr())) throw;
    return "an integer too long to show, of type " + type_name(value);
  }
  if (py::len(shown) > kShown) {
    shown = py::str(shown[py::slice(0, kShown, 1)]) + py::str("...");
  }
  return str(shown) + ", of type " + type_name(value);
}

bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()); }

bool is_number(py::handle value) { return is_instance_of_number_kind(value, "Real"); }

bool is_integer(py::handle value) { return is_instance_of_number_kind(value, "Integral"); }

bool is_beyond_float(py::handle value) {
  if (!PyLong_Check(value.ptr())) return false;  // numpy's integers fit in a float
  PyLong_AsDouble(value.ptr());
  if (!PyErr_Occurred()) return false;
  PyErr_Clear();  // the OverflowError
  return true;
}

py::object key_beyond_float(py::handle entry) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(entry.ptr(), &pos, &key, &value)) {
    if (is_beyond_float(value)) return py::reinterpret_borrow<py::object>(key);
  }
  return py::none();
}

Problem depth_problem(py::handle kpis) {
  constexpr int kBelow = kMaxDepth - 1;  // the levels below the mapping itself
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kpis.ptr(), &pos, &key, &value)) {
    if (nesting(value, kBelow) <= kBelow) continue;
    return {kelo::repr(key) + " holds lists and mappings nested more than " +
                std::to_string(kBelow) + " levels deep, where a KPI mapping may nest " +
                std::to_string(kMaxDepth) + " levels, itself included",
            PyExc_ValueError};
  }
  return {};
}

Problem kind_problem(py::handle kpis) {
  if (Problem problem = depth_problem(kpis)) return problem;
  return kinds_problem(py::reinterpret_borrow<py::dict>(kpis));
}

void restore_non_finite(py::handle kpis) {
  if (!PyDict_Check(kpis.ptr())) return;
  restore_numbers(kpis);
  py::dict d = py::reinterpret_borrow<py::dict>(kpis);
  for_each(kEntries, [&](const Key& k) {
    if (!d.contains(k.name)) return;
    py::object entries = d[k.name];
    if (!PyList_Check(entries.ptr())) return;
    for (py::handle entry : entries) restore_numbers(entry);
  });
}

py::object read_back(py::handle kpis) {
  py::object text = import("kelo_core.db.serializer").attr("json_serializer")(kpis);
  py::object back = import("json").attr("loads")(text);
  restore_non_finite(back);
  return back;
}

Problem storage_problem(py::handle kpis) {
  if (Problem deep = depth_problem(kpis)) return deep;
  py::object back;
  try {
    back = read_back(kpis);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_TypeError)) return {str(e.value()), PyExc_TypeError};
    if (e.matches(PyExc_ValueError)) return {str(e.value()), PyExc_ValueError};
    throw;
  }
  Problem problem = kind_problem(back);
  if (problem) problem.text = "as JSON gives it back, " + problem.text;
  return problem;
}

void check_stored(py::handle name, py::handle id, py::handle cell, const std::string& reader) {
  if (check_cell(name, id, cell, reader)) check_contents(name, id, cell, reader);
}

py::object checked_copy(py::handle name, py::handle id, py::handle cell) {
  if (!check_cell(name, id, cell, "")) return py::reinterpret_borrow<py::object>(cell);
  py::object copy = import("copy").attr("deepcopy")(cell);
  check_contents(name, id, copy, "");
  return copy;
}

}  // namespace kelo::kpi
