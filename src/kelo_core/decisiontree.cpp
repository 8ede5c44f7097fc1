// kelo_core.decisiontree: the segmentation trees.
//
// BaseDecisionTree (a node that grows inside its constructor), KeloBaseDecisionTree (issue-tree
// configuration, leaf and segment rules, split search) and the three issue trees: proxy,
// correlation and skew. All five are ordinary Python classes (the two bases on abc.ABCMeta), so
// they subclass like classes written in Python.
//
// Two ways to grow a tree:
// - the engine (decisiontree_engine.cpp): the three issue trees, and subclasses that keep every
//   growth and scoring method, grow in the core library; their nodes are built afterwards, and
//   a node's mask and row copies are made when first read;
// - the per-call path (this file): every node is constructed through its class, calls its own
//   scoring methods and constructs its children, so a subclass that overrides any of them is
//   honoured. It also runs whenever the root logger traces at debug level, since it writes the
//   trace of every candidate. Its depth is bounded: it raises RecursionError before the stack
//   runs out.
//
// The module is filled from several files: decisiontree_config.cpp (configuration),
// decisiontree_growth.cpp (node growth and split search), decisiontree_scores.cpp (the three
// issue scores of the per-call path), decisiontree_engine.cpp (growth on the core's engine) and
// this file (the classes).
#include "kelo_core/decisiontree_impl.hpp"

