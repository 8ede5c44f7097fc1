// The exploratory tree on the growth engine (the Hellinger and Kolmogorov-Smirnov kinds),
// against a straightforward reference written from the growth rules: every candidate's sides
// are gathered row by row and measured with eda_stats' two-sample formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kelo/eda_stats.hpp"
#include "kelo/tree_engine.hpp"
#include "kelo/tree_presort.hpp"
#include "kelo/tree_quantile.hpp"

namespace tree = kelo::core::tree;
namespace eda = kelo::core::eda;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A random table: categorical columns (code -1: missing), continuous columns (NaN: missing),
// a target given as codes (classes) and as values whose ranks are the codes.
struct Table {
  std::size_t n = 0;
  std::vector<std::vector<std::int32_t>> cat;
  std::vector<std::int32_t> n_levels;
  std::vector<std::vector<double>> num;
  std::vector<std::int32_t> y;  // class code or rank
  std::int32_t n_codes = 0;
  std::vector<double> y_values;  // the target values the ranks come from
  std::vector<std::uint8_t> root;
};

// Deterministic for a given seed. n is 20 to 260. The first categorical column has about 15%
// missing codes and the second has none. Each has 1 to 6 levels, so a single-level column without
// missing values offers no split.
Table random_table(std::uint32_t seed) {
  std::mt19937 gen(seed);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(gen) < p; };
  Table t;
  t.n = static_cast<std::size_t>(uniform(20, 260));
  for (int j = 0; j < 2; ++j) {
    const int levels = uniform(1, 6);
    const double missing = j == 0 ? 0.15 : 0.0;
    std::vector<std::int32_t> codes(t.n);
    for (auto& c : codes) c = chance(missing) ? -1 : uniform(0, levels - 1);
    t.cat.push_back(codes);
    t.n_levels.push_back(levels);
  }
  // Few distinct integers, a continuous spread with infinities, a nearly constant column.
  std::vector<double> a(t.n), b(t.n), c(t.n);
  std::normal_distribution<double> normal(0.0, 3.0);
  for (std::size_t i = 0; i < t.n; ++i) {
    // Column a takes the integers 0 to 4 with NaNs. Column b is normal with NaNs and occasional
    // ±infinity. Column c is mostly 1.5 with a rare NaN or -0.0, so it may vary only through
    // missing values, or not at all.
    a[i] = chance(0.1) ? kNaN : static_cast<double>(uniform(0, 4));
    b[i] = chance(0.05) ? kNaN : chance(0.03) ? (chance(0.5) ? kInf : -kInf) : normal(gen);
    c[i] = chance(0.97) ? 1.5 : (chance(0.5) ? kNaN : -0.0);
  }
  t.num = {a, b, c};
  // Target values with ties; their ranks among the distinct values; classes from the ranks.
  const int distinct = uniform(2, 12);
  for (std::size_t i = 0; i < t.n; ++i) {
    // Rows whose first category is 0 get their target shifted up, so the target depends on that
    // column. Values are floor(u + skew) * 0.5 and so fall on multiples of 0.5, with ties.
    const double skew = t.cat[0][i] == 0 ? 2.0 : 0.0;
    t.y_values.push_back(std::floor(std::uniform_real_distribution<double>(0, distinct)(gen) +
                                    skew) * 0.5);
  }
  std::vector<double> sorted = t.y_values;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // A code is the index of the value among the sorted distinct values. For example, values 0.5,
  // 1.5, 0.5 give distinct {0.5, 1.5} and codes 0, 1, 0.
  for (double v : t.y_values) {
    t.y.push_back(static_cast<std::int32_t>(std::lower_bound(sorted.begin(), sorted.end(), v) -
                                            sorted.begin()));
  }
  t.n_codes = static_cast<std::int32_t>(sorted.size());
  // About 40% of tables start from a random subset of about 70% of the rows. The rest start from
  // every row.
  const bool subset = chance(0.4);
  for (std::size_t i = 0; i < t.n; ++i) t.root.push_back(subset ? (chance(0.7) ? 1 : 0) : 1);
  return t;
}

// One node as the comparison reads it, in preorder.
struct Grown {
  // Sorted, so the engine's row order within a node does not affect the comparison.
  std::vector<std::uint32_t> rows;  // ascending
  std::int64_t depth = 0;
  double score = 0;
  bool searched = false;
  int split_column = -1;
  // Stays -infinity for nodes that were not searched, and engine_grow writes the same for those
  // nodes.
  double split_score = -kInf;
  std::int32_t level = -1;
  double cut = 0;
  bool cut_from_values = false;
  int n_children = 0;
};

