// The builder of the tree engine: grows a tree depth first with an explicit stack over the
// presorted rows, searches every node's columns (cut values and levels), asks the kind's
// criterion for the scores and partitions the node's row lists into its children.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "kelo/tree_criterion.hpp"
#include "kelo/tree_engine.hpp"
#include "kelo/tree_partition.hpp"
#include "kelo/tree_quantile.hpp"

namespace kelo::core::tree {
namespace {

using u32 = std::uint32_t;

// The candidates of one column at the node being searched, and the best of them by the
// criterion's scan.
struct ColumnBest {
  double score = -std::numeric_limits<double>::infinity();
  int column = -1;
  double cut = 0;
  bool cut_from_values = false;
  std::vector<std::int32_t> levels;
  // Continuous columns: every candidate's cut, "<=" side size and scanned score.
  std::vector<double> cuts, scores;
  std::vector<std::size_t> pos;

  void reset() {
    score = -std::numeric_limits<double>::infinity();
    column = -1;
    cut = 0;
    cut_from_values = false;
    levels.clear();
    cuts.clear();
    scores.clear();
    pos.clear();
  }
};

// Working space of one worker thread, reused from node to node.
struct Scratch {
  std::vector<std::size_t> pos, counts;
  std::vector<std::int32_t> slot;  // per level code: position among the node's levels, or -1
  std::vector<std::int32_t> levels;
  std::vector<double> scores;      // per level: its score against the rest
};

class Builder {
 public:
  explicit Builder(const Spec& spec)
      : s_(spec), n_(spec.n_rows), par_(spec.threads), crit_(make_criterion(spec)) {
    check();
  }

  Tree run();
  double score_of(const u32* rows, std::size_t n) {
    prepare();
    double score = 0;
    crit_->score_nodes({RowSet{rows, n}}, -1, &score);
    return score;
  }

 private:
  void check() const;
  void prepare();
  void prepare_rows();

  void search(std::int32_t id, ColumnBest& best);
  void search_continuous(const Node& node, int c, Scratch& ws, unsigned worker,
                         ColumnBest& out) const;
  void search_categorical(const Node& node, int c, Scratch& ws, unsigned worker,
                          ColumnBest& out) const;
  // The exact score of a candidate of column c at `node` (a cut, or the levels).
  double exact_score(const Node& node, int c, double cut, const std::vector<std::int32_t>& levels);
  bool split(std::int32_t id, const ColumnBest& best, std::vector<std::int32_t>& stack);
  bool against_rest() const { return s_.level_split == LevelSplit::kLevelAgainstRest; }

