// kelo_core.eda_decisiontree: the Python nodes of a tree grown on the engine. One pass over the
// engine's preorder makes every node, its fields set in one fixed order; the split values and
// their text forms are made once per distinct value; the nodes' permutation tests run as one
// native batch.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kelo_core/eda_decisiontree_impl.hpp"
#include "kelo_core/eda_support.hpp"

namespace kelo::eda_tree {

namespace tr = core::tree;

namespace {

// A node's fields in the order its __dict__ lists them: its children, the fields every node of
// a tree holds the same object of, then the node's own.
constexpr const char* kShared[] = {"x", "y", "min_samples", "max_depth", "number_of_features",
                                   "continuous", "categorical", "distance_metric", "threshold"};
enum Own { kChildren, kDepth, kParentField, kConditionField, kConfig, kRowsField, kSamples,
           kSplitColumn, kSplitItem, kScore, kSignificance, kOwnCount };
constexpr const char* kOwn[kOwnCount] = {
    "children", "depth", eda::kParent, eda::kCondition, "config", eda::kRows,
    "number_of_samples", "split_column", "split_item", "score", "significance"};

py::object checked(PyObject* p) {
  if (!p) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

// Sets a node's field without a dictionary of its own: Python keeps the fields of a class's
// instances that are set in one order in a compact shared layout.
void put(const py::object& node, const py::object& key, PyObject* value_stolen) {
  py::object value = checked(value_stolen);
  if (PyObject_GenericSetAttr(node.ptr(), key.ptr(), value.ptr()) != 0) {
    throw py::error_already_set();
  }
}

void put(const py::object& node, const py::object& key, const py::handle& value) {
  if (PyObject_GenericSetAttr(node.ptr(), key.ptr(), value.ptr()) != 0) {
    throw py::error_already_set();
  }
}

// The split value a node records and, for a node that splits, its text form; each made once
// per distinct (column, value).
class SplitItems {
 public:
  SplitItems(const Grown& g, py::dict config, py::list labels, py::array_t<std::int64_t> rows,
             double min_samples)
      : g_(g), config_(std::move(config)), labels_(std::move(labels)),
        rows_(std::move(rows)), min_samples_(min_samples), types_(g.columns.size()),
        floating_(g.columns.size(), false), float64_(np().attr("float64")) {
    for (std::size_t j = 0; j < g.columns.size(); ++j) {
      if (g.columns[j].role == tr::Role::kContinuous) {
        py::object dtype = np().attr("dtype")(g.levels[j]);
        types_[j] = dtype.attr("type");
        floating_[j] = py::str(dtype.attr("kind")).cast<std::string>() == "f";
      }
    }
  }

  struct Entry {
    py::object item, label;
  };

  Entry& of(const tr::Node& n) {
    const std::size_t j = static_cast<std::size_t>(n.split_column);
    const bool categorical = g_.columns[j].role == tr::Role::kCategorical;
    std::uint64_t bits = 0;
    std::int32_t level = 0;
    if (categorical) {
      level = g_.tree.levels[n.levels_begin];
      bits = static_cast<std::uint64_t>(static_cast<std::uint32_t>(level));
    } else {
      // A zero cut may stand for 0.0 or -0.0: its value is the one numpy keeps among the node's
      // thresholds, which depends on the node's rows.
      if (n.cut == 0.0 && floating_[j]) return zero_cut(n);
      std::memcpy(&bits, &n.cut, sizeof bits);
    }
    Entry& e = cache_[{n.split_column, !categorical && n.cut_from_values, bits}];
    if (!e.item) {
      e.item = categorical ? py::object(g_.levels[j][py::int_(level)])
                           : (n.cut_from_values ? types_[j] : float64_)(n.cut);
    }
    return e;
  }

  py::object label(const tr::Node& n) {
    Entry& e = of(n);
    if (!e.label) {
      const std::size_t j = static_cast<std::size_t>(n.split_column);
      e.label = py::str(value_label(config_, labels_[j], e.item));
    }
    return e.label;
  }

 private:
  // The zero among the thresholds the node-by-node search finds for the node's rows (taken
  // in row order, as that search reads them): 0.0 and -0.0 compare equal, and numpy's unique
  // keeps one of them.
  Entry& zero_cut(const tr::Node& n) {
    Entry& e = zero_cuts_[&n];
    if (e.item) return e;
    const std::size_t j = static_cast<std::size_t>(n.split_column);
    py::object positions = np().attr("sort")(
        rows_[py::slice(static_cast<py::ssize_t>(n.begin), static_cast<py::ssize_t>(n.end), 1)]);
    py::object column = g_.read[j].attr("iloc")[positions];
    py::object candidates =
        threshold_candidates(column, min_samples_, static_cast<double>(n.count()));
    for (py::handle t : candidates) {
      if (py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(t))) == 0.0) {
        e.item = py::reinterpret_borrow<py::object>(t);
        return e;
      }
    }
    // Not among them (the paths disagree on the cut itself): the engine's value.
    e.item = (n.cut_from_values ? types_[j] : float64_)(n.cut);
    return e;
  }

