// Read-only services of a grown exploratory tree: the segment dictionary with readable names
// and the printed outline (the demographic summary table: eda_summary.cpp).
//
// A node keeps its path as structured conditions (column, operator, value label), so segment
// names are simplified from those and never re-read from text: labels holding quotes, blanks
// or " and " come out as they are. A name given as text is read with the shell-style
// tokeniser.
#include <string>
#include <vector>

#include "kelo_core/bind/common.hpp"
#include "kelo_core/eda_support.hpp"
#include "kelo_core/tree_outline.hpp"

namespace kelo {
namespace eda {

namespace {

// The printed form of a list of values, with every single quote turned into a double quote.
std::string list_text(const py::list& values) {
  std::string s = str(values);
  for (char& ch : s) {
    if (ch == '\'') ch = '"';
  }
  return s;
}

// A category set iterates in an order that changes with the interpreter's hash seed; names are
// compared across runs and processes, so the listed categories are sorted when they can be
// (categories that do not order among themselves keep the set's order).
void in_fixed_order(py::list& values) {
  PyObject* copy = PySequence_List(values.ptr());
  if (!copy) throw py::error_already_set();
  py::list ordered = py::reinterpret_steal<py::list>(copy);
  if (PyList_Sort(ordered.ptr()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return;
  }
  values = ordered;
}

// A bound: the value as a double, in Python's shortest form (30.0, 1e-05).
std::string bound(py::handle value) { return kelo::repr(value); }

// A condition of a path: (column label, operator, value label), borrowed from the path's tuple.
enum class Op { kEqual, kNotEqual, kLessEqual, kGreater, kOther };
struct Condition {
  PyObject* column;
  Op op;
  PyObject* value;
};
using Conditions = std::vector<const Condition*>;

bool same(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

Op op_of(PyObject* op) {
  const std::string text = py::str(op).cast<std::string>();
  return text == "==" ? Op::kEqual : text == "!=" ? Op::kNotEqual
       : text == "<=" ? Op::kLessEqual : text == ">" ? Op::kGreater : Op::kOther;
}

std::string categorical_condition(const std::string& col, const Conditions& conds,
                                  py::handle column, py::handle cat_sets) {
  py::list excluded;
  for (const Condition* c : conds) {
    py::handle value(c->value);
    if (c->op == Op::kEqual) return col + " == \"" + str(value) + "\"";
    if (c->op == Op::kNotEqual && !contains(excluded, value)) excluded.append(value);
  }
  if (excluded.empty()) return "";
  std::string out = excluded.size() > 1 ? "not " + col + " in " + list_text(excluded)
                                        : col + " != \"" + str(excluded[0]) + "\"";
  if (!cat_sets.is_none() && contains(cat_sets, column)) {
    py::list remaining;
    for (py::handle category : cat_sets[column]) {
      if (!contains(excluded, category)) remaining.append(category);
    }
    in_fixed_order(remaining);
    if (remaining.size() == 1) {
      out = col + " == \"" + str(remaining[0]) + "\"";
    } else if (remaining.size() < excluded.size()) {
      out = col + " in " + list_text(remaining);
    }
  }
  return out;
}

std::string continuous_condition(const std::string& col, const Conditions& conds) {
  // The tightest bounds as Python floats; floats compare as their C values.
  py::object upper, lower;
  double up = 0.0, low = 0.0;
  for (const Condition* c : conds) {
    if (c->op != Op::kLessEqual && c->op != Op::kGreater) continue;
    PyObject* f = PyNumber_Float(c->value);
    if (!f) throw py::error_already_set();
    py::object v = py::reinterpret_steal<py::object>(f);
    const double d = PyFloat_AsDouble(f);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (c->op == Op::kLessEqual) {
      if (!upper || d < up) upper = v, up = d;
    } else if (!lower || d > low) {
      lower = v, low = d;
    }
  }
  if (upper && lower) return bound(lower) + " < " + col + " <= " + bound(upper);
  if (upper) return col + " <= " + bound(upper);
  if (lower) return col + " > " + bound(lower);
  return "";
}

// One condition per column, the columns in order of first appearance.
std::string simplify(py::object self, py::handle conditions) {
  PyObject* fast = PySequence_Fast(conditions.ptr(), "conditions must be iterable");
  if (!fast) throw py::error_already_set();
  py::object listed = py::reinterpret_steal<py::object>(fast);
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast);
  // The conditions, each held before any is read: a list comes as itself, and reading calls
  // into Python (comparing labels, an operator's text), which may change the list.
  std::vector<py::object> items(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    items[static_cast<std::size_t>(i)] =
        py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast, i));
  }
  // Each condition goes to the first listed column it equals (the same label object, usually).
  std::vector<py::object> columns;
  std::vector<std::vector<Condition>> by_column;
  std::vector<py::object> ops;  // the operators read so far, with their codes
  std::vector<Op> op_codes;
  std::vector<py::tuple> held(static_cast<std::size_t>(count));  // the conditions borrow from these
  for (Py_ssize_t i = 0; i < count; ++i) {
    py::tuple& t = held[static_cast<std::size_t>(i)];
    t = items[static_cast<std::size_t>(i)].cast<py::tuple>();
    if (t.size() < 3) raise(PyExc_IndexError, "tuple index out of range");
    PyObject* column = PyTuple_GET_ITEM(t.ptr(), 0);
    PyObject* op = PyTuple_GET_ITEM(t.ptr(), 1);
    std::size_t j = 0;
    while (j < columns.size() && columns[j].ptr() != column) ++j;
    if (j == columns.size()) {
      j = 0;
      while (j < columns.size() && !same(columns[j], column)) ++j;
      if (j == columns.size()) {
        columns.push_back(py::reinterpret_borrow<py::object>(column));
        by_column.emplace_back();
      }
    }
    std::size_t o = 0;
    while (o < ops.size() && ops[o].ptr() != op) ++o;
    if (o == ops.size()) {
      ops.push_back(py::reinterpret_borrow<py::object>(op));
      op_codes.push_back(op_of(op));
    }
    by_column[j].push_back({column, op_codes[o], PyTuple_GET_ITEM(t.ptr(), 2)});
  }
  py::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
  py::dict config = self.attr("config");
  py::object cat_sets = config.contains("cat_sets") ? py::object(config["cat_sets"]) : py::none();
  std::string out;
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const py::object& column = columns[j];
    const bool is_categorical = contains(categorical, column);
    if (!is_categorical && !contains(continuous, column)) continue;
    Conditions own;
    for (const Condition& c : by_column[j]) own.push_back(&c);
    const std::string col = str(column);
    const std::string cond = is_categorical ? categorical_condition(col, own, column, cat_sets)
                                            : continuous_condition(col, own);
    if (cond.empty()) continue;
    out += out.empty() ? cond : " and " + cond;
  }
  return out;
}

std::string simplify_segment_name(py::object self, py::object name) {
  py::dict d = self.attr("__dict__");
  if ((d.contains(kConditions) || d.contains(kParent)) && name.equal(self.attr("segment_name"))) {
    return simplify(self, self.attr(kConditions));
  }
  return simplify(self, parse_segment_name(name));
}

// The built-in methods and node attributes of the tree classes, by name, set at module init.
py::dict& builtins_of() {
  static py::dict* table = new py::dict();
  return *table;
}

// The node's is_valid_segment answer; the built-in rule is applied without a Python call.
bool is_valid(const py::object& node) {
  if (is_builtin(node, "is_valid_segment")) return valid_segment(node);
  return truthy(node.attr("is_valid_segment")());
}

// An engine-grown node whose mask is the built-in one, not yet made.
bool mask_made_when_read(const py::object& node) {
  py::dict d = node.attr("__dict__");
  return d.contains(kRows) && !d.contains("mask") &&
         py::object(py::type::of(node).attr("mask")).is(builtins_of()["mask"]);
}

// An engine-grown node below the root whose segment name, not yet made, is the built-in one
// (its path's conditions joined) and whose simplify_segment_name is the built-in one.
bool name_made_from_path(const py::object& node) {
  py::dict d = node.attr("__dict__");
  return d.contains(kParent) && !d.contains("segment_name") &&
         py::object(py::type::of(node).attr("segment_name")).is(builtins_of()["segment_name"]) &&
         is_builtin(node, "simplify_segment_name");
}

py::dict get_segments(py::object self, bool simplified) {
  py::dict out;
  for (const SegmentEntry& e : collect_segments(self, simplified, false)) {
    out[e.key] = py::make_tuple(e.mask, e.score, e.significance);
  }
  return out;
}

void tree_traversal(py::object self, py::ssize_t indent) {
  check_outline_indent(indent);
  py::object print = builtins_attr("print");
  std::vector<std::pair<py::object, py::ssize_t>> stack{{self, indent}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    const std::string tabs(static_cast<std::size_t>(depth > 0 ? depth : 0), '\t');
    if (truthy(node.attr("isleaf")())) {
      print(tabs + " Leaf " + str(node.attr("segment_name")) + " with score = " +
            str(node.attr("score")) + ", significance = " + str(node.attr("significance")) +
            " and " + str(node.attr("number_of_samples")) + " samples");
      continue;
    }
    print(tabs + " Node with split at feature " +
          str(node.attr("x").attr("columns")[node.attr("split_column")]) + " (" +
          str(node.attr("split_item")) + ") and " + str(node.attr("number_of_samples")) +
          " samples, with score = " + str(node.attr("score")) + " , significance = " +
          str(node.attr("significance")));
    py::list kids(node.attr("children"));
    for (std::size_t i = kids.size(); i-- > 0;) stack.emplace_back(kids[i], depth + 1);
  }
}

}  // namespace

