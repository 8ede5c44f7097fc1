// kelo_core.eda_decisiontree: the exploratory tree, whose splits separate the rows whose
// target distribution lies farthest from that of all rows.
//
// BaseEDADecisionTree and KeloBaseEDADecisionTree are abstract (abc.ABCMeta); every node of a
// tree is an instance of the tree's class and the whole tree grows inside the root's
// constructor. KeloEDADecisionTree with the built-in distances (scipy.stats.ks_2samp or
// hellinger_distance) grows on the core's tree engine (kelo/tree_engine.hpp, the distance
// kinds): the target is encoded once, sides are scored from class counts or target ranks, and
// the Python nodes are made
// afterwards, their masks and row selections computed when first read. A subclass that
// overrides a growth or scoring method, another distance, or a root logger tracing at debug
// level grows node by node through the Python-level methods instead; that path raises
// RecursionError rather than exhausting the stack.
//
// Only the node's own test gives a p-value: the split search reads the distances alone, so with
// the Hellinger distance no permutation test runs during a search. The tests run in preorder
// (a node, its first child's subtree, its second child's), which fixes the random draws each
// test receives under a seeded numpy generator.
//
// The module is filled from several files: eda_decisiontree_config.cpp (configuration),
// eda_decisiontree_engine.cpp (growth on the engine), eda_decisiontree_growth.cpp (node-by-node
// growth), eda_decisiontree_search.cpp (split search through the Python-level scorers),
// eda_decisiontree_attributes.cpp (node attributes made when first read) and this file (the
// classes); eda_decisiontree_impl.hpp declares what one file uses of another.
#include <pybind11/numpy.h>

#include <cmath>
#include <string>

#include "kelo/eda_stats.hpp"
#include "kelo_core/eda_decisiontree_impl.hpp"
#include "kelo_core/eda_support.hpp"

namespace kelo::eda_tree {

namespace ce = core::eda;

// Python's unpacking of a result into exactly `n` values.
py::tuple unpack(py::handle result, std::size_t n) {
  py::tuple t = builtins_attr("tuple")(result);
  if (t.size() > n) {
    raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
  }
  if (t.size() < n) {
    raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                ", got " + std::to_string(t.size()) + ")");
  }
  return t;
}

namespace {

// ---- module -----------------------------------------------------------------------------------

void init_eda_decisiontree(py::module_&) {
  py::module_ m = module("eda_decisiontree");
  py::handle mod = m;
  py::object abc_meta = import("abc").attr("ABCMeta");
  m.attr("np") = np();
  m.attr("pd") = import("pandas");
  lazy_attr(m, "stats", [](py::module_&) -> py::object { return import("scipy.stats"); });
  bind_names_from(m, "utils", {"guess_cont_cat_col"});

  py::object node_attribute = make_class(m, "_NodeAttribute");
  def_method(
      node_attribute, "__init__", [](py::object self, py::str name) { self.attr("name") = name; },
      py::arg("name"));
  def_method(node_attribute, "__get__", &node_attribute_get, py::arg("node"),
             py::arg("owner") = py::none());

  py::object empty_mask = np().attr("array")(py::list());
  // A segment name is a text (children's names extend their parent's): another value is refused
  // by the constructor.
  auto init_args = [&](auto&& f) {
    return method(m, "__init__", std::forward<decltype(f)>(f), py::arg("x"), py::arg("y"),
                  py::arg("mask") = empty_mask, py::arg("depth") = 0, py::arg("min_samples") = 2,
                  py::arg("max_depth") = -1, py::arg("build") = true,
                  py::arg("segment_name") = "");
  };

  py::dict ns;
  ns["__init__"] = init_args([mod](py::object self, py::object x, py::object y, py::object mask,
                                   py::object depth, py::object min_samples,
                                   py::object max_depth, py::object build,
                                   py::str segment_name, py::kwargs kwargs) {
    base_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name, kwargs, mod);
  });
  ns["is_categorical"] = abstract_method(function("is_categorical",
      [](py::object, py::object) { return false; }, py::arg("self"),
      py::arg("acolumn")));
  ns["is_continuous"] = abstract_method(function("is_continuous",
      [](py::object, py::object) { return true; }, py::arg("self"),
      py::arg("acolumn")));
  ns["calculate_score"] = abstract_method(function("calculate_score",
      [](py::object) { return py::make_tuple(0.0, 1.0); },
      py::arg("self")));
  ns["find_best_split"] = abstract_method(function("find_best_split",
      [](py::object) { return py::none(); }, py::arg("self")));
  ns["is_valid_segment"] = method(m, "is_valid_segment", [](py::object) { return py::none(); });
  ns["isleaf"] = method(m, "isleaf", [](py::object self) {
    return py::len(self.attr("children")) == 0;
  });
  ns["stop_split"] = method(m, "stop_split", &stop_split);
  ns["build_decision_tree"] = method(m, "build_decision_tree", &build_decision_tree);
  for (const char* lazy : {"mask", "x_mask", "y_mask", "segment_name", eda::kConditions}) {
    ns[lazy] = node_attribute(lazy);
  }
  py::object base = make_class(m, "BaseEDADecisionTree", py::tuple(), ns, abc_meta);