  const Spec& s_;
  std::size_t n_;
  Parallel par_;
  std::unique_ptr<Criterion> crit_;
  std::vector<int> searched_;              // columns a split may use, in column order
  std::vector<u32> order_row_;             // node rows by row id
  std::vector<std::vector<u32>> order_;    // continuous column -> node rows by value
  std::vector<std::int32_t> label_;        // per row: child index during a split
  std::int32_t max_levels_ = 0;
  std::vector<ColumnBest> column_best_;    // per column, of the node being searched
  std::vector<Scratch> scratch_;           // per worker
  PartitionSpace partition_;
  std::vector<u32> side_rows_;             // the sides of a candidate scored exactly
  Tree tree_;
};

void Builder::check() const {
  if (n_ > std::numeric_limits<u32>::max()) throw std::invalid_argument("tree: too many rows");
  for (const Column& c : s_.columns) {
    if (c.role == Role::kContinuous && (!c.values || !c.sorted)) {
      throw std::invalid_argument("tree: continuous column without values or order");
    }
    if (c.role == Role::kCategorical && (!c.codes || c.n_levels < 0)) {
      throw std::invalid_argument("tree: categorical column without codes");
    }
  }
}

void Builder::prepare() {
  const std::size_t F = s_.columns.size();
  searched_.clear();
  for (std::size_t c = 0; c < F; ++c) {
    const Column& col = s_.columns[c];
    if (col.role != Role::kSkip) searched_.push_back(static_cast<int>(c));
    if (col.role == Role::kCategorical) max_levels_ = std::max(max_levels_, col.n_levels);
  }
  scratch_.resize(par_.threads());
  for (Scratch& ws : scratch_) ws.slot.assign(static_cast<std::size_t>(max_levels_), -1);
  crit_->prepare(par_);
}

void Builder::prepare_rows() {
  const std::size_t F = s_.columns.size();
  auto in_root = [&](std::size_t r) { return !s_.root_rows || s_.root_rows[r]; };
  std::size_t root_n = n_;
  if (s_.root_rows) root_n = static_cast<std::size_t>(std::count_if(
      s_.root_rows, s_.root_rows + n_, [](std::uint8_t in) { return in != 0; }));
  order_row_.clear();
  order_row_.reserve(root_n);
  for (std::size_t r = 0; r < n_; ++r) {
    if (in_root(r)) order_row_.push_back(static_cast<u32>(r));
  }
  order_.assign(F, {});
  std::vector<char> bad_codes(F, 0);
  par_.run(searched_.size(), n_ * searched_.size(), [&](std::size_t t, unsigned) {
    const std::size_t c = static_cast<std::size_t>(searched_[t]);
    const Column& col = s_.columns[c];
    if (col.role == Role::kContinuous) {
      auto& ord = order_[c];
      ord.reserve(order_row_.size());
      for (std::size_t i = 0; i < n_; ++i) {
        if (in_root(col.sorted[i])) ord.push_back(col.sorted[i]);
      }
    } else {
      for (std::size_t r = 0; r < n_; ++r) {
        if (col.codes[r] < 0 || col.codes[r] >= col.n_levels) {
          bad_codes[c] = 1;
          break;
        }
      }
    }
  });
  for (std::size_t c = 0; c < F; ++c) {
    if (bad_codes[c]) {
      throw std::invalid_argument("tree: level code out of range in column " + std::to_string(c));
    }
  }
  label_.assign(n_, -1);
  column_best_.resize(F);
}

void Builder::search(std::int32_t id, ColumnBest& best) {
  const Node& node = tree_.nodes[id];
  crit_->begin_node(id, RowSet{&order_row_[node.begin], node.count()});
  par_.run(searched_.size(), node.count() * searched_.size(), [&](std::size_t t, unsigned w) {
    const int c = searched_[t];
    ColumnBest& out = column_best_[c];
    out.reset();
    if (s_.columns[c].role == Role::kCategorical) {
      search_categorical(node, c, scratch_[w], w, out);
    } else {
      search_continuous(node, c, scratch_[w], w, out);
    }
  });
  // The best score wins by strict greater-than: the first of equal candidates, by column and
  // then by cut value, as when the candidates are met one by one.
  for (int c : searched_) {
    const ColumnBest& b = column_best_[c];
    if (b.column >= 0 && b.score > best.score) {
      best.score = b.score;
      best.column = b.column;
      best.cut = b.cut;
      best.cut_from_values = b.cut_from_values;
      best.levels = b.levels;
    }
  }
  const double tolerance = crit_->tolerance();
  if (best.column < 0 || tolerance <= 0) return;
  // The scans may be off in the last digits: the candidates whose scanned score lies that
  // close to the best are scored exactly, in order, and the exact scores decide (the first of
  // equal exact scores wins). A candidate is passed over when its scanned score cannot reach
  // the exact best so far, when it splits the rows as the candidate before it did, and once
  // the exact best is the highest score the criterion gives.
  const double slack = tolerance * std::max(1.0, std::fabs(best.score));
  const double floor = best.score - slack;
  const double ceiling = crit_->ceiling();
  ColumnBest exact;
  auto consider = [&](int c, double score, double cut, const std::vector<std::int32_t>& levels) {
    if (!(score >= floor) || exact.score >= ceiling) return;
    if (exact.column >= 0 && score + slack < exact.score) return;
    const double v = exact_score(tree_.nodes[id], c, cut, levels);
    if (v > exact.score) {
      exact.score = v;
      exact.column = c;
      exact.cut = cut;
      exact.levels = levels;
    }
  };
  static const std::vector<std::int32_t> kNoLevels;
  for (int c : searched_) {
    const ColumnBest& b = column_best_[c];
    if (b.column < 0) continue;
    if (!b.levels.empty()) {
      consider(c, b.score, 0.0, b.levels);
      continue;
    }
    for (std::size_t k = 0; k < b.cuts.size(); ++k) {
      const bool same_rows = k > 0 && b.pos[k] == b.pos[k - 1] && !std::isnan(b.cuts[k]) &&
                             !std::isnan(b.cuts[k - 1]);
      if (same_rows) continue;
      consider(c, b.scores[k], b.cuts[k], kNoLevels);
    }
  }
  best.score = exact.score;
  best.column = exact.column;
  best.cut = exact.cut;
  best.levels = std::move(exact.levels);
}

double Builder::exact_score(const Node& node, int c, double cut,
                            const std::vector<std::int32_t>& levels) {
  const Column& col = s_.columns[c];
  const u32* rows = &order_row_[node.begin];
  const std::size_t n = node.count();
  if (side_rows_.size() < 2 * n) side_rows_.resize(2 * n);
  u32* buffer = side_rows_.data();
  std::vector<RowSet> sides;
  if (levels.empty()) {
    if (std::isnan(cut)) return 0.0;  // a NaN cut leaves both sides empty
    cut = compared_cut(cut, col.type);
    // The two sides in row order; rows without a value go to neither.
    u32* le = buffer;
    u32* gt = buffer + n;
    std::size_t n_le = 0, n_gt = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const u32 r = rows[i];
      const double v = col.values[r];
      le[n_le] = r;
      gt[n_gt] = r;
      n_le += v <= cut ? 1 : 0;
      n_gt += v > cut ? 1 : 0;
    }
    sides = {RowSet{le, n_le}, RowSet{gt, n_gt}};
  } else {
    // Each level's rows in row order (stable counting sort).
    const std::vector<std::size_t> counts = label_rows(col, rows, n, cut, levels, against_rest(),
                                                       scratch_[0].slot.data(), label_.data());
    const std::size_t K = counts.size() - 1;
    std::vector<std::size_t> fill(K + 1, 0);
    for (std::size_t l = 0; l < K; ++l) fill[l + 1] = fill[l] + counts[l];
    sides.resize(K);
    for (std::size_t l = 0; l < K; ++l) sides[l] = {buffer + fill[l], counts[l]};
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t lab = label_[rows[i]];
      if (lab >= 0) buffer[fill[static_cast<std::size_t>(lab)]++] = rows[i];
    }
  }
  return crit_->score_split(c, sides);
}

