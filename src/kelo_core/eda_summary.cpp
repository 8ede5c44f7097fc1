// kelo_core.eda_decisiontree: the demographic summary table of a tree, its nested segments
// consolidated: a segment inside a larger one is dropped when its target distribution lies
// no further from the larger one's than the permutation test allows.
//
// With the tree's own get_segments, the masks of engine-grown nodes are made only for the
// segments the table keeps (a merged table of a large tree keeps few of its valid segments):
// the consolidation reads the segments' rows as positions, and the built-in Hellinger test
// runs all its comparisons as one native batch.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kelo_core/bind/common.hpp"
#include "kelo_core/eda_support.hpp"

namespace kelo::eda {

namespace {

py::module_ np() { return import("numpy"); }

// The true positions of a mask, ascending.
std::vector<std::int64_t> positions_of_mask(py::handle mask) {
  auto flags = as_array<bool>(mask);
  const bool* f = flags.data();
  const std::size_t n = static_cast<std::size_t>(flags.size());
  std::vector<std::int64_t> out;
  std::size_t i = 0;
  // Eight flags at a time: a segment's mask is mostly false.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, f + i, sizeof word);
    if (word == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j) {
      if (f[j]) out.push_back(static_cast<std::int64_t>(j));
    }
  }
  for (; i < n; ++i) {
    if (f[i]) out.push_back(static_cast<std::int64_t>(i));
  }
  return out;
}

// A segment's rows as ascending positions: from its mask, or from its node's row list.
std::vector<std::int64_t> positions_of(const SegmentEntry& e) {
  if (e.mask) return positions_of_mask(e.mask);
  py::dict d = e.node.attr("__dict__");
  const RowSpan rows = row_span(d[kRows]);
  std::vector<std::int64_t> out(rows.data(), rows.data() + rows.size());
  std::sort(out.begin(), out.end());
  return out;
}

py::object mask_of(SegmentEntry& e) {
  if (!e.mask) e.mask = e.node.attr("mask");
  return e.mask;
}

// Which segments (by table position) the consolidation drops. `order` lists the table
// positions by sample size, largest first; every segment inside another is compared with it.
std::vector<bool> nested_to_drop(py::object self, py::object y, std::vector<SegmentEntry>& entries,
                                 const py::list& names, const std::vector<std::size_t>& order) {
  const std::size_t n = order.size();
  std::vector<std::vector<std::int64_t>> rows(n);  // by place in `order`
  std::int64_t end = 0;
  for (std::size_t i = 0; i < n; ++i) {
    rows[i] = positions_of(entries[order[i]]);
    if (!rows[i].empty()) end = std::max(end, rows[i].back() + 1);
  }
  // Every (enclosing, enclosed) pair, in the order the checks visit them.
  std::vector<std::pair<std::size_t, std::size_t>> nested;
  std::vector<std::uint8_t> inside(static_cast<std::size_t>(end), 0);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::int64_t p : rows[a]) inside[static_cast<std::size_t>(p)] = 1;
    for (std::size_t b = 0; b < n; ++b) {
      if (a == b || rows[b].size() > rows[a].size()) continue;
      // Ascending rows: a segment inside another lies within its first and last row.
      if (!rows[b].empty() && (rows[a].empty() || rows[b].front() < rows[a].front() ||
                               rows[b].back() > rows[a].back())) {
        continue;
      }
      bool all = true;
      for (std::int64_t p : rows[b]) {
        if (!inside[static_cast<std::size_t>(p)]) {
          all = false;
          break;
        }
      }
      if (all) nested.emplace_back(a, b);
    }
    for (std::int64_t p : rows[a]) inside[static_cast<std::size_t>(p)] = 0;
  }
  py::object metric = self.attr("distance_metric");
  py::object threshold = self.attr("threshold");
  const bool trace = debug_on();
  // The built-in Hellinger test counts classes from codes made once, in the order in which the
  // classes first appear among the enclosing segment's rows (the order the test itself uses),
  // and runs all comparisons as one batch.
  const bool counted =
      metric.is(import("kelo_core.pipelines.eda_pipeline").attr("hellinger_distance"));
  std::vector<core::eda::HellingerTest> tests;
  if (counted) {
    const ClassCodes codes = class_codes(y);
    auto code_at = [&](std::int64_t p) {
      if (p >= static_cast<std::int64_t>(codes.codes.size())) {
        raise(PyExc_IndexError, "a segment mask is longer than the target");
      }
      return static_cast<std::size_t>(codes.codes[static_cast<std::size_t>(p)]);
    };
    std::vector<std::int32_t> slot(static_cast<std::size_t>(codes.n_classes));
    std::vector<std::vector<std::int64_t>> enclosing(n), enclosed(nested.size());
    CountPairs pairs;
    std::size_t slotted = n;  // the segment whose classes `slot` numbers
    auto count = [&](const std::vector<std::int64_t>& r, std::vector<std::int64_t>& c) {
      for (std::int64_t p : r) ++c[static_cast<std::size_t>(slot[code_at(p)])];
    };
    for (std::size_t i = 0; i < nested.size(); ++i) {
      const auto [a, b] = nested[i];
      if (slotted != a) {
        std::fill(slot.begin(), slot.end(), -1);
        std::int32_t n_slots = 0;
        for (std::int64_t p : rows[a]) {
          std::int32_t& s = slot[code_at(p)];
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
  std::vector<bool> drop(n, false);
  // The built-in test's p-values are plain floats: compared as numbers with a float threshold.
  const bool float_threshold = PyFloat_CheckExact(threshold.ptr());
  const double threshold_value = float_threshold ? threshold.cast<double>() : 0.0;
  std::size_t next = 0;
  for (std::size_t a = 0; a < n; ++a) {
    if (trace) debug("Checking for subsets of |" + str(names[order[a]]) + "|");
    for (; next < nested.size() && nested[next].first == a; ++next) {
      const std::size_t b = nested[next].second;
      if (counted && float_threshold && !trace) {
        if (tests[next].pvalue > threshold_value) drop[order[b]] = true;
        continue;
      }
      py::object r = counted ? py::object(py::make_tuple(tests[next].distance, tests[next].pvalue))
                             : py::object(metric(y[mask_of(entries[order[a]])],
                                                 y[mask_of(entries[order[b]])]));
      py::tuple t = builtins_attr("tuple")(r);
      if (t.size() != 2) {
        raise(PyExc_ValueError, t.size() > 2 ? "too many values to unpack (expected 2)"
                                             : "not enough values to unpack (expected 2, got " +
                                                   std::to_string(t.size()) + ")");
      }
      if (trace) {
        debug("|" + str(names[order[b]]) + "| is " + str(t[0]) + " away from |" +
              str(names[order[a]]) + "| with significance " + str(t[1]) + ".");
      }
      if (py::object(t[1]) > threshold) drop[order[b]] = true;
    }
  }
  return drop;
}

}  // namespace

py::object demographic_summary(py::object self, bool merge) {
  std::vector<SegmentEntry> found;
  if (is_builtin(self, "get_segments")) {
    found = collect_segments(self, true, merge);
  } else {
    py::dict segments = self.attr("get_segments")();
    // (Both held before the value is read, which may run Python code.)
    for (const auto& [key, value] : held_items(segments)) {
      py::tuple triple = value.cast<py::tuple>();
      found.push_back({key, triple[0], py::object(), triple[1], triple[2]});
    }
  }
  // The segments by distance, largest first (a stable sort, as Python's sorted).
  py::list scores;
  for (const SegmentEntry& e : found) scores.append(e.score);
  py::list by_score = builtins_attr("sorted")(builtins_attr("range")(found.size()),
                                              "key"_a = scores.attr("__getitem__"),
                                              "reverse"_a = true);
  const py::ssize_t n = static_cast<py::ssize_t>(found.size());
  std::vector<SegmentEntry> entries;
  entries.reserve(found.size());
  for (py::handle i : by_score) entries.push_back(std::move(found[i.cast<std::size_t>()]));
  py::list names, distances, pvalues;
  py::array_t<std::int64_t> sizes(n);
  for (py::ssize_t i = 0; i < n; ++i) {
    const SegmentEntry& e = entries[static_cast<std::size_t>(i)];
    names.append(e.key);
    sizes.mutable_data()[i] = e.mask ? np().attr("count_nonzero")(e.mask).cast<std::int64_t>()
                                     : static_cast<std::int64_t>(
                                           row_span(e.node.attr("__dict__")[py::str(kRows)]).size());
    distances.append(e.score);
    pvalues.append(e.significance);
  }
  std::vector<bool> drop(entries.size(), false);
  if (merge && n > 0) {
    py::object sorted = import("pandas").attr("Series")(sizes).attr("sort_values")(
        "ascending"_a = false, "kind"_a = "stable");
    std::vector<std::size_t> order;
    for (py::handle label : sorted.attr("index")) order.push_back(label.cast<std::size_t>());
    drop = nested_to_drop(self, self.attr("y"), entries, names, order);
  }
  py::object masks = np().attr("empty")(n, "dtype"_a = "object");
  for (py::ssize_t i = 0; i < n; ++i) {
    SegmentEntry& e = entries[static_cast<std::size_t>(i)];
    if (!drop[static_cast<std::size_t>(i)]) masks[py::int_(i)] = mask_of(e);
  }
  py::dict columns;
  columns["segment"] = np().attr("array")(names, "dtype"_a = "object");
  columns["sample_size"] = sizes;
  columns["distance"] = np().attr("array")(distances, "dtype"_a = "float64");
  columns["pvalue"] = np().attr("array")(pvalues, "dtype"_a = "float64");
  columns["segment_mask"] = masks;
  py::object table = import("pandas").attr("DataFrame")(columns);
  if (!merge) return table;
  py::array_t<bool> keep(n);
  for (py::ssize_t i = 0; i < n; ++i) keep.mutable_data()[i] = !drop[static_cast<std::size_t>(i)];
  return table[keep].attr("reset_index")("drop"_a = true);
}

}  // namespace kelo::eda
