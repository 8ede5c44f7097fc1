// The criterion of a tree: how the growth engine scores a node, the two sides of
// every cut of a continuous column, and the levels of a categorical column. The builder
// (tree_builder.cpp) owns the rows, the presorted orders, the cut values and the levels; a
// criterion only scores them, so a new kind of tree is a new criterion:
//
// 1. add the kind to `Kind` and its line to `kKinds` (tree_kinds.hpp / tree_kinds.cpp), with
//    what it reads from a tree Spec and its factory;
// 2. write the criterion in its own file (see tree_criterion_skew.cpp for one that counts rows
//    of classes, tree_criterion_correlation.cpp for one that keeps moments): derive from
//    `Criterion`, implement the scores below, keep per-worker scratch indexed by the worker
//    number the Parallel loops hand out.
//
// A criterion for trees that split a categorical column one level against the rest
// (`LevelSplit::kLevelAgainstRest`) also implements `score_each_level`; see
// tree_criterion_distance.cpp.
//
// Scores follow the engine's rules: a larger score is a stronger issue, the best candidate wins
// by strict greater-than, a candidate that cannot be scored scores 0.0. Every score a tree
// keeps (node scores, the chosen split's score) comes from `score_nodes`/`score_split`, which
// must give exactly what the straightforward computation on the rows gives; the scans may be
// approximate as long as `tolerance()` bounds their error (candidates within it of the best
// score or of the threshold are scored again with `score_split`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "kelo/tree_engine.hpp"
#include "kelo/tree_parallel.hpp"

namespace kelo::core::tree {

// A set of rows, by row id.
struct RowSet {
  const std::uint32_t* rows = nullptr;
  std::size_t n = 0;
};

// The cut candidates of one continuous column at one node. ord[0, m) are the node's rows with
// a value, ascending (`missing` rows without one follow in the node's order); candidate k puts
// the prefix ord[0, pos[k]) on the "<=" side and ord[pos[k], m) plus nothing else on the ">"
// side; a NaN cut (cuts[k] NaN) leaves both sides empty.
struct CutScan {
  int column = -1;
  const std::uint32_t* ord = nullptr;
  std::size_t m = 0;
  std::size_t missing = 0;
  const double* cuts = nullptr;
  const std::size_t* pos = nullptr;
  std::size_t k = 0;
};

// The levels of one categorical column at one node: rows[0, n) are the node's rows by row id
// (position i of the node), codes their level codes; levels[0, n_levels) the codes present in
// order of first appearance, counts[l] the rows of level l, slot[code] the position of a code
// among the levels. Rows of `missing_code` match no level.
struct LevelScan {
  int column = -1;
  const std::uint32_t* rows = nullptr;
  std::size_t n = 0;
  const std::int32_t* codes = nullptr;
  std::int32_t missing_code = -1;
  const std::int32_t* levels = nullptr;
  std::size_t n_levels = 0;
  const std::size_t* counts = nullptr;
  const std::int32_t* slot = nullptr;
};

class Criterion {
 public:
  virtual ~Criterion() = default;

  // Once per tree, before any score: checks the tree Spec (std::invalid_argument) and prepares the
  // criterion's own data. Worker numbers handed to the scores lie below par.threads().
  virtual void prepare(Parallel& par) = 0;

  // Scores of whole sets of rows (each in row-id order), exactly. Nodes first_id + i when
  // first_id >= 0 (the criterion may keep per-node data for begin_node), else plain sets.
  virtual void score_nodes(const std::vector<RowSet>& sets, std::int32_t first_id,
                           double* scores) = 0;

  // Before the split search of node `id`, whose rows (row-id order) are given.
  virtual void begin_node(std::int32_t id, RowSet rows) = 0;

  // Scores of the cut candidates of a continuous column: scores[k] for every candidate k
  // (each side scored as a set, the larger of the two and 0.0). Runs concurrently for
  // different columns; `worker` numbers the calling thread.
  virtual void score_cuts(const CutScan& scan, unsigned worker, double* scores) const = 0;

  // Score of splitting the node on every level of a categorical column (the largest level
  // score, at least 0.0). Runs concurrently for different columns.
  virtual double score_levels(const LevelScan& scan, unsigned worker) const = 0;

  // Scores of the candidates of a categorical column split one level against the rest:
  // scores[l] for every level l of the scan, its rows on one side and all the node's other
  // rows (those of `missing_code` included) on the other. Runs concurrently for different
  // columns. Only trees with LevelSplit::kLevelAgainstRest call it.
  virtual void score_each_level(const LevelScan& scan, unsigned worker, double* scores) const;

  // The exact score of a split into the given sides (each in row-id order) as score_cuts or
  // score_levels define it; `column` is the split column.
  virtual double score_split(int column, const std::vector<RowSet>& sides) = 0;

  // How far a score of score_cuts/score_levels may lie from the exact one, relative to the
  // score's size (0: the scans are exact).
  virtual double tolerance() const { return 0.0; }

  // The highest score the criterion gives (no candidate can beat a split scoring it).
  virtual double ceiling() const { return std::numeric_limits<double>::infinity(); }
};

// The criterion for the kind a Spec names (the `make` of its kKinds entry).
std::unique_ptr<Criterion> make_criterion(const Spec& spec);

// Criteria of the built-in kinds.
std::unique_ptr<Criterion> make_skew_criterion(const Spec& spec);
std::unique_ptr<Criterion> make_proxy_criterion(const Spec& spec);
std::unique_ptr<Criterion> make_correlation_criterion(const Spec& spec);
std::unique_ptr<Criterion> make_hellinger_criterion(const Spec& spec);
std::unique_ptr<Criterion> make_ks_criterion(const Spec& spec);

}  // namespace kelo::core::tree
