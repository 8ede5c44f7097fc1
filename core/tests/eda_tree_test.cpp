/*
 * Grows a tree from a 60-row table and checks how it is laid out. The table has a categorical
 * column with a missing code, a numeric column with NaNs and a binary target. Children must follow
 * their parent in preorder. Each node owns the contiguous range [begin, end) of tree.rows, and its
 * two children split that range. `min_samples` decides which nodes are searched for a split.
 * `table()` builds the data and `grow_table` wraps it in the columns, target and options that
 * `eda::grow` takes.
 */
#include "kelo/eda_tree.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace eda = kelo::core::eda;

namespace {

struct Table {
  std::vector<std::int32_t> cat;
  std::vector<double> num;
  std::vector<std::int32_t> y;
};

// 60 rows: a categorical column with a missing level, a numeric column with missing values, a
// binary target that follows the first level.
Table table() {
  Table t;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < 60; ++i) {
    // Rows with i % 3 == 2 get -1, so only levels 0 and 1 occur, matching n_levels = 2 below, and
    // -1 marks the missing category.
    t.cat.push_back(i % 3 == 2 ? -1 : i % 3);
    // Rows 0, 5, 10, ... are NaN; the rest take whole values 0..10 in a scrambled order.
    t.num.push_back(i % 5 == 0 ? nan : static_cast<double>((i * 7) % 11));
    // The target is 1 on every level-0 row plus rows 13, 26 and 52, which have other levels, so no
    // split can separate it perfectly.
    t.y.push_back(i % 3 == 0 || i % 13 == 0 ? 1 : 0);
  }
  return t;
}

eda::Tree grow_table(const Table& t, eda::Distance distance, double min_samples) {
  std::vector<eda::Column> cols(2);
  cols[0].kind = eda::ColumnKind::kCategorical;
  // The columns and the target point into t's vectors, so t has to stay alive while grow reads
  // them.
  cols[0].codes = t.cat.data();
  cols[0].n_levels = 2;
  cols[1].kind = eda::ColumnKind::kContinuous;
  cols[1].values = t.num.data();
  eda::Target target;
  target.distance = distance;
  target.codes = t.y.data();
  target.n_codes = 2;
  // Every row index 0..59 in order, so the root covers the whole table.
  std::vector<std::int64_t> rows(t.y.size());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::int64_t>(i);
  eda::Options options;
  options.min_samples = min_samples;
  return eda::grow(cols, static_cast<std::int64_t>(rows.size()), target, rows, options, true);
}

}  // namespace

TEST(EdaTree, NodesArePreorderNonEmptyAndPartitionTheirParents) {
  const Table t = table();
  for (auto distance : {eda::Distance::kHellinger, eda::Distance::kKolmogorovSmirnov}) {
    // With min_samples 1 every node may be searched, which grows the deepest tree for the layout
    // checks.
    const eda::Tree tree = grow_table(t, distance, 1);
    ASSERT_GT(tree.nodes.size(), 3u);
    for (std::size_t id = 0; id < tree.nodes.size(); ++id) {
      const eda::Node& n = tree.nodes[id];
      EXPECT_GT(n.size(), 0) << "node " << id;
      if (n.is_leaf()) continue;
      const eda::Node& a = tree.nodes[static_cast<std::size_t>(n.first_child)];
      const eda::Node& b = tree.nodes[static_cast<std::size_t>(n.second_child)];
      EXPECT_EQ(n.first_child, static_cast<std::int32_t>(id) + 1);  // preorder
      EXPECT_EQ(a.begin, n.begin);
      EXPECT_EQ(b.begin, a.end);
      EXPECT_LE(b.end, n.end);  // rows without a value of a continuous split go to neither side
      for (std::int64_t i = a.begin; i < a.end; ++i) {  // the split holds on every row
        const std::int64_t r = tree.rows[static_cast<std::size_t>(i)];
        if (n.split_column == 0) {
          EXPECT_EQ(t.cat[static_cast<std::size_t>(r)], n.split_level);
        } else {
          EXPECT_LE(t.num[static_cast<std::size_t>(r)], n.split_threshold);
        }
      }
      if (n.split_column == 0) {
        EXPECT_EQ(b.end, n.end);  // a missing category goes to the "!=" side
        EXPECT_GE(n.split_level, 0);
      } else {
        EXPECT_FALSE(std::isnan(n.split_threshold));
      }
    }
  }
}

TEST(EdaTree, SmallNodesAreScoredButNotSearched) {
  const Table t = table();
  const eda::Tree tree = grow_table(t, eda::Distance::kHellinger, 25);
  for (const eda::Node& n : tree.nodes) {
    // A node is searched exactly when it holds at least 25 rows, and an unsearched node is never
    // split.
    EXPECT_EQ(n.searched, n.size() >= 25);
    if (!n.searched) EXPECT_TRUE(n.is_leaf());
  }
}