void Builder::search_continuous(const Node& node, int c, Scratch& ws, unsigned worker,
                                ColumnBest& out) const {
  const Column& col = s_.columns[c];
  const u32* ord = &order_[c][node.begin];
  const std::size_t n = node.count();
  const double* vals = col.values;
  // NaN rows sit at the end of the sorted list.
  const std::size_t m = static_cast<std::size_t>(
      std::partition_point(ord, ord + n, [&](u32 r) { return !std::isnan(vals[r]); }) - ord);
  const std::size_t missing = n - m;
  const bool distinct = (m >= 1 && missing > 0) || (m >= 2 && vals[ord[0]] != vals[ord[m - 1]]);
  if (!distinct) return;

  auto at = [&](std::size_t i) { return vals[ord[i]]; };
  if (s_.cut_policy == CutPolicy::kPresentQuantiles) {
    out.cuts = present_cut_values(at, m, n, s_.min_samples, out.cut_from_values, col.type);
  } else {
    out.cuts = cut_values(at, m, missing, s_.min_samples, col.type);
  }
  const std::vector<double>& cuts = out.cuts;
  const std::size_t K = cuts.size();
  // Rows on the "<=" side of each cut: a prefix of the sorted list (none for a NaN cut).
  std::vector<std::size_t>& pos = ws.pos;
  pos.assign(K, 0);
  for (std::size_t k = 0; k < K; ++k) {
    if (!std::isnan(cuts[k])) {
      const double cut = compared_cut(cuts[k], col.type);
      pos[k] = static_cast<std::size_t>(
          std::upper_bound(ord, ord + m, cut, [&](double v, u32 r) { return v < vals[r]; }) -
          ord);
    }
  }
  out.pos = pos;
  out.scores.assign(K, 0.0);
  crit_->score_cuts(CutScan{c, ord, m, missing, cuts.data(), pos.data(), K}, worker,
                    out.scores.data());
  if (s_.skip_one_sided) {
    // NaN is never the best: the candidate drops out here and in the exact rescoring.
    for (std::size_t k = 0; k < K; ++k) {
      if (pos[k] == 0 || pos[k] == m) out.scores[k] = std::numeric_limits<double>::quiet_NaN();
    }
  }
  for (std::size_t k = 0; k < K; ++k) {
    if (out.scores[k] > out.score) {
      out.score = out.scores[k];
      out.column = c;
      out.cut = cuts[k];
    }
  }
}

