// The kinds of value a project's KPI bookkeeping relies on (the keys' roles in kpi_keys.hpp).
//
// A KPI update appends to the mapping's lists, reduces the pipeline type tags to their distinct
// values, adds to the counters and compares the two selection values, and the KPI table is
// built from the entries; a value of another kind stored once would make every later update
// fail. Every reader of the stored mapping checks these kinds (check_stored); the handler that
// stores the mapping checks them, with the same check, in the mapping as a read will give it back.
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
// (a list or a mapping: not hashable), a KPI entry that is no mapping, a counter or selection
// value that is no number. Keys the mapping lacks, and keys of its owner's own, are no problem.
std::string kind_problem(py::handle kpis);

// Non-finite numbers are stored as the texts "nan", "inf" and "-inf" (kelo_core.db.serializer):
// under the numeric keys of the stored mapping `kpis` and of its KPI entries such texts become
// floats again, in place. The first thing done with a mapping read from a project's record.
void restore_non_finite(py::handle kpis);

// `kpis` as a read of the project's record gives it back: written by the serialiser of the JSON
// columns, decoded by JSON's decoder (as SQLAlchemy and the PostgreSQL driver decode the
// column), non-finite numbers restored. A tuple comes back as a list, a numpy number as a
// plain number, a function as its name, a key as a text. Raises the serialiser's error
// (TypeError, ValueError) for a value it cannot write.
py::object read_back(py::handle kpis);

// The check every reader of a project's stored KPIs makes (a project rebuilt from its record,
// the KPI update, the KPI table, a pipeline record's KPI pairs). `cell` is the record's `kpis`
// as read (table "project", column "kpis"): none (a row written before the column existed) or
// a mapping, whose non-finite numbers are restored in place and whose values pass
// kind_problem. A cell that is not JSON (an UndecodedJSON) raises a ValueError, a value of
// another kind a TypeError, naming the project by `name` and `id`, the value and the table and
// column to correct; `reader`, when given, opens the message and says what was being read.
void check_stored(py::handle name, py::handle id, py::handle cell, const std::string& reader = "");

}  // namespace kelo::kpi