// ---- the reference ---------------------------------------------------------------------------

class Reference {
 public:
  // reference_ counts class codes over all n rows, not only root rows, so every node is measured
  // against the whole table's target.
  Reference(const Table& t, bool ks, double min_samples, double max_depth)
      : t_(t), ks_(ks), min_samples_(min_samples), max_depth_(max_depth),
        k_(static_cast<std::size_t>(t.n_codes)) {
    reference_.assign(k_, 0);
    for (std::int32_t c : t.y) ++reference_[static_cast<std::size_t>(c)];
  }

  std::vector<Grown> grow() {
    std::vector<std::uint32_t> rows;
    for (std::size_t r = 0; r < t_.n; ++r) {
      if (t_.root[r]) rows.push_back(static_cast<std::uint32_t>(r));
    }
    out_.clear();
    node(rows, 0, true);
    return out_;
  }

 private:
  // KS compares the node's target values with every target value of the table. Hellinger compares
  // the node's class counts with the table's counts.
  double distance(const std::vector<std::uint32_t>& rows) const {
    if (ks_) {
      std::vector<double> side;
      for (std::uint32_t r : rows) side.push_back(t_.y_values[r]);
      return eda::ks_statistic(t_.y_values.data(), t_.n, side.data(), side.size());
    }
    std::vector<std::int64_t> counts(k_, 0);
    for (std::uint32_t r : rows) ++counts[static_cast<std::size_t>(t_.y[r])];
    return eda::hellinger_counts(reference_.data(), static_cast<std::int64_t>(t_.n),
                                 counts.data(), static_cast<std::int64_t>(rows.size()), k_);
  }

  // The more distant side; 0.0 when a side has fewer than two rows.
  double split_score(const std::vector<std::uint32_t>& left,
                     const std::vector<std::uint32_t>& right) const {
    // The negated comparisons let a NaN take part. With l = 0.3 and r = NaN the result is NaN, and
    // with l = NaN and r = 0.2 the result is 0.2.
    if (left.size() < 2 || right.size() < 2) return 0.0;
    const double l = distance(left), r = distance(right);
    double running = 0.0;
    if (!(running > l)) running = l;
    if (!(running > r)) running = r;
    return running;
  }

  struct Candidate {
    std::vector<std::uint32_t> left, right;
  };