void Builder::search_categorical(const Node& node, int c, Scratch& ws, unsigned worker,
                                 ColumnBest& out) const {
  const Column& col = s_.columns[c];
  const u32* rows = &order_row_[node.begin];
  const std::size_t n = node.count();
  std::vector<std::int32_t>& levels = ws.levels;  // codes in order of first appearance
  std::vector<std::size_t>& counts = ws.counts;
  std::int32_t* slot = ws.slot.data();
  levels.clear();
  counts.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t code = col.codes[rows[i]];
    std::int32_t& at = slot[code];
    if (at < 0) {
      at = static_cast<std::int32_t>(levels.size());
      levels.push_back(code);
      counts.push_back(0);
    }
    ++counts[at];
  }
  const std::size_t L = levels.size();
  const LevelScan scan{c, rows, n, col.codes, col.missing_code, levels.data(), L, counts.data(),
                       slot};
  if (L > 1 && against_rest()) {
    // One candidate per level but the missing one, in order of first appearance.
    ws.scores.assign(L, 0.0);
    crit_->score_each_level(scan, worker, ws.scores.data());
    for (std::size_t l = 0; l < L; ++l) {
      if (levels[l] == col.missing_code) continue;
      if (s_.skip_one_sided && counts[l] == n) continue;
      if (ws.scores[l] > out.score) {
        out.score = ws.scores[l];
        out.column = c;
        out.levels.assign(1, levels[l]);
      }
    }
  } else if (L > 1) {
    out.score = crit_->score_levels(scan, worker);
    out.column = c;
    out.levels = levels;
  }
  for (std::int32_t code : levels) slot[code] = -1;
}