namespace kelo::decisiontree {

// ---- module ------------------------------------------------------------------------------

// Node attributes computed when first read: the mask of an engine-grown node, and the rows of
// x and y that a mask selects.
py::object node_attribute_get(py::object self, py::object node, py::object) {
  if (node.is_none()) return self;
  const std::string name = self.attr("name").cast<std::string>();
  py::dict d = node.attr("__dict__");
  py::object value;
  if (name == "mask") {
    if (!d.contains(kEngineNodeKey)) {
      raise_missing_attribute(node, "mask");
    }
    value = d[kEngineNodeKey].attr("mask")();
  } else if (name == "x_mask") {
    value = node.attr("x").attr("iloc")[node.attr("mask")];
  } else {
    value = node.attr("y")[node.attr("mask")];
  }
  d[py::str(name)] = value;
  return value;
}

py::object empty_mask() { return np().attr("array")(py::list()); }

void init_decisiontree(py::module_&) {
  py::module_ m = module("decisiontree");
  register_engine_types(m);
  py::object abc_meta = import("abc").attr("ABCMeta");
  Classes& c = classes();

  py::object node_attribute = make_class(m, "_NodeAttribute");
  def_method(
      node_attribute, "__init__", [](py::object self, py::str name) { self.attr("name") = name; },
      py::arg("name"));
  def_method(node_attribute, "__get__", &node_attribute_get, py::arg("node"),
             py::arg("owner") = py::none());
  c.node_attribute = node_attribute;

  // BaseDecisionTree
  py::dict ns;
  ns["__doc__"] = "Abstract decision tree";
  ns["__init__"] = method(m, "__init__", &base_init, py::arg("x"), py::arg("y"),
                          py::arg("mask") = empty_mask(), py::arg("depth") = 0,
                          py::arg("min_samples") = 2, py::arg("max_depth") = -1,
                          py::arg("build") = true, py::arg("segment_name") = "");
  ns["calculate_score"] = abstract_method(function("calculate_score",
      [](py::object) { return 0.0; }, py::arg("self")));
  ns["find_best_split"] = abstract_method(function("find_best_split",
      [](py::object) { return py::none(); }, py::arg("self")));
  ns["is_valid_segment"] = method(m, "is_valid_segment", [](py::object self) {
    return truthy(self.attr("isleaf")());
  });
  ns["isleaf"] = method(m, "isleaf", &base_isleaf);
  ns["stop_split"] = method(m, "stop_split", &base_stop_split);
  ns["build_decision_tree"] = method(m, "build_decision_tree", &base_build);
  ns["create_split_node"] =
      method(m, "create_split_node", &create_split_node, py::arg("predicate"),
             py::arg("split_value"), py::arg("split_symbol"), py::arg("child_class"),
             py::arg("column_name"));
  ns["get_segments"] = method(m, "get_segments", &get_segments);
  ns["tree_traversal"] =
      method(m, "tree_traversal", &tree_traversal, py::arg("indent") = 0);
  ns["__getstate__"] = method(m, "__getstate__", &get_state);
  for (const char* lazy : {"mask", "x_mask", "y_mask"}) ns[lazy] = node_attribute(lazy);
  py::object base = make_class(m, "BaseDecisionTree", py::tuple(), ns, abc_meta);
  c.base = base;

  // KeloBaseDecisionTree
  py::dict kns;
  kns["__doc__"] = "Abstract decision tree for kelo segmentation";
  kns["__init__"] = method(m, "__init__", &kelo_init, py::arg("x"), py::arg("y"),
                           py::arg("mask") = empty_mask(), py::arg("depth") = 0,
                           py::arg("min_samples") = 2, py::arg("max_depth") = -1,
                           py::arg("build") = true, py::arg("segment_name") = "");
  kns["isleaf"] = method(m, "isleaf", &kelo_isleaf);
  kns["is_valid_segment"] = method(m, "is_valid_segment", &kelo_is_valid_segment);
  kns["find_best_split"] = method(m, "find_best_split", &kelo_find_best_split);
  kns["score_split_categorical"] = abstract_method(
      function("score_split_categorical", [](py::object, py::object) { return 0.0; },
               py::arg("self"),
               py::arg("split_col_idx")));
  kns["score_split_continuous"] = abstract_method(
      function("score_split_continuous", [](py::object, py::object, py::object) { return 0.0; },
               py::arg("self"),
               py::arg("split_value"), py::arg("split_col_idx")));
  kns["score_segment"] = abstract_method(
      function("score_segment", [](py::object, py::object, py::object) { return 0.0; },
               py::arg("self"), py::arg("acol"),
               py::arg("segment")));
  kns["get_issue_segments_by_feature"] =
      method(m, "get_issue_segments_by_feature", &kelo_issue_segments_by_feature);
  py::object kelo_cls = make_class(m, "KeloBaseDecisionTree", py::make_tuple(base), kns, abc_meta);
  c.kelo = kelo_cls;

  // ProxyIssueDecisionTree
  py::dict pns;
  pns["__doc__"] = "Proxy issue decision tree class.";
  pns["calculate_score"] = method(m, "calculate_score", &proxy_calculate_score);
  pns["score_segment"] = method(m, "score_segment", &proxy_score_segment, py::arg("acol"),
                                py::arg("segment"));
  pns["score_split_categorical"] = method(m, "score_split_categorical",
                                          &proxy_split_categorical, py::arg("split_col_idx"));
  pns["score_split_continuous"] =
      method(m, "score_split_continuous", &proxy_split_continuous, py::arg("split_value"),
             py::arg("split_col_idx"));
  c.proxy = make_class(m, "ProxyIssueDecisionTree", py::make_tuple(kelo_cls), pns, abc_meta);

  // CorrelationIssueDecisionTree
  py::dict cns;
  cns["__doc__"] = "Correlation Difference Decision Tree";
  cns["corr_diff_abs"] = method(m, "corr_diff_abs", &corr_diff_abs, py::arg("amask1"),
                                py::arg("amask2"), py::arg("acol"));
  cns["score_split_categorical"] = method(m, "score_split_categorical", &corr_split_categorical,
                                          py::arg("split_col_idx"));
  cns["score_split_continuous"] =
      method(m, "score_split_continuous", &corr_split_continuous, py::arg("row_value"),
             py::arg("split_col_idx"));
  cns["score_segment"] = method(m, "score_segment", &corr_score_segment, py::arg("acol"),
                                py::arg("segment"));
  cns["calculate_score"] = method(m, "calculate_score", &corr_calculate_score);
  c.correlation =
      make_class(m, "CorrelationIssueDecisionTree", py::make_tuple(kelo_cls), cns, abc_meta);

  // SkewIssueDecisionTree
  py::dict sns;
  sns["__doc__"] = "Skew issue decision tree class.";
  sns["_score_masked_segment"] = method(m, "_score_masked_segment", &skew_masked_segment,
                                        py::arg("masked_segment"));
  sns["score_split_categorical"] = method(m, "score_split_categorical", &skew_split_categorical,
                                          py::arg("split_col_idx"));
  sns["score_split_continuous"] =
      method(m, "score_split_continuous", &skew_split_continuous, py::arg("split_value"),
             py::arg("split_col_idx"));
  sns["calculate_score"] = method(m, "calculate_score", &skew_calculate_score);
  sns["score_segment"] =
      method(m, "score_segment", &skew_score_segment, py::arg("_"), py::arg("segment"));
  c.skew = make_class(m, "SkewIssueDecisionTree", py::make_tuple(kelo_cls), sns, abc_meta);
}


KELO_MODULE_INIT(order::kDecisionTree, init_decisiontree);
}  // namespace kelo::decisiontree