  py::dict kns;
  py::object kelo_base;
  kns["is_categorical"] = method(m, "is_categorical", [](py::object self, py::object c) {
    return contains(self.attr("categorical"), c);
  }, py::arg("acolumn"));
  kns["is_continuous"] = method(m, "is_continuous", [](py::object self, py::object c) {
    return contains(self.attr("continuous"), c);
  }, py::arg("acolumn"));
  kns["is_valid_segment"] = method(m, "is_valid_segment", [](py::object self) {
    return eda::valid_segment(self);
  });
  kns["find_best_split"] = method(m, "find_best_split", &find_best_split);
  kns["score_split_categorical"] = abstract_method(function("score_split_categorical",
      [](py::object, py::object, py::object) { return 0.0; },
      py::arg("self"), py::arg("split_value"), py::arg("split_col_idx")));
  kns["score_split_continuous"] = abstract_method(function("score_split_continuous",
      [](py::object, py::object, py::object) { return 0.0; },
      py::arg("self"), py::arg("split_value"), py::arg("split_col_idx")));
  kns["score_segment"] = abstract_method(function("score_segment",
      [](py::object, py::object) { return py::make_tuple(0.0, 1.0); },
      py::arg("self"), py::arg("segment")));
  kelo_base = make_class(m, "KeloBaseEDADecisionTree", py::make_tuple(base), kns, abc_meta);
  py::handle kb = kelo_base;
  kelo_base.attr("__init__") =
      init_args([kb](py::object self, py::object x, py::object y, py::object mask,
                     py::object depth, py::object min_samples, py::object max_depth,
                     py::object build, py::str segment_name, py::kwargs kwargs) {
        kelo_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name, kwargs,
                  kb);
      });

  py::dict tns;
  tns["_score_masked_segment"] = method(
      m, "_score_masked_segment",
      [](py::object self, py::object masked) {
        return test_pair(self, self.attr("y"), self.attr("y_mask")[masked]);
      },
      py::arg("masked_segment"));
  tns["score_split_categorical"] = method(
      m, "score_split_categorical",
      [](py::object self, py::object v, py::object c) { return score_split(self, v, c, true); },
      py::arg("split_value"), py::arg("split_col_idx"));
  tns["score_split_continuous"] = method(
      m, "score_split_continuous",
      [](py::object self, py::object v, py::object c) { return score_split(self, v, c, false); },
      py::arg("split_value"), py::arg("split_col_idx"));
  tns["score_segment"] = method(
      m, "score_segment",
      [](py::object self, py::object segment) {
        py::object flags = np().attr("asarray")(segment, "dtype"_a = "bool");
        return test_pair(self, self.attr("y"), self.attr("y")[flags]);
      },
      py::arg("segment"));
  tns["calculate_score"] = method(m, "calculate_score", [](py::object self) {
    return self.attr("score_segment")(self.attr("mask"));
  });
  py::object tree = make_class(m, "KeloEDADecisionTree", py::make_tuple(kelo_base), tns, abc_meta);
  classes().tree = tree;
  // The growth step that makes one child, for subclasses that call it.
  def_method(base, "create_split_node",
             [](py::object self, py::object splitfunc, py::object value, py::str symbol,
                py::object cls, py::object column_name) {
               py::object column = self.attr("x")[column_name];
               py::object flags = np().attr("asarray")(splitfunc(column, value), "dtype"_a = "bool");
               py::object mask = np().attr("logical_and")(self.attr("mask"), flags);
               create_split_node(self, mask, value, symbol.cast<std::string>(), cls, column_name);
             },
             py::arg("splitfunc"), py::arg("asplit_value"), py::arg("split_symbol"),
             py::arg("current_cls"), py::arg("column_name"));
  eda::add_segment_services(m, base, tree);
  // The Kolmogorov-Smirnov statistic of two samples of finite numbers, equal to the first
  // element of scipy.stats.ks_2samp (its exact mode's rounding included).
  m.def(
      "_ks_statistic",
      [](py::array_t<double, py::array::c_style | py::array::forcecast> a,
         py::array_t<double, py::array::c_style | py::array::forcecast> b) {
        if (a.size() == 0 || b.size() == 0) {
          raise(PyExc_ValueError, "Data passed to ks_2samp must not be empty");
        }
        if (a.ndim() != 1 || b.ndim() != 1) raise(PyExc_ValueError, "samples must be one-dimensional");
        for (const auto* arr : {&a, &b}) {
          for (py::ssize_t i = 0; i < arr->size(); ++i) {
            if (!std::isfinite(arr->data()[i])) raise(PyExc_ValueError, "samples must be finite");
          }
        }
        py::gil_scoped_release release;
        return ce::ks_statistic(a.data(), static_cast<std::size_t>(a.size()), b.data(),
                                static_cast<std::size_t>(b.size()));
      },
      py::arg("dist1"), py::arg("dist2"));
}

}  // namespace
KELO_MODULE_INIT(order::kEdaDecisionTree, init_eda_decisiontree);
}  // namespace kelo::eda_tree
