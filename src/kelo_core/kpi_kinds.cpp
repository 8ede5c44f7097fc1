// The kinds of value a project's KPI bookkeeping relies on.
#include "kelo_core/kpi_kinds.hpp"

#include "kelo_core/kpi_keys.hpp"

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

}  // namespace

std::string described(py::handle value) {
  constexpr std::size_t kShown = 60;  // characters of its text form
  py::object shown = py::repr(value);
  if (py::len(shown) > kShown) {
    shown = py::str(shown[py::slice(0, kShown, 1)]) + py::str("...");
  }
  return str(shown) + ", of type " + type_name(value);
}

bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()); }

bool is_number(py::handle value) { return is_instance_of_number_kind(value, "Real"); }

bool is_integer(py::handle value) { return is_instance_of_number_kind(value, "Integral"); }

std::string kind_problem(py::handle kpis) {
  py::dict mapping = py::reinterpret_borrow<py::dict>(kpis);
  std::string problem;
  for_each(kProjectKey, [&](const Key& k) {
    if (!problem.empty() || !mapping.contains(k.name)) return;
    py::object value = mapping[k.name];
    if ((k.flags & kList) && !PyList_Check(value.ptr())) {
      problem = holds(k.name, value, "a list");
    } else if (k.flags & kEntries) {
      for (py::handle entry : value) {
        if (PyDict_Check(entry.ptr())) continue;
        problem = holds(k.name, entry, "a mapping (a KPI entry)");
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
    }
  });
  return problem;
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

void check_stored(py::handle name, py::handle id, py::handle cell, const std::string& reader) {
  if (cell.is_none()) return;
  if (!PyDict_Check(cell.ptr())) {
    if (is_instance(cell, import("kelo_core.db.serializer").attr("UndecodedJSON"))) {
      raise_stored(name, id, reader,
                   "the cell holds " + described(cell.attr("cell")) + ", which is not JSON (" +
                       str(cell.attr("reason")) + ")",
                   PyExc_ValueError);
    }
    raise_stored(name, id, reader,
                 "they are " + described(cell) + ", where a mapping is needed", PyExc_TypeError);
  }
  restore_non_finite(cell);
  const std::string problem = kind_problem(cell);
  if (!problem.empty()) raise_stored(name, id, reader, problem, PyExc_TypeError);
}

}  // namespace kelo::kpi