  void node(const std::vector<std::uint32_t>& rows, std::int64_t depth, bool build) {
    // out_ is indexed by id rather than held by reference because the recursive calls append to
    // it. Appending before the children gives preorder.
    const std::size_t id = out_.size();
    out_.emplace_back();
    out_[id].rows = rows;
    out_[id].depth = depth;
    out_[id].score = distance(rows);
    Grown g = out_[id];
    Candidate best;
    // Nodes below min_samples, and children marked not to build, are scored but never searched.
    if (build && !(static_cast<double>(rows.size()) < min_samples_)) {
      g.searched = true;
      // Candidates with an empty side are dropped. Only a strictly higher score replaces the best,
      // so on ties the earliest candidate in column and cut order wins, and a NaN score never
      // wins.
      auto consider = [&](Candidate c, int column, std::int32_t level, double cut, bool values) {
        if (c.left.empty() || c.right.empty()) return;
        const double s = split_score(c.left, c.right);
        if (s > g.split_score) {
          g.split_score = s;
          g.split_column = column;
          g.level = level;
          g.cut = cut;
          g.cut_from_values = values;
          best = std::move(c);
        }
      };
      int column = 0;
      for (const auto& codes : t_.cat) {
        // Each level present in the node is split off against all other rows, missing rows
        // included. The column qualifies when there are at least two groups, counting missing as
        // one, so one level plus missing rows still yields a candidate.
        std::vector<std::int32_t> levels;  // in order of first appearance
        bool missing = false;
        for (std::uint32_t r : rows) {
          if (codes[r] < 0) {
            missing = true;
          } else if (std::find(levels.begin(), levels.end(), codes[r]) == levels.end()) {
            levels.push_back(codes[r]);
          }
        }
        if (levels.size() + (missing ? 1 : 0) >= 2) {
          for (std::int32_t level : levels) {
            Candidate c;
            for (std::uint32_t r : rows) (codes[r] == level ? c.left : c.right).push_back(r);
            consider(std::move(c), column, level, 0.0, false);
          }
        }
        ++column;
      }
      for (const auto& values : t_.num) {
        std::vector<double> present;
        for (std::uint32_t r : rows) {
          if (!std::isnan(values[r])) present.push_back(values[r]);
        }
        // Ascending; -0.0 before 0.0, as the presort orders them.
        std::sort(present.begin(), present.end(), [](double a, double b) {
          return a < b || (a == b && std::signbit(a) && !std::signbit(b));
        });
        // A continuous column is tried if some value is present and either some value is missing
        // or the present values are not all equal. An all-NaN column yields nothing.
        const bool missing = present.size() < rows.size();
        const bool varies = !present.empty() && (missing || present.front() != present.back());
        if (varies) {
          // Distinct quantiles of the values present (a NaN one counts among them, as
          // numpy.unique keeps it, but is no cut), else every distinct value.
          std::vector<double> cuts;
          bool nan = false;
          auto at = [&](std::size_t i) { return present[i]; };
          // The probabilities depend on min_samples and on the node's row count, while the
          // quantiles are taken over the present values only.
          for (double q : tree::cut_probabilities(min_samples_, rows.size())) {
            const double v = tree::quantile_linear(at, present.size(), q);
            if (std::isnan(v)) {
              nan = true;
            } else if (std::find(cuts.begin(), cuts.end(), v) == cuts.end()) {
              cuts.push_back(v);
            }
          }
          bool from_values = false;
          // When fewer than two distinct quantiles come out, with a NaN counting as one, every
          // distinct present value becomes a cut. unique keeps the first of -0.0 and 0.0, which is
          // -0.0 after the sort above, and expect_same checks that sign.
          if (cuts.size() + (nan ? 1 : 0) < 2) {
            cuts = present;
            cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
            from_values = true;
          }
          std::sort(cuts.begin(), cuts.end());
          for (double cut : cuts) {
            Candidate c;
            // Rows whose value is NaN go to neither side, so the children of a continuous split
            // need not cover their parent. A cut at the largest value leaves the right side empty,
            // and consider drops it.
            for (std::uint32_t r : rows) {
              if (values[r] <= cut) c.left.push_back(r);
              if (values[r] > cut) c.right.push_back(r);
            }
            consider(std::move(c), column, -1, cut, from_values);
          }
        }
        ++column;
      }
    }
    // A node splits only if some candidate won, it is not already at max_depth (a value of 0 or
    // below sets no limit), and its score is not +infinity.
    const bool split = g.split_column >= 0 &&
                       !(max_depth_ > 0 && static_cast<double>(depth) >= max_depth_) &&
                       g.score != kInf;
    g.n_children = split ? 2 : 0;
    out_[id] = g;
    if (!split) return;
    // Children below min_samples are still recorded with their score, but they are not searched.
    const auto grows = [&](const std::vector<std::uint32_t>& side) {
      return !(static_cast<double>(side.size()) < min_samples_);
    };
    node(best.left, depth + 1, grows(best.left));
    node(best.right, depth + 1, grows(best.right));
  }

  const Table& t_;
  bool ks_;
  double min_samples_, max_depth_;
  std::size_t k_;
  std::vector<std::int64_t> reference_;
  std::vector<Grown> out_;
};

// ---- the engine ------------------------------------------------------------------------------

struct EngineTable {
  // Missing codes (-1) become the extra level n_levels[j], which is why n_levels is one larger in
  // the spec.
  std::vector<std::vector<std::int32_t>> codes;     // missing: the extra last level
  std::vector<std::vector<std::uint32_t>> sorted;
  tree::Spec spec;
};

// The spec points into e's vectors and into t, so both must outlive tree::grow. Only kind,
// min_samples, max_depth and threads vary between calls.
void engine_spec(const Table& t, bool ks, double min_samples, double max_depth, unsigned threads,
                 EngineTable& e) {
  tree::Spec& s = e.spec;
  s.kind = ks ? tree::Kind::kKolmogorovSmirnov : tree::Kind::kHellinger;
  s.n_rows = t.n;
  for (std::size_t j = 0; j < t.cat.size(); ++j) {
    std::vector<std::int32_t> codes = t.cat[j];
    for (auto& c : codes) c = c < 0 ? t.n_levels[j] : c;
    e.codes.push_back(codes);
  }
  // Each continuous column gets its row order from sort_rows, which the spec takes as the column's
  // sorted rows.
  for (const auto& values : t.num) e.sorted.push_back(tree::sort_rows(values.data(), t.n));
  for (std::size_t j = 0; j < t.cat.size(); ++j) {
    tree::Column c;
    c.role = tree::Role::kCategorical;
    c.codes = e.codes[j].data();
    c.n_levels = t.n_levels[j] + 1;
    c.missing_code = t.n_levels[j];
    s.columns.push_back(c);
  }
  for (std::size_t j = 0; j < t.num.size(); ++j) {
    tree::Column c;
    c.role = tree::Role::kContinuous;
    c.values = t.num[j].data();
    c.sorted = e.sorted[j].data();
    s.columns.push_back(c);
  }
  s.codes = t.y.data();
  s.n_codes = t.n_codes;
  s.root_rows = t.root.data();
  s.min_samples = min_samples;
  s.max_depth = max_depth;
  s.threshold = kInf;
  s.level_split = tree::LevelSplit::kLevelAgainstRest;
  s.cut_policy = tree::CutPolicy::kPresentQuantiles;
  s.skip_one_sided = true;
  s.zero_split_ends_growth = false;
  s.threads = threads;
}

