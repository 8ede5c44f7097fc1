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

}  // namespace kelo::kpi