std::vector<SegmentEntry> collect_segments(py::object self, bool simplified, bool defer_masks) {
  std::vector<SegmentEntry> out;
  py::dict position;  // key -> index in out: a later segment under a key replaces the earlier
  std::vector<py::object> stack{self};
  while (!stack.empty()) {
    py::object node = stack.back();
    stack.pop_back();
    if (is_valid(node)) {
      py::object key;
      if (simplified && name_made_from_path(node)) {
        // Its name is not empty, and the simplified name is made from the path alone.
        key = py::str(simplify(node, node.attr(kConditions)));
      } else {
        py::object name = node.attr("segment_name");
        key = !truthy(name) ? py::object(py::str("all"))
              : simplified  ? node.attr("simplify_segment_name")(name)
                            : name;
      }
      SegmentEntry e;
      if (defer_masks && mask_made_when_read(node)) {
        e.node = node;
      } else {
        e.mask = node.attr("mask");
      }
      e.score = node.attr("score");
      e.significance = node.attr("significance");
      if (position.contains(key)) {
        SegmentEntry& earlier = out[position[key].cast<std::size_t>()];
        e.key = earlier.key;
        earlier = std::move(e);
      } else {
        position[key] = py::int_(out.size());
        e.key = key;
        out.push_back(std::move(e));
      }
    }
    py::object kids = node.attr("children");
    if (PyList_CheckExact(kids.ptr())) {
      for (Py_ssize_t i = PyList_GET_SIZE(kids.ptr()); i-- > 0;) {
        stack.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(kids.ptr(), i)));
      }
    } else {
      py::list list(kids);
      for (std::size_t i = list.size(); i-- > 0;) stack.push_back(list[i]);
    }
  }
  return out;
}