std::vector<Grown> engine_grow(const Table& t, bool ks, double min_samples, double max_depth,
                               unsigned threads) {
  EngineTable e;
  engine_spec(t, ks, min_samples, max_depth, threads, e);
  const tree::Tree tr = tree::grow(e.spec);
  std::vector<Grown> out;
  // Children are pushed in reverse so the first child is popped first, giving the same preorder as
  // Reference.
  std::vector<std::int32_t> stack = {0};
  while (!stack.empty()) {
    const tree::Node& n = tr.nodes[static_cast<std::size_t>(stack.back())];
    stack.pop_back();
    Grown g;
    // A node's rows are the slice [begin, end) of tr.rows.
    g.rows.assign(tr.rows.begin() + static_cast<std::ptrdiff_t>(n.begin),
                  tr.rows.begin() + static_cast<std::ptrdiff_t>(n.end));
    std::sort(g.rows.begin(), g.rows.end());
    g.depth = n.depth;
    g.score = n.score;
    g.searched = n.searched;
    g.split_column = n.split_column;
    // Nodes that were not searched are given the reference's default of -infinity, whatever the
    // engine stores.
    g.split_score = n.searched ? n.split_score : -kInf;
    if (n.split_column >= 0) {
      if (n.continuous_split()) {
        g.cut = n.cut;
        g.cut_from_values = n.cut_from_values;
      } else {
        // Under the level-against-rest rule, a categorical split holds exactly one level.
        EXPECT_EQ(n.levels_end - n.levels_begin, 1u);
        g.level = tr.levels[n.levels_begin];
      }
    }
    g.n_children = n.n_children;
    out.push_back(g);
    for (std::int32_t c = n.n_children; c-- > 0;) stack.push_back(n.first_child + c);
  }
  return out;
}

// Exact equality, except that two NaNs match. 0.0 == -0.0 is true, so the sign of the cut is
// compared separately.
bool same_bits(double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b; }

void expect_same(const std::vector<Grown>& want, const std::vector<Grown>& got,
                 const std::string& what) {
  // A size mismatch ends only this comparison, because ASSERT returns from the enclosing function.
  ASSERT_EQ(want.size(), got.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Grown& a = want[i];
    const Grown& b = got[i];
    SCOPED_TRACE(what + " node " + std::to_string(i));
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_EQ(a.depth, b.depth);
    EXPECT_TRUE(same_bits(a.score, b.score)) << a.score << " vs " << b.score;
    EXPECT_EQ(a.searched, b.searched);
    EXPECT_EQ(a.split_column, b.split_column);
    EXPECT_TRUE(same_bits(a.split_score, b.split_score)) << a.split_score << " vs " << b.split_score;
    EXPECT_EQ(a.level, b.level);
    EXPECT_TRUE(same_bits(a.cut, b.cut)) << a.cut << " vs " << b.cut;
    EXPECT_EQ(std::signbit(a.cut), std::signbit(b.cut));
    EXPECT_EQ(a.cut_from_values, b.cut_from_values);
    EXPECT_EQ(a.n_children, b.n_children);
  }
}

}  // namespace

TEST(EdaGrowth, EngineGrowsTheReferenceTree) {
  // Pairs of min_samples and max_depth. A max_depth of -1 or 0 sets no depth limit, and a
  // min_samples of 0 or 1 lets every node with at least one row be searched.
  const double settings[][2] = {{2, -1}, {1, -1}, {0, 3}, {5, 2}, {17, -1}, {2, 1}, {40, 0}};
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    const Table t = random_table(seed);
    for (bool ks : {false, true}) {
      for (const auto& st : settings) {
        const std::string what = "seed " + std::to_string(seed) + (ks ? " ks" : " hellinger") +
                                 " min_samples " + std::to_string(st[0]) + " max_depth " +
                                 std::to_string(st[1]);
        const std::vector<Grown> want = Reference(t, ks, st[0], st[1]).grow();
        expect_same(want, engine_grow(t, ks, st[0], st[1], 1), what);
        // Stops at the first failing configuration so a single fault is not reported hundreds of
        // times.
        if (HasFailure()) return;
      }
    }
  }
}