  const Grown& g_;
  py::dict config_;
  py::list labels_;
  py::array_t<std::int64_t> rows_;
  double min_samples_;
  std::vector<py::object> types_;
  std::vector<bool> floating_;  // continuous columns of floating-point values
  py::object float64_;
  std::map<std::tuple<std::int32_t, bool, std::uint64_t>, Entry> cache_;
  std::map<const tr::Node*, Entry> zero_cuts_;
};

// The per-code counts of the listed rows.
std::vector<std::int64_t> code_counts(const Grown& g, const std::uint32_t* rows, std::size_t n) {
  std::vector<std::int64_t> counts(static_cast<std::size_t>(g.n_codes), 0);
  for (std::size_t i = 0; i < n; ++i) ++counts[static_cast<std::size_t>(g.codes[rows[i]])];
  return counts;
}

// Every node's (statistic, p-value) as Python objects, by engine id; the tests run in preorder.
std::vector<std::pair<py::object, py::object>> node_tests(const Grown& g) {
  const tr::Tree& tree = g.tree;
  std::vector<std::pair<py::object, py::object>> out(tree.nodes.size());
  if (!g.y_values.is_none()) {
    py::object ks_2samp = import("scipy.stats").attr("ks_2samp");
    const double* y = static_cast<const double*>(py::array(g.y_values).data());
    for (const std::int32_t id : g.preorder) {
      const tr::Node& n = tree.nodes[static_cast<std::size_t>(id)];
      const std::uint32_t* rows = tree.rows.data() + n.begin;
      py::array_t<double> side(static_cast<py::ssize_t>(n.count()));
      for (std::size_t i = 0; i < n.count(); ++i) side.mutable_data()[i] = y[rows[i]];
      py::object r = ks_2samp(g.y_values, side);
      out[static_cast<std::size_t>(id)] = {r[py::int_(0)], r[py::int_(1)]};
    }
    return out;
  }
  // Hellinger: every node's class counts against those of all rows of the table.
  const std::size_t k = static_cast<std::size_t>(g.n_codes);
  std::vector<std::uint32_t> all(g.codes.size());
  for (std::size_t r = 0; r < all.size(); ++r) all[r] = static_cast<std::uint32_t>(r);
  const std::vector<std::int64_t> reference = code_counts(g, all.data(), all.size());
  std::vector<std::int64_t> counts(g.preorder.size() * k);
  eda::CountPairs pairs;
  for (std::size_t i = 0; i < g.preorder.size(); ++i) {
    const tr::Node& n = tree.nodes[static_cast<std::size_t>(g.preorder[i])];
    const auto c = code_counts(g, tree.rows.data() + n.begin, n.count());
    std::copy(c.begin(), c.end(), counts.begin() + static_cast<std::ptrdiff_t>(i * k));
    pairs.add(reference.data(), counts.data() + i * k, k);
  }
  const auto tests = eda::hellinger_pairs(pairs);
  for (std::size_t i = 0; i < g.preorder.size(); ++i) {
    out[static_cast<std::size_t>(g.preorder[i])] = {py::float_(tests[i].distance),
                                                    py::float_(tests[i].pvalue)};
  }
  return out;
}

}  // namespace

