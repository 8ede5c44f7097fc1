// kelo_core.eda_decisiontree: the node-by-node path. Every node is constructed through its class,
// scores itself and constructs its children through the Python-level methods; it raises
// RecursionError rather than exhausting the stack.
#include <limits>
#include <string>

#include "kelo_core/eda_decisiontree_impl.hpp"
#include "kelo_core/eda_support.hpp"
#include "kelo_core/tree_arguments.hpp"
#include "kelo_core/tree_columns.hpp"

namespace kelo::eda_tree {
namespace {

// A quiet NaN as a Python float, stored as a node's score until calculate_score replaces it.
py::object nan_float() { return py::float_(std::numeric_limits<double>::quiet_NaN()); }

// Raises RecursionError before nested growth could exhaust the thread's stack or pass the
// interpreter's recursion limit.
struct RecursionGuard {
  // The native stack is checked before Python's recursion depth. When Py_EnterRecursiveCall fails
  // it has already set RecursionError, which error_already_set rethrows. A throwing constructor
  // leaves no object, so the destructor never runs without a matching enter.
  RecursionGuard() {
    ensure_stack_room("growing an exploratory tree");
    if (Py_EnterRecursiveCall(" while growing an exploratory tree") != 0) {
      throw py::error_already_set();
    }
  }
  // The guard lives through the whole of build_decision_tree, including the children's
  // construction, so each level of nesting counts once against the limit.
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

// The structured conditions handed from a parent's growth to the child it constructs.
thread_local py::object* pending_conditions = nullptr;

}  // namespace

// Conditions handed by a parent are taken and the pointer is cleared at once. Without that, a node
// constructed later, such as a fresh root, would inherit a stale parent's conditions.
void base_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build,
               py::object segment_name, py::kwargs, py::handle hellinger_module) {
  py::object conditions;
  if (pending_conditions) {
    conditions = *pending_conditions;
    pending_conditions = nullptr;
  }
  self.attr("x") = x;
  self.attr("y") = y;
  // The mask is replaced by node_mask's result for len(x) rows, and number_of_samples counts that
  // result's nonzero entries.
  mask = node_mask(mask, py::len(x));
  self.attr("mask") = mask;
  self.attr("children") = py::list();
  self.attr("score") = nan_float();
  self.attr("split_column") = py::none();
  self.attr("split_item") = py::none();
  self.attr("depth") = depth;
  self.attr("min_samples") = min_samples;
  self.attr("max_depth") = max_depth;
  self.attr("number_of_samples") = np().attr("count_nonzero")(mask);
  // The second entry of x.shape is its column count.
  self.attr("number_of_features") = py::tuple(x.attr("shape"))[1];
  self.attr("segment_name") = segment_name;
  if (!conditions) {
    // A root given a name of its own: its conditions as far as they can be read.
    try {
      conditions = truthy(segment_name) ? py::object(eda::parse_segment_name(segment_name))
                                        : py::object(py::tuple());
    } catch (py::error_already_set&) {
      conditions = py::tuple();
    }
  }
  self.attr(eda::kConditions) = conditions;

  // The engine path is tried only when growth is asked for and the class keeps its growth methods.
  // A true result means the whole tree is already grown, so scoring and node-by-node growth are
  // skipped. A false result falls through to the Python-level path.
  const bool grow = truthy(build);
  if (grow && keeps_growth_methods(py::type::of(self)) &&
      grow_with_engine(self, import("kelo_core.pipelines.eda_pipeline").attr("hellinger_distance"))) {
    return;
  }
  (void)hellinger_module;
  // calculate_score must yield exactly two values: the score, then its significance.
  py::tuple pair = unpack(self.attr("calculate_score")(), 2);
  self.attr("score") = pair[0];
  self.attr("significance") = pair[1];
  if (grow) {
    if (debug_on()) {
      const std::string tail = " samples and score = " + str(self.attr("score"));
      if (truthy(segment_name)) {
        debug("Expanding node for " + str(segment_name) + " with " +
              str(self.attr("number_of_samples")) + tail);
      } else {
        debug("Expanding root with " + str(self.attr("number_of_samples")) + tail);
      }
    }
    // Called through the attribute so that a subclass override runs.
    self.attr("build_decision_tree")();
  }
}

// A min_samples or max_depth of zero or below disables that check. For example, with max_depth 3 a
// node at depth 3 stops, and a node scoring positive infinity always stops.
bool stop_split(py::object self) {
  py::object n = self.attr("number_of_samples"), min_samples = self.attr("min_samples");
  if (min_samples > py::int_(0) && n < min_samples) return true;
  py::object max_depth = self.attr("max_depth");
  if (max_depth > py::int_(0) && py::object(self.attr("depth")) >= max_depth) return true;
  return py::object(self.attr("score")).equal(py::float_(std::numeric_limits<double>::infinity()));
}

namespace {

// Any op other than the first three falls to __gt__; only ">" reaches it here.
py::object split_predicate(py::handle column, py::handle value, const std::string& op) {
  if (op == "==") return column.attr("__eq__")(value);
  if (op == "!=") return column.attr("__ne__")(value);
  if (op == "<=") return column.attr("__le__")(value);
  return column.attr("__gt__")(value);
}

// The child's mask: the predicate over the whole column, restricted to the node's rows.
py::object child_mask(py::object self, py::handle column_pos, py::handle value,
                      const std::string& op) {
  // The predicate runs over the whole column and is and-ed with this node's mask, so rows outside
  // the node never enter a child.
  py::object column = tree_columns::column_values(self.attr("x"), column_pos);
  py::object flags = np().attr("asarray")(split_predicate(column, value, op), "dtype"_a = "bool");
  return np().attr("logical_and")(self.attr("mask"), flags);
}

}  // namespace

// The child's name extends the parent's with " and ". For example, "age <= 30" plus a categorical
// split gives age <= 30 and city == "Paris". A child with fewer rows than min_samples is
// constructed with build false, so it is scored but gets no children.
void create_split_node(py::object self, py::object mask, py::object value, const std::string& op,
                       py::object cls, py::object column_name) {
  py::dict config = self.attr("config");
  const bool categorical = truthy(self.attr("is_categorical")(column_name));
  const std::string label = value_label(config, column_name, value);
  const std::string shown = categorical ? "\"" + label + "\"" : label;
  const std::string cond = str(column_name) + " " + op + " " + shown;
  const std::string own = self.attr("segment_name").cast<std::string>();
  const std::string name = own.empty() ? cond : own + " and " + cond;
  if (debug_on()) debug("Creating split " + name);
  py::object min_samples = self.attr("min_samples");
  const bool expand = py::object(np().attr("count_nonzero")(mask)) >= min_samples;
  // The parent's conditions plus this split's (column, op, label) reach the child through the
  // thread-local pointer, since the constructor's arguments have no slot for them.
  py::list conds = builtins_attr("list")(self.attr(eda::kConditions));
  conds.append(py::make_tuple(column_name, op, label));
  py::object handed = py::tuple(conds);
  pending_conditions = &handed;
  py::object child;
  try {
    // The child's settings come before the node's config, whose keys may not repeat them.
    child = call_with_keywords(
        cls, "build_decision_tree",
        py::dict("x"_a = self.attr("x"), "y"_a = self.attr("y"), "mask"_a = mask,
                 "depth"_a = py::reinterpret_steal<py::object>(
                     PyNumber_Add(self.attr("depth").ptr(), py::int_(1).ptr())),
                 "min_samples"_a = min_samples, "max_depth"_a = self.attr("max_depth"),
                 "segment_name"_a = name, "build"_a = expand),
        config);
  } catch (...) {
    // Clearing on both exits keeps the pointer from outliving the local tuple it points to.
    pending_conditions = nullptr;
    throw;
  }
  pending_conditions = nullptr;
  self.attr("children").attr("append")(child);
}

// Children are reset first so that repeated calls never accumulate. find_best_split yields (score,
// column position, value), and split_column and split_item are recorded even when the node then
// stops. A score of negative infinity means no candidate was found.
void build_decision_tree(py::object self) {
  RecursionGuard guard;
  self.attr("children") = py::list();
  if (self.attr("number_of_samples") < self.attr("min_samples")) return;
  py::tuple best = unpack(self.attr("find_best_split")(), 3);
  self.attr("split_column") = best[1];
  self.attr("split_item") = best[2];
  if (truthy(self.attr("stop_split")()) ||
      py::object(best[0]).equal(py::float_(-std::numeric_limits<double>::infinity()))) {
    return;
  }
  py::object column_name = self.attr("x").attr("columns")[best[1]];
  if (debug_on()) {
    debug("Best split is for feature " + str(column_name) + " for value " + str(best[2]) +
          " with score " + str(best[0]));
  }
  py::object cls = py::type::of(self);
  std::string first, second;
  // Categorical columns are tested first; a column that is neither categorical nor continuous
  // leaves the node without children.
  if (truthy(self.attr("is_categorical")(column_name))) {
    first = "==";
    second = "!=";
  } else if (truthy(self.attr("is_continuous")(column_name))) {
    first = "<=";
    second = ">";
  } else {
    return;
  }
  // A split that would leave a child without rows is declined: the node stays a leaf.
  py::object first_mask = child_mask(self, best[1], best[2], first);
  py::object second_mask = child_mask(self, best[1], best[2], second);
  if (!truthy(first_mask.attr("any")()) || !truthy(second_mask.attr("any")())) {
    self.attr("children") = py::list();
    return;
  }
  // The first child holds the == or <= side, so children[0] is always the side that matches the
  // value.
  create_split_node(self, first_mask, best[2], first, cls, column_name);
  create_split_node(self, second_mask, best[2], second, cls, column_name);
}

}  // namespace kelo::eda_tree
