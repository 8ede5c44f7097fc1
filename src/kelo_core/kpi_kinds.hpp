// The kinds of value a project's KPI bookkeeping relies on (the keys' roles in kpi_keys.hpp).
//
// A KPI update appends to the mapping's lists, reduces the pipeline type tags to their distinct
// values, adds to the counters and compares the two selection values, and the KPI table is
// built from the entries; a value of another kind stored once would make every later update
// fail. Every reader of the stored mapping checks these kinds (check_stored); what stores the
// mapping checks them, with the same check, in the mapping as a read will give it back
// (storage_problem): the handler that writes it, and the KPI update on its arguments.
//
// The same check bounds what every use of the mapping must carry: the KPI table reads the
// values of the KPI entries as numbers (an integer beyond a float's range fails it), and the
// project's mapping is copied by every update and pickled with each of its pipelines, a few
// Python frames per level of nesting.
#pragma once

#include "kelo_core/bind/common.hpp"

#include <string>

namespace kelo::kpi {

// The levels of lists and mappings a project's KPI mapping may nest, itself included (4 in
// ordinary use: the mapping, its entry lists, an entry, a list in an entry). Well above that,
// and well below what copying and pickling the mapping can carry: a run deep in a caller's
// stack pickles a pipeline whose project holds the deepest mapping allowed.
inline constexpr int kMaxDepth = 100;

// The value's text form, cut short, and its type: "['a', 'b'], of type list".
std::string described(py::handle value);

bool is_text(py::handle value);
bool is_number(py::handle value);   // numbers.Real: int, float, numpy's numbers
bool is_integer(py::handle value);  // numbers.Integral
// An integer that no float can carry (beyond about 1.8e308 either way).
bool is_beyond_float(py::handle value);
// The first key of the KPI entry `entry` (a dict) whose value is_beyond_float, or none: each
// value of an entry is a column of the KPI table.
py::object key_beyond_float(py::handle entry);

// What keeps a KPI mapping from serving its readers, and the error it raises: a TypeError for a
// value of the wrong kind, a ValueError for a mapping nested too deeply.
struct Problem {
  std::string text;  // "" when nothing does
  PyObject* error = PyExc_TypeError;
  explicit operator bool() const { return !text.empty(); }
};

// What keeps the mapping `kpis` (a dict) from serving the bookkeeping, naming the key and the
// value ("'types_pipeline_run' holds ['a', 'b'], of type list, where a text is needed"): a
// value nested deeper than kMaxDepth (under any key, the owner's own too), a list key that
// holds no list, a tag that cannot be told apart from others (a list or a mapping: not
// hashable), a KPI entry that is no mapping or holds an integer beyond a float, a counter or
// selection value that is no number, a number under a numeric key that is an integer beyond a
// float. Keys the mapping lacks, and other keys of its owner's own, are no problem.
Problem kind_problem(py::handle kpis);

// The first part of kind_problem: a value of the mapping `kpis` (a dict) nested deeper than
// kMaxDepth (a ValueError). Checked before anything walks the mapping's values one by one in
// Python: a JSON encoder or decoder, a copy, a pickle.
Problem depth_problem(py::handle kpis);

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

// What keeps the mapping `kpis` (a dict) from being stored as a project's KPIs: the check made
// before anything is written. A value nested too deeply (depth_problem, on the mapping as
// given: the JSON round trip spends Python's recursion limit on every level), a value the
// serialiser cannot write (its TypeError or ValueError, with its message), or a kind_problem of
// the mapping as a read of the record gives it back (read_back; the text then opens with "as
// JSON gives it back, "). A mapping that passes is stored as given.
Problem storage_problem(py::handle kpis);

// The check every reader of a project's stored KPIs makes (a project rebuilt from its record,
// the KPI update, the KPI table, a pipeline record's KPI pairs). `cell` is the record's `kpis`
// as read (table "project", column "kpis"): none (a row written before the column existed) or
// a mapping, whose non-finite numbers are restored in place and whose values pass
// kind_problem. A cell the JSON decoder could not read (an UndecodedJSON: not JSON, nested
// beyond the decoder, an integer of more digits than Python reads) raises a ValueError, a
// kind_problem its error, naming the project by `name` and `id`, the value and the table and
// column to correct; `reader`, when given, opens the message and says what was being read.
void check_stored(py::handle name, py::handle id, py::handle cell, const std::string& reader = "");

// check_stored on a deep copy of `cell`, which stays as it is; returns the copy (none for
// none). A mapping nested beyond kMaxDepth is refused before it is copied.
py::object checked_copy(py::handle name, py::handle id, py::handle cell);

}  // namespace kelo::kpi
