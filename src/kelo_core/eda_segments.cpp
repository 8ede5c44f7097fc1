// Read-only services of a grown exploratory tree: the segment dictionary with readable names,
// the printed outline and the demographic summary table.
//
// A node keeps its path as structured conditions (column, operator, value label), so segment
// names are simplified from those and never re-read from text: labels holding quotes, blanks
// or " and " come out as they are. A name given as text is read with the shell-style
// tokeniser.
#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kelo_core/bind/common.hpp"
#include "kelo_core/eda_support.hpp"

namespace kelo {
namespace eda {

namespace {

py::module_ np() { return import("numpy"); }



// The printed form of a list of values, with every single quote turned into a double quote.
std::string list_text(const py::list& values) {
  std::string s = str(values);
  for (char& ch : s) {
    if (ch == '\'') ch = '"';
  }
  return s;
}

// A bound: the value as a double, in Python's shortest form (30.0, 1e-05).
std::string bound(py::handle text) { return kelo::repr(builtins_attr("float")(text)); }

std::string categorical_condition(const std::string& col, const py::list& conds, py::handle column,
                                  py::handle cat_sets) {
  py::list excluded;
  for (py::handle c : conds) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(c);
    if (!py::object(t[0]).equal(py::reinterpret_borrow<py::object>(column))) continue;
    const std::string op = py::str(t[1]);
    if (op == "==") return col + " == \"" + str(t[2]) + "\"";
    if (op == "!=" && !contains(excluded, t[2])) excluded.append(t[2]);
  }
  if (excluded.empty()) return "";
  std::string out = excluded.size() > 1 ? "not " + col + " in " + list_text(excluded)
                                        : col + " != \"" + str(excluded[0]) + "\"";
  if (!cat_sets.is_none() && contains(cat_sets, column)) {
    py::list remaining;
    for (py::handle category : cat_sets[column]) {
      if (!contains(excluded, category)) remaining.append(category);
    }
    if (remaining.size() == 1) {
      out = col + " == \"" + str(remaining[0]) + "\"";
    } else if (remaining.size() < excluded.size()) {
      out = col + " in " + list_text(remaining);
    }
  }
  return out;
}

std::string continuous_condition(const std::string& col, const py::list& conds,
                                 py::handle column) {
  py::object upper = py::none(), lower = py::none();
  py::object to_float = builtins_attr("float");
  for (py::handle c : conds) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(c);
    if (!py::object(t[0]).equal(py::reinterpret_borrow<py::object>(column))) continue;
    const std::string op = py::str(t[1]);
    if (op == "<=") {
      py::object v = to_float(t[2]);
      if (upper.is_none() || v < upper) upper = v;
    } else if (op == ">") {
      py::object v = to_float(t[2]);
      if (lower.is_none() || v > lower) lower = v;
    }
  }
  if (!upper.is_none() && !lower.is_none()) {
    return bound(lower) + " < " + col + " <= " + bound(upper);
  }
  if (!upper.is_none()) return col + " <= " + bound(upper);
  if (!lower.is_none()) return col + " > " + bound(lower);
  return "";
}

// One condition per column, the columns in order of first appearance.
std::string simplify(py::object self, py::handle conditions) {
  py::list conds = builtins_attr("list")(conditions);
  py::list columns;
  for (py::handle c : conds) {
    py::handle column = py::reinterpret_borrow<py::tuple>(c)[0];
    if (!contains(columns, column)) columns.append(column);
  }
  py::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
  py::dict config = self.attr("config");
  py::object cat_sets = config.contains("cat_sets") ? py::object(config["cat_sets"]) : py::none();
  std::string out;
  for (py::handle column : columns) {
    const std::string col = str(column);
    std::string cond;
    if (contains(categorical, column)) {
      cond = categorical_condition(col, conds, column, cat_sets);
    } else if (contains(continuous, column)) {
      cond = continuous_condition(col, conds, column);
    }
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

py::dict get_segments(py::object self, bool simplified) {
  py::dict out;
  std::vector<py::object> stack{self};
  while (!stack.empty()) {
    py::object node = stack.back();
    stack.pop_back();
    if (truthy(node.attr("is_valid_segment")())) {
      py::object name = node.attr("segment_name");
      py::object key = !truthy(name) ? py::object(py::str("all"))
                       : simplified  ? node.attr("simplify_segment_name")(name)
                                     : name;
      out[key] = py::make_tuple(node.attr("mask"), node.attr("score"), node.attr("significance"));
    }
    py::list kids(node.attr("children"));
    for (std::size_t i = kids.size(); i-- > 0;) stack.push_back(kids[i]);
  }
  return out;
}

void tree_traversal(py::object self, py::ssize_t indent) {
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

// A segment's rows as positions, for the subset tests of the consolidation.
struct Rows {
  py::array_t<bool> flags;
  std::vector<std::int64_t> positions;
};

Rows rows_of(py::handle mask) {
  Rows r;
  r.flags = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(mask);
  if (!r.flags) throw py::error_already_set();
  const bool* f = r.flags.data();
  const std::size_t n = static_cast<std::size_t>(r.flags.size());
  std::size_t i = 0;
  // Eight flags at a time: a segment's mask is mostly false.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, f + i, sizeof word);
    if (word == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j) {
      if (f[j]) r.positions.push_back(static_cast<std::int64_t>(j));
    }
  }
  for (; i < n; ++i) {
    if (f[i]) r.positions.push_back(static_cast<std::int64_t>(i));
  }
  return r;
}

// Every row of `sub` is a row of `super` (masks of one length).
bool is_subset(const Rows& super, const Rows& sub) {
  if (sub.positions.size() > super.positions.size()) return false;
  const bool* f = super.flags.data();
  for (std::int64_t p : sub.positions) {
    if (!f[p]) return false;
  }
  return true;
}

py::object consolidate(py::object self, py::object y, py::dict segments, py::object table) {
  py::object order = table.attr("sort_values")("sample_size", "ascending"_a = false,
                                               "kind"_a = "stable");
  py::list labels(order.attr("index"));
  py::list names(order["segment"]);
  std::vector<Rows> rows;
  std::vector<py::object> masks;
  for (py::handle name : names) {
    masks.push_back(segments[name]);
    rows.push_back(rows_of(segments[name]));
  }
  // Every (enclosing, enclosed) pair, in the order the checks visit them.
  std::vector<std::pair<std::size_t, std::size_t>> nested;
  for (std::size_t a = 0; a < rows.size(); ++a) {
    for (std::size_t b = 0; b < rows.size(); ++b) {
      if (a != b && is_subset(rows[a], rows[b])) nested.emplace_back(a, b);
    }
  }
  py::object metric = self.attr("distance_metric");
  py::object threshold = self.attr("threshold");
  const bool trace = debug_on();
  // The built-in Hellinger test counts classes from codes made once, in the order in which the
  // classes first appear among the enclosing segment's rows (the order the test itself uses),
  // and runs all tests as one batch.
  const bool counted =
      metric.is(import("kelo_core.pipelines.eda_pipeline").attr("hellinger_distance"));
  std::vector<core::eda::HellingerTest> tests;
  if (counted) {
    const ClassCodes codes = class_codes(y);
    std::vector<std::int32_t> slot(static_cast<std::size_t>(codes.n_classes));
    std::vector<std::vector<std::int64_t>> enclosing(rows.size()), enclosed(nested.size());
    CountPairs pairs;
    std::size_t slotted = rows.size();  // the segment whose classes `slot` numbers
    for (std::size_t i = 0; i < nested.size(); ++i) {
      const auto [a, b] = nested[i];
      auto count = [&](const Rows& r, std::vector<std::int64_t>& c) {
        for (std::int64_t p : r.positions) {
          ++c[static_cast<std::size_t>(slot[static_cast<std::size_t>(codes.codes[static_cast<std::size_t>(p)])])];
        }
      };
      if (slotted != a) {
        std::fill(slot.begin(), slot.end(), -1);
        std::int32_t n_slots = 0;
        for (std::int64_t p : rows[a].positions) {
          std::int32_t& s = slot[static_cast<std::size_t>(codes.codes[static_cast<std::size_t>(p)])];
          if (s < 0) s = n_slots++;
        }
        enclosing[a].assign(static_cast<std::size_t>(n_slots), 0);
        count(rows[a], enclosing[a]);
        slotted = a;
      }
      enclosed[i].assign(enclosing[a].size(), 0);
      count(rows[b], enclosed[i]);
      pairs.add(enclosing[a].data(), enclosed[i].data(), enclosing[a].size());
    }
    tests = hellinger_pairs(pairs);
  }
  py::set drop;
  std::size_t next = 0;
  for (std::size_t a = 0; a < rows.size(); ++a) {
    if (trace) debug("Checking for subsets of |" + str(names[a]) + "|");
    for (; next < nested.size() && nested[next].first == a; ++next) {
      const std::size_t b = nested[next].second;
      py::object r = counted ? py::object(py::make_tuple(tests[next].distance, tests[next].pvalue))
                             : py::object(metric(y[masks[a]], y[masks[b]]));
      py::tuple t = builtins_attr("tuple")(r);
      if (t.size() != 2) {
        raise(PyExc_ValueError, t.size() > 2 ? "too many values to unpack (expected 2)"
                                             : "not enough values to unpack (expected 2, got " +
                                                   std::to_string(t.size()) + ")");
      }
      if (trace) {
        debug("|" + str(names[b]) + "| is " + str(t[0]) + " away from |" + str(names[a]) +
              "| with significance " + str(t[1]) + ".");
      }
      if (py::object(t[1]) > threshold) drop.add(labels[b]);
    }
  }
  py::object keep = table.attr("index").attr("isin")(builtins_attr("list")(drop)).attr("__invert__")();
  return table[keep].attr("reset_index")("drop"_a = true);
}

py::object demographic_summary(py::object self, bool merge) {
  py::dict segments = self.attr("get_segments")();
  py::object score_of = py::cpp_function([](py::tuple item) -> py::object {
    return py::reinterpret_borrow<py::tuple>(item[1])[1];
  });
  py::list items = builtins_attr("sorted")(segments.attr("items")(), "key"_a = score_of,
                                           "reverse"_a = true);
  const py::ssize_t n = static_cast<py::ssize_t>(items.size());
  py::list names;
  py::array_t<std::int64_t> sizes(n);
  py::list distances, pvalues;
  py::object masks = np().attr("empty")(n, "dtype"_a = "object");
  py::dict by_name;
  for (py::ssize_t i = 0; i < n; ++i) {
    py::tuple item = items[static_cast<std::size_t>(i)];
    py::tuple triple = item[1];
    names.append(item[0]);
    sizes.mutable_data()[i] = np().attr("count_nonzero")(triple[0]).cast<std::int64_t>();
    distances.append(triple[1]);
    pvalues.append(triple[2]);
    masks[py::int_(i)] = triple[0];
    by_name[item[0]] = triple[0];
  }
  py::dict columns;
  columns["segment"] = np().attr("array")(names, "dtype"_a = "object");
  columns["sample_size"] = sizes;
  columns["distance"] = np().attr("array")(distances, "dtype"_a = "float64");
  columns["pvalue"] = np().attr("array")(pvalues, "dtype"_a = "float64");
  columns["segment_mask"] = masks;
  py::object table = import("pandas").attr("DataFrame")(columns);
  if (!merge) return table;
  return consolidate(self, self.attr("y"), by_name, table);
}

}  // namespace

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
  def_method(base, "get_segments", &get_segments, py::arg("simplify") = true);
  def_method(
      base, "simplify_segment_name",
      [](py::object self, py::object name) { return simplify_segment_name(self, name); },
      py::arg("asegment_name"));
  def_method(base, "tree_traversal", &tree_traversal, py::arg("indent") = 0);
  def_method(tree, "get_demographic_summary", &demographic_summary,
             py::arg("merge_subsegments") = true);
  (void)m;
}

}  // namespace eda
}  // namespace kelo