// Splits node `id` by `best`; returns false when the split would leave every row on one side.
bool Builder::split(std::int32_t id, const ColumnBest& best, std::vector<std::int32_t>& stack) {
  const Node node = tree_.nodes[id];
  const Column& col = s_.columns[best.column];
  const std::size_t n = node.count();
  const bool continuous = best.levels.empty();
  const std::vector<std::size_t> count =
      label_rows(col, &order_row_[node.begin], n, best.cut, best.levels, against_rest(),
                 scratch_[0].slot.data(), label_.data());
  const std::size_t K = count.size() - 1;
  for (std::size_t l = 0; l < K; ++l) {
    if (count[l] == n) return false;
  }
  std::vector<u32*> lists = {&order_row_[node.begin]};
  for (std::size_t c = 0; c < s_.columns.size(); ++c) {
    if (s_.columns[c].role == Role::kContinuous) lists.push_back(&order_[c][node.begin]);
  }
  partition_lists(lists, n, label_.data(), count, par_, partition_);
  std::vector<std::size_t> offset(K + 1, 0);
  for (std::size_t l = 0; l < K; ++l) offset[l + 1] = offset[l] + count[l];
  std::vector<double> scores(K);
  std::vector<RowSet> sets(K);
  for (std::size_t l = 0; l < K; ++l) sets[l] = {&order_row_[node.begin + offset[l]], count[l]};
  const std::int32_t first = static_cast<std::int32_t>(tree_.nodes.size());
  crit_->score_nodes(sets, first, scores.data());
  for (std::size_t l = 0; l < K; ++l) {
    Node ch;
    ch.parent = id;
    ch.depth = node.depth + 1;
    ch.begin = node.begin + offset[l];
    ch.end = node.begin + offset[l + 1];
    if (continuous) {
      ch.symbol = l == 0 ? Symbol::kLessEqual : Symbol::kGreater;
    } else if (against_rest()) {
      ch.symbol = l == 0 ? Symbol::kEqual : Symbol::kNotEqual;
    } else {
      ch.symbol = Symbol::kEqual;
    }
    ch.item = static_cast<std::int32_t>(l);
    ch.score = scores[l];
    ch.grown = static_cast<double>(ch.count()) >= s_.min_samples;
    tree_.nodes.push_back(ch);
  }
  tree_.nodes[id].first_child = first;
  tree_.nodes[id].n_children = static_cast<std::int32_t>(K);
  for (std::size_t l = K; l-- > 0;) {
    const std::int32_t child = first + static_cast<std::int32_t>(l);
    if (tree_.nodes[child].grown) stack.push_back(child);
  }
  return true;
}

Tree Builder::run() {
  prepare();
  prepare_rows();
  tree_ = Tree{};
  Node root;
  root.depth = s_.root_depth;
  root.begin = 0;
  root.end = order_row_.size();
  crit_->score_nodes({RowSet{order_row_.data(), root.count()}}, 0, &root.score);
  root.grown = s_.build;
  tree_.nodes.push_back(root);
  std::vector<std::int32_t> stack;
  if (root.grown) stack.push_back(0);
  const double inf = std::numeric_limits<double>::infinity();
  while (!stack.empty()) {
    const std::int32_t id = stack.back();
    stack.pop_back();
    const Node node = tree_.nodes[id];
    const double rows = static_cast<double>(node.count());
    if (rows < s_.min_samples || node.score > s_.threshold) continue;  // leaf
    ColumnBest best;
    search(id, best);
    Node& searched = tree_.nodes[id];
    searched.searched = true;
    searched.split_column = best.column;
    searched.split_score = best.score;
    if (best.column >= 0) {
      if (best.levels.empty()) {
        searched.cut = best.cut;
        searched.cut_from_values = best.cut_from_values;
      } else {
        searched.levels_begin = tree_.levels.size();
        tree_.levels.insert(tree_.levels.end(), best.levels.begin(), best.levels.end());
        searched.levels_end = tree_.levels.size();
      }
    }
    const bool stop = (s_.min_samples > 0 && rows < s_.min_samples) ||
                      (s_.max_depth > 0 && static_cast<double>(node.depth) >= s_.max_depth) ||
                      node.score == inf;
    if (stop || best.column < 0) continue;
    if (best.score == 0.0 && s_.zero_split_ends_growth) continue;
    split(id, best, stack);
  }
  tree_.rows = std::move(order_row_);
  return std::move(tree_);
}

}  // namespace

Tree grow(const Spec& spec) { return Builder(spec).run(); }

double score_rows(const Spec& spec, const std::uint32_t* rows, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (rows[i] >= spec.n_rows) throw std::invalid_argument("score_rows: row out of range");
  }
  return Builder(spec).score_of(rows, n);
}

}  // namespace kelo::core::tree