bool is_builtin(py::handle self, const char* name) {
  py::object bound = self.attr(name);
  return PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == self.ptr() &&
         PyMethod_GET_FUNCTION(bound.ptr()) == builtins_of()[name].ptr();
}

bool valid_segment(py::handle node) {
  return node.attr("significance") < node.attr("threshold") &&
         node.attr("number_of_samples") >= node.attr("min_samples");
}

py::tuple parse_segment_name(py::handle name) {
  py::object split = import("shlex").attr("split");
  py::list out;
  for (py::handle piece : name.attr("split")(" and ")) {
    py::list tokens = split(piece.attr("strip")());
    if (tokens.size() >= 3) out.append(py::make_tuple(tokens[0], tokens[1], tokens[2]));
  }
  return py::tuple(out);
}

void add_segment_services(py::module_ m, py::object base, py::object tree) {
  builtins_of()["is_valid_segment"] = tree.attr("is_valid_segment");
  builtins_of()["mask"] = base.attr("mask");
  builtins_of()["segment_name"] = base.attr("segment_name");
  def_method(base, "get_segments", &get_segments, py::arg("simplify") = true);
  def_method(
      base, "simplify_segment_name",
      [](py::object self, py::object name) { return simplify_segment_name(self, name); },
      py::arg("asegment_name"));
  def_method(base, "tree_traversal", &tree_traversal, py::arg("indent") = 0);
  builtins_of()["get_segments"] = base.attr("get_segments");
  builtins_of()["simplify_segment_name"] = base.attr("simplify_segment_name");
  def_method(tree, "get_demographic_summary", &demographic_summary,
             py::arg("merge_subsegments") = true);
  (void)m;
}

}  // namespace eda
}  // namespace kelo
