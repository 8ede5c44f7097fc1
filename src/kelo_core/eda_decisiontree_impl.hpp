// Shared by the files of kelo_core.eda_decisiontree: the functions one file defines for another
// (configuration, growth on the engine, node-by-node growth, split search, node attributes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kelo/tree_engine.hpp"
#include "kelo_core/bind/common.hpp"

namespace kelo::eda_tree {

inline py::module_ np() { return import("numpy"); }

// Python's unpacking of a result into exactly `n` values (eda_decisiontree.cpp).
py::tuple unpack(py::handle result, std::size_t n);

// ---- configuration (eda_decisiontree_config.cpp) ----------------------------------------------

// Text form of a split value: its decoded name when an encoder exists, quoted for a
// categorical column.
std::string value_label(py::handle config, py::handle column, py::handle value);

void kelo_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build,
               py::object segment_name, py::kwargs kwargs, py::handle cls);

// ---- the engine path (eda_decisiontree_engine.cpp) --------------------------------------------

struct Classes {
  py::handle tree;  // KeloEDADecisionTree
};
Classes& classes();

// True when `cls` keeps every method whose override sends growth through the Python-level path.
bool keeps_growth_methods(py::handle cls);

// Grows the whole tree under `self` on the engine; false when the engine does not take it.
bool grow_with_engine(py::object self, py::handle hellinger);

// ---- the nodes of an engine-grown tree (eda_decisiontree_nodes.cpp) -------------------------

// A tree grown on the engine, as the node builder reads it.
struct Grown {
  const core::tree::Tree& tree;
  std::vector<std::int32_t> preorder;  // the engine's node ids: a node, then its children's subtrees
  const std::vector<core::tree::Column>& columns;
  // Per column: the level values (categorical) or the column's dtype (continuous).
  const std::vector<py::object>& levels;
  // Per column: the column as the engine read it (an `object` column of numbers as those
  // numbers).
  const std::vector<py::object>& read;
  // Per row of the table: its class code (Hellinger) or its rank (Kolmogorov-Smirnov).
  const std::vector<std::int32_t>& codes;
  std::int32_t n_codes;
  py::object y_values;  // the numeric target (Kolmogorov-Smirnov); None for class codes
};

// Makes the Python nodes under `self` (the root) in preorder, then runs every node's test
// against all rows: one batch of permutation tests (Hellinger) or scipy's ks_2samp per node,
// in preorder either way.
void make_nodes(py::object self, const Grown& grown);

// ---- the node-by-node path (eda_decisiontree_growth.cpp) --------------------------------------

void base_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build,
               py::object segment_name, py::kwargs, py::handle hellinger_module);
bool stop_split(py::object self);
void create_split_node(py::object self, py::object mask, py::object value, const std::string& op,
                       py::object cls, py::object column_name);
void build_decision_tree(py::object self);

// ---- split search through the Python-level scorers (eda_decisiontree_search.cpp) -------------

// The thresholds a continuous column offers in a node: numpy's unique quantiles of the values
// present (`column`: the node's values in row order, as a pandas column) at the probabilities
// of a node of `n_samples` rows, or every distinct value present when fewer than two of those
// differ. Both growth paths take a threshold's value, and so its text, from this array.
py::object threshold_candidates(py::object column, double min_samples, double n_samples);
py::tuple find_best_split(py::object self);
double score_split(py::object self, py::object value, py::object col_idx, bool categorical);
py::tuple test_pair(py::object self, py::object reference, py::object sample);

// ---- lazy node attributes (eda_decisiontree_attributes.cpp) -----------------------------------

py::object node_attribute_get(py::object self, py::object node, py::object);

}  // namespace kelo::eda_tree