TEST(EdaGrowth, ThreadCountDoesNotChangeTheTree) {
  Table t = random_table(7);
  // Large enough for the worker pool to take the column loops.
  while (t.n < 40000) {
    const std::size_t n = t.n;
    for (auto& c : t.cat) c.insert(c.end(), c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    for (auto& v : t.num) v.insert(v.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    t.y.insert(t.y.end(), t.y.begin(), t.y.begin() + static_cast<std::ptrdiff_t>(n));
    t.y_values.insert(t.y_values.end(), t.y_values.begin(),
                      t.y_values.begin() + static_cast<std::ptrdiff_t>(n));
    t.root.insert(t.root.end(), t.root.begin(), t.root.begin() + static_cast<std::ptrdiff_t>(n));
    t.n *= 2;
  }
  for (bool ks : {false, true}) {
    // The tree grown with one thread must match the one grown with four, node for node.
    expect_same(engine_grow(t, ks, 2, 4, 1), engine_grow(t, ks, 2, 4, 4),
                ks ? "ks" : "hellinger");
  }
}

// Hand-made table: a categorical column with a missing level, a numeric column with missing
// values, a binary target that follows the first level.
TEST(EdaGrowth, NodesAreNonEmptyAndChildrenPartitionTheirParents) {
  Table t;
  t.n = 60;
  t.cat.assign(2, {});
  t.n_levels = {2, 1};
  std::vector<double> num;
  for (int i = 0; i < 60; ++i) {
    // Column 0 cycles 0, 1, missing. Column 1 has one level and no missing values, so it never
    // offers a split. The target is 1 on level-0 rows and on every thirteenth row.
    t.cat[0].push_back(i % 3 == 2 ? -1 : i % 3);
    t.cat[1].push_back(0);
    // Every fifth row has no value, which exercises the rows that fall to neither side.
    num.push_back(i % 5 == 0 ? kNaN : static_cast<double>((i * 7) % 11));
    t.y.push_back(i % 3 == 0 || i % 13 == 0 ? 1 : 0);
    t.y_values.push_back(t.y.back());
    t.root.push_back(1);
  }
  t.num = {num};
  t.n_codes = 2;
  for (bool ks : {false, true}) {
    for (double min_samples : {1.0, 25.0}) {
      EngineTable e;
      engine_spec(t, ks, min_samples, -1, 1, e);
      const tree::Tree tr = tree::grow(e.spec);
      ASSERT_GT(tr.nodes.size(), 3u);
      for (const tree::Node& n : tr.nodes) {
        EXPECT_GT(n.count(), 0u);
        // Small nodes are scored but not searched.
        EXPECT_EQ(n.searched, static_cast<double>(n.count()) >= min_samples);
        if (n.n_children == 0) continue;
        ASSERT_EQ(n.n_children, 2);
        const tree::Node& a = tr.nodes[static_cast<std::size_t>(n.first_child)];
        const tree::Node& b = tr.nodes[static_cast<std::size_t>(n.first_child + 1)];
        // The children are adjacent slices of the parent's slice, with the "==" or "<=" side
        // first.
        EXPECT_EQ(a.begin, n.begin);
        EXPECT_EQ(b.begin, a.end);
        EXPECT_LE(b.end, n.end);  // rows without a value of a continuous split go to neither side
        const bool categorical = !n.continuous_split();
        EXPECT_EQ(a.symbol, categorical ? tree::Symbol::kEqual : tree::Symbol::kLessEqual);
        EXPECT_EQ(b.symbol, categorical ? tree::Symbol::kNotEqual : tree::Symbol::kGreater);
        for (std::size_t i = a.begin; i < a.end; ++i) {  // the split holds on every row
          const std::uint32_t r = tr.rows[i];
          if (categorical) {
            EXPECT_EQ(e.codes[static_cast<std::size_t>(n.split_column)][r], tr.levels[n.levels_begin]);
          } else {
            EXPECT_LE(num[r], n.cut);
          }
        }
        if (categorical) {
          EXPECT_EQ(b.end, n.end);  // a missing category goes to the "!=" side
          EXPECT_EQ(n.split_column, 0);
          // Levels 0 and 1 are the real ones. Code 2 is the missing level engine_spec added.
          EXPECT_LT(tr.levels[n.levels_begin], 2);  // never the missing level itself
        } else {
          EXPECT_FALSE(std::isnan(n.cut));
        }
      }
    }
  }
}
