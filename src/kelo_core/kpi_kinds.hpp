// The kinds of value a project's KPI bookkeeping relies on (the keys' roles in kpi_keys.hpp).
//
// A KPI update appends to the mapping's lists, reduces the pipeline type tags to their distinct
// values, adds to the counters and compares the two selection values; a value of another kind
// stored once would make every later update fail. The update and the handler that stores the
// mapping check these kinds before anything is written.
#pragma once

#include "kelo_core/bind/common.hpp"

#include <string>

namespace kelo::kpi {

// The value's text form, cut short, and its type: "['a', 'b'], of type list".
std::string described(py::handle value);

bool is_text(py::handle value);
bool is_number(py::handle value);   // numbers.Real: int, float, numpy's numbers
bool is_integer(py::handle value);  // numbers.Integral

// What keeps the mapping `kpis` (a dict) from serving the bookkeeping, naming the key and the
// value ("'types_pipeline_run' holds ['a', 'b'], of type list, where a text is needed"), or ""
// when nothing does: a list key that holds no list, a tag that cannot be told apart from others
// (a list or a mapping: not hashable), a counter or selection value that is no number. Keys the
// mapping lacks, and keys of its owner's own, are no problem.
std::string kind_problem(py::handle kpis);

}  // namespace kelo::kpi