void make_nodes(py::object self, const Grown& g) {
  const tr::Tree& tree = g.tree;
  const std::size_t count = tree.nodes.size();
  py::array_t<std::int64_t> rows_arr(static_cast<py::ssize_t>(tree.rows.size()));
  std::copy(tree.rows.begin(), tree.rows.end(), rows_arr.mutable_data());
  py::object cls = py::type::of(self);
  py::object x = self.attr("x");
  py::dict config = self.attr("config");
  py::list labels(x.attr("columns"));
  SplitItems items(g, config, labels, rows_arr, self.attr("min_samples").cast<double>());

  // A node's fields: its children, the shared ones, then its own, in that order.
  std::vector<py::object> own(kOwnCount);
  for (int f = 0; f < kOwnCount; ++f) own[static_cast<std::size_t>(f)] = py::str(kOwn[f]);
  std::vector<std::pair<py::object, py::object>> shared;
  for (const char* key : kShared) shared.emplace_back(py::str(key), self.attr(key));
  const auto key = [&](Own f) -> const py::object& { return own[static_cast<std::size_t>(f)]; };
  py::str ops[4] = {py::str("=="), py::str("!="), py::str("<="), py::str(">")};
  auto op_of = [&](tr::Symbol symbol) -> const py::str& {
    return ops[symbol == tr::Symbol::kEqual       ? 0
               : symbol == tr::Symbol::kNotEqual  ? 1
               : symbol == tr::Symbol::kLessEqual ? 2
                                                  : 3];
  };
  py::tuple no_args;
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());

  eda::GcPause pause;  // many new objects at once: no collection of the old ones meanwhile
  std::vector<py::object> nodes(count);
  std::vector<PyObject*> children(count);  // owned by the nodes
  for (const std::int32_t engine_id : g.preorder) {  // arrays below are by engine id
    const auto id = static_cast<std::size_t>(engine_id);
    const tr::Node& n = tree.nodes[id];
    py::object list = checked(PyList_New(0));
    children[id] = list.ptr();
    py::object node;
    if (id == 0) {
      node = self;
      put(node, key(kChildren), list);
    } else {
      node = checked(PyBaseObject_Type.tp_new(type, no_args.ptr(), nullptr));
      put(node, key(kChildren), list);
      for (const auto& [name, value] : shared) put(node, name, value);
      const std::size_t parent = static_cast<std::size_t>(n.parent);
      const tr::Node& parent_n = tree.nodes[parent];
      const std::size_t j = static_cast<std::size_t>(parent_n.split_column);
      put(node, key(kDepth), PyLong_FromLongLong(n.depth));
      put(node, key(kParentField), nodes[parent]);
      put(node, key(kConditionField),
          PyTuple_Pack(3, labels[j].ptr(), op_of(n.symbol).ptr(), items.label(parent_n).ptr()));
      put(node, key(kConfig), PyDict_Copy(config.ptr()));
      if (PyList_Append(children[parent], node.ptr()) != 0) throw py::error_already_set();
    }
    put(node, key(kRowsField),
        PyTuple_Pack(3, rows_arr.ptr(), py::int_(n.begin).ptr(), py::int_(n.end).ptr()));
    put(node, key(kSamples), PyLong_FromSize_t(n.count()));
    if (n.searched && n.split_column >= 0) {
      put(node, key(kSplitColumn), PyLong_FromLong(n.split_column));
      put(node, key(kSplitItem), items.of(n).item);
    } else {
      put(node, key(kSplitColumn), py::none());
      put(node, key(kSplitItem), py::none());
    }
    nodes[id] = std::move(node);
  }
  const auto tests = node_tests(g);
  for (std::size_t id = 0; id < count; ++id) {
    put(nodes[id], key(kScore), tests[id].first);
    put(nodes[id], key(kSignificance), tests[id].second);
  }
}

}  // namespace kelo::eda_tree
