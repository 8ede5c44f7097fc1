// Link between the segmentation tree classes (decisiontree.cpp) and the growth engine of the
// core library (decisiontree_engine.cpp).
#pragma once

#include "kelo/tree_kinds.hpp"
#include "kelo_core/bind/common.hpp"

namespace kelo::decisiontree {

// The issue trees that grow on the engine: the core's enumeration of tree kinds.
using TreeKind = kelo::core::tree::Kind;

// Scores and grows the root node `self` (its node attributes and configuration already set)
// with the engine, and builds the Python nodes of the grown tree. Returns false, having changed
// nothing, when the tree cannot grow there (unusual column types, debug tracing on, ...); the
// caller then grows it through the per-call scoring methods, which report any error.
bool grow_with_engine(py::object self, TreeKind kind, bool build);

// Registers the engine's private types in the module (the handle of a grown node).
void register_engine_types(py::module_ m);

// What a tree reads of its table through the names of its configuration.
struct ConfigUse {
  // A group or class value that cannot be drawn stays None instead of raising KeyError (the
  // proxy tree, which reads the protected column only to draw the groups).
  bool lenient = false;
  bool reads_protected = false;      // the protected column's values (skew, correlation)
  bool reads_score_feature = false;  // the score feature's values (proxy, correlation)
  // The values of the scored columns are correlated with y (proxy, correlation): the score
  // feature, or without one every column (proxy) or every column but the protected one
  // (correlation, which reads the protected column).
  bool scores_columns = false;
};

// What a tree of the class of `self` reads: the issue trees and their subclasses read what
// the issue tree does; any other tree only what the configuration's completion reads.
ConfigUse config_use(py::handle self);

// Completes a tree configuration in place (missing column kinds, threshold, protected column,
// group and class values) from the table `x` and the targets `y`. A protected column or score
// feature that the tree reads (or a protected column the groups are drawn from) must name one
// column of `x`: a repeated name raises ValueError; so does a column of text that the tree
// scores, and a target of text where the tree correlates the scored columns with it.
void complete_config(py::dict config, py::object x, py::object y, const ConfigUse& use);

// The configuration keys that become node attributes, in the order they are set.
extern const char* const kConfigKeys[9];

// Python-visible attribute names of a node whose value is computed when first read.
constexpr const char* kEngineNodeKey = "_engine_node";

// Name of a child: the parent's name and the condition, joined by " and ".
std::string child_name(py::handle parent_name, py::handle column_label, const char* symbol,
                       py::handle value, py::handle config);

// Python's max(a, b): b when b > a, else a.
py::object py_max(py::object a, py::object b);

// The candidate cut values of a node's column as numpy gives them:
// numpy.unique(numpy.quantile(values, probabilities)), or [numpy.median(values)] when no
// probability is tried; with `trace`, the quantile step is logged at debug level.
py::object numpy_cut_values(py::object values, py::object min_samples,
                            py::object number_of_samples, bool trace);

}  // namespace kelo::decisiontree
