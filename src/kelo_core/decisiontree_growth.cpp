// kelo_core.decisiontree: growth of BaseDecisionTree and KeloBaseDecisionTree nodes (the
// per-call path, and the choice of the engine), segments, outlines and the split search.
#include "kelo_core/decisiontree_impl.hpp"
#include "kelo_core/tree_arguments.hpp"
#include "kelo_core/tree_outline.hpp"


#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace kelo::decisiontree {

// ---- the classes ----------------------------------------------------------------------------

Classes& classes() {
  // One Classes value, created on first call and returned by reference to every caller, so the
  // handles that engine_kind, config_use, get_segments and tree_traversal read come from the same
  // place.
  static Classes c;
  return c;
}

// Methods that growth and scoring rely on: a class that overrides any of them grows through
// the per-call path.
const char* const kEngineMethods[] = {
    "__init__",           "calculate_score",        "find_best_split",
    "isleaf",             "stop_split",             "build_decision_tree",
    "create_split_node",  "score_split_categorical", "score_split_continuous",
    "score_segment",      "corr_diff_abs",          "_score_masked_segment"};

// The object a class resolves `name` to (first class of the MRO that defines it).
py::object resolve(py::handle cls, const char* name) {
  // Walks the MRO in order, and the first class whose own __dict__ holds the name wins. The raw
  // dict entry (the plain function, not a bound method) is returned, so two classes compared with
  // `is` match only when they share one definition. A name that no class defines gives None, and
  // two such results compare identical.
  for (py::handle klass : cls.attr("__mro__")) {
    py::dict d = klass.attr("__dict__");
    if (d.contains(name)) return d[name];
  }
  return py::none();
}

// The engine kind of a tree class, when it keeps every method of one of the issue trees.
bool engine_kind(py::handle cls, TreeKind* kind) {
  const Classes& c = classes();
  // Checked in this order. A class under more than one issue tree is judged only against the first
  // one it subclasses.
  const std::pair<py::handle, TreeKind> issue_trees[] = {
      {c.proxy, TreeKind::kProxy},
      {c.correlation, TreeKind::kCorrelation},
      {c.skew, TreeKind::kSkew}};
  for (const auto& [tree_cls, k] : issue_trees) {
    if (!PyObject_IsSubclass(cls.ptr(), tree_cls.ptr())) continue;
    for (const char* name : kEngineMethods) {
      // A single overridden method sends the class to the per-call path, and the other issue trees
      // are not tried. For example, a proxy subclass that redefines score_segment gets false here.
      if (!resolve(cls, name).is(resolve(tree_cls, name))) return false;
    }
    *kind = k;
    return true;
  }
  return false;
}

// Depths are counted in 64-bit integers and row counts compared as floats: an integer beyond
// that raises Python's OverflowError naming the argument, whichever way the tree grows.
void check_number_ranges(py::handle depth, py::handle min_samples, py::handle max_depth) {
  require_int_range("__init__", "depth", depth);
  for (const auto& [name, v] : {std::pair{"min_samples", min_samples},
                                std::pair{"max_depth", max_depth}}) {
    // Only Python ints are range-checked here. Floats, None and other values pass through
    // unchanged.
    if (!PyLong_Check(v.ptr())) continue;
    // The converted value is discarded. The call only shows whether the int fits a double: 10**300
    // fits, while 10**400 sets OverflowError.
    PyLong_AsDouble(v.ptr());
    if (!PyErr_Occurred()) continue;
    // Fetching the pending error clears it, so a new OverflowError can be raised with the
    // argument's name in its message.
    py::error_already_set e;
    raise_in_handler(PyExc_OverflowError,
                     std::string("__init__() argument '") + name + "': " + str(e.value()), e);
  }
}

// BaseDecisionTree.__init__
void base_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build,
               py::object segment_name, py::kwargs) {
  // Runs before any attribute is set, so a range failure leaves self without x, y or mask.
  check_number_ranges(depth, min_samples, max_depth);
  self.attr("x") = x;
  self.attr("y") = y;
  // The mask has to be normalised to one entry per row of x before number_of_samples sums it.
  mask = node_mask(mask, len_of(x));
  self.attr("mask") = mask;
  self.attr("children") = py::list();
  // NaN until a score is computed, either by the engine or by calculate_score further down.
  self.attr("score") = py::float_(std::numeric_limits<double>::quiet_NaN());
  self.attr("split_column") = py::none();
  self.attr("split_items") = py::list();
  self.attr("depth") = depth;
  self.attr("min_samples") = min_samples;
  self.attr("max_depth") = max_depth;
  // number_of_samples is the count of true entries in the mask. number_of_features is the second
  // dimension of x's shape.
  self.attr("number_of_samples") = np().attr("sum")(mask);
  self.attr("number_of_features") = x.attr("shape")[py::int_(1)];
  // x_mask and y_mask are computed when first read (class-level descriptors).
  self.attr("segment_name") = segment_name;

  const bool grow = truthy(build);
  TreeKind kind;
  // grow_with_engine is tried only for classes that keep every method in kEngineMethods. When it
  // returns false, the node falls through to the per-call path.
  if (engine_kind(py::type::of(self), &kind) && grow_with_engine(self, kind, grow)) return;

  // The score is computed even when build is false. It must exist before growth, because isleaf,
  // stop_split and the debug text all read it.
  self.attr("score") = self.attr("calculate_score")();
  if (grow) {
    if (debug_on()) {
      if (truthy(segment_name)) {
        debug("Expanding node for " + str(segment_name) + " with " +
              str(self.attr("number_of_samples")) + " samples and score = " +
              str(self.attr("score")));
      } else {
        debug("Expanding root with " + str(self.attr("number_of_samples")) +
              " samples and score = " + str(self.attr("score")));
      }
    }
    self.attr("build_decision_tree")();
  }
}

bool base_isleaf(py::object self) {
  // A leaf has fewer than min_samples rows. With min_samples 0 this test never makes a leaf.
  return compare_bool(self.attr("number_of_samples"), self.attr("min_samples"), Py_LT);
}

bool base_stop_split(py::object self) {
  py::object n = self.attr("number_of_samples");
  py::object min_samples = self.attr("min_samples");
  py::object max_depth = self.attr("max_depth");
  py::int_ zero(0);
  // Each limit counts only when it is positive: max_depth 0 turns off the depth stop, while depth
  // 3 with max_depth 3 stops. An infinite score also stops the split.
  if (greater(min_samples, zero) && compare_bool(n, min_samples, Py_LT)) return true;
  if (greater(max_depth, zero) && compare_bool(self.attr("depth"), max_depth, Py_GE)) return true;
  return compare_bool(self.attr("score"), np().attr("inf"), Py_EQ);
}

// Creates one child of `self` (its predicate applied to the split column and value).
py::object create_split_node(py::object self, py::object predicate, py::object split_value,
                             py::object split_symbol, py::object child_class,
                             py::object column_name) {
  py::object x = self.attr("x");
  // Base trees without a config attribute use an empty dict, so no extra keywords reach the child.
  py::object config = py::getattr(self, "config", py::dict());
  const std::string name =
      child_name(self.attr("segment_name"), column_name,
                 split_symbol.cast<std::string>().c_str(), split_value, config);
  // Reads self.split_column, not column_name, so base_build must set split_column before any child
  // is created.
  py::object column = tree_columns::column_values(x, self.attr("split_column"));
  // The predicate runs over every row of x. ANDing with the parent mask keeps each child's rows a
  // subset of its parent's.
  py::object selected = bool_array(predicate(column, split_value), len_of(x));
  py::object child_mask = np().attr("logical_and")(self.attr("mask"), selected);
  if (debug_on()) debug("Creating split " + name);
  // A child with fewer than min_samples rows is still constructed, but with build=False, so it
  // only sets its attributes and score.
  const bool expand =
      compare_bool(np().attr("sum")(child_mask), self.attr("min_samples"), Py_GE);
  // The child's settings come before the node's config, whose keys may not repeat them.
  return call_with_keywords(
      child_class, "build_decision_tree",
      py::dict("x"_a = x, "y"_a = self.attr("y"), "mask"_a = child_mask,
               "depth"_a = plus(self.attr("depth"), py::int_(1)),
               "min_samples"_a = self.attr("min_samples"), "max_depth"_a = self.attr("max_depth"),
               "segment_name"_a = name, "build"_a = expand),
      py::dict(config));
}

// BaseDecisionTree.build_decision_tree: the per-call growth of one node.
void base_build(py::object self) {
  // Reset first, so every early return below leaves the node with no children.
  self.attr("children") = py::list();
  if (truthy(self.attr("isleaf")())) return;
  py::object found = self.attr("find_best_split")();
  py::sequence triple = found;
  if (len_of(triple) != 3) raise(PyExc_ValueError, "find_best_split must return three values");
  py::object split_score = triple[0];
  py::object split_column = triple[1];
  py::object split_items = triple[2];
  self.attr("split_column") = split_column;
  self.attr("split_items") = split_items;
  py::object x = self.attr("x");
  if (debug_on()) {
    debug("Best split is for feature " + str(label_at(x, split_column)) + " for values " +
          str(split_items) + " with score " + str(split_score));
  }
  // stop_split runs after the search, so split_column and split_items are recorded even when no
  // children follow. A best score of exactly 0.0 also stops.
  if (truthy(self.attr("stop_split")()) || compare_bool(split_score, py::float_(0.0), Py_EQ)) {
    return;
  }
  if (split_column.is_none()) return;  // no column offered a split

  py::object column_name = label_at(x, split_column);
  py::object cls = py::type::of(self);
  py::module_ op = import("operator");
  std::vector<std::pair<py::object, py::object>> children;  // (value, predicate) by symbol
  std::vector<std::string> symbols;
  // One item gives a threshold split: items [5.0] become children "<= 5.0" and "> 5.0". Several
  // items give one "=" child each: ['a','b','c'] becomes three children.
  if (len_of(split_items) == 1) {
    py::object v = split_items[py::int_(0)];
    children = {{v, op.attr("le")}, {v, op.attr("gt")}};
    symbols = {"<=", ">"};
  } else {
    for (py::handle v : split_items) {
      children.emplace_back(py::reinterpret_borrow<py::object>(v), op.attr("eq"));
      symbols.push_back("=");
    }
  }
  // A split that keeps every row of the node on one side would grow the same rows again.
  py::object column = tree_columns::column_values(x, split_column);
  py::object mask = self.attr("mask");
  py::object n = self.attr("number_of_samples");
  // For example, with n = 10, if the "<=" side also holds all 10 rows, the node returns with no
  // children.
  for (const auto& [value, predicate] : children) {
    py::object rows =
        np().attr("logical_and")(mask, bool_array(predicate(column, value), len_of(x)));
    if (compare_bool(np().attr("sum")(rows), n, Py_EQ)) return;
  }
  // Every create_split_node constructs a child that grows its own children, so depth turns into
  // C++ and Python recursion. Both guards stop runaway depth with an error instead of a crash.
  // Each Enter is paired with a Leave on both the normal and the exception path.
  ensure_stack_room("growing a decision tree");
  if (Py_EnterRecursiveCall(" while growing a decision tree")) throw py::error_already_set();
  try {
    py::list grown;
    for (std::size_t i = 0; i < children.size(); ++i) {
      // Looked up on the instance, so a subclass's create_split_node is used. Children are built
      // in the order of the symbols.
      py::object child = self.attr("create_split_node")(
          children[i].second, children[i].first, symbols[i], cls, column_name);
      grown.append(child);
    }
    // Assigned only after every child is built. An exception leaves children as the empty list set
    // above.
    self.attr("children") = grown;
  } catch (...) {
    Py_LeaveRecursiveCall();
    throw;
  }
  Py_LeaveRecursiveCall();
}

// get_segments without recursion: the topmost valid nodes, children in order; a later mask
// replaces an earlier one under the same name and keeps its position.
py::dict get_segments(py::object self) {
  // The base definition, fetched once, lets each node's class be checked for an override.
  py::handle base_method = resolve(classes().base, "get_segments");
  py::dict out;
  std::vector<py::object> stack = {self};
  bool first = true;
  while (!stack.empty()) {
    py::object node = stack.back();
    stack.pop_back();
    // The starting node is always walked here, even if its class overrides get_segments, since
    // calling it would re-enter this code. A descendant that overrides it contributes its own
    // result instead.
    if (!first && !resolve(py::type::of(node), "get_segments").is(base_method)) {
      py::dict sub = node.attr("get_segments")();
      // (held while stored: a key's hash may be Python code)
      for (const auto& [key, value] : held_items(sub)) out[key] = value;
      continue;
    }
    first = false;
    // A valid segment is recorded and its subtree is not visited, so only the topmost valid nodes
    // appear.
    if (truthy(node.attr("is_valid_segment")())) {
      py::object name = node.attr("segment_name");
      // An unnamed valid node (normally the root) is stored under "all".
      if (!truthy(name)) name = py::str("all");
      out[name] = node.attr("mask");
      continue;
    }
    py::list kids = node.attr("children");
    // Pushed in reverse, so the first child is popped and visited first.
    for (py::ssize_t i = len_of(kids); i-- > 0;) stack.push_back(kids[py::int_(i)]);
  }
  return out;
}

void tree_traversal(py::object self, py::object indent) {
  py::handle base_method = resolve(classes().base, "tree_traversal");
  py::object print = builtins_attr("print");
  py::object counter = import("collections").attr("Counter");
  // Only integer-like indents are accepted: PyNumber_Index rejects 2.0.
  const py::ssize_t start = index_of(indent);
  check_outline_indent(start);
  std::vector<std::pair<py::object, py::ssize_t>> stack = {{self, start}};
  bool first = true;
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    // A descendant that overrides tree_traversal prints its own subtree at the depth reached here.
    if (!first && !resolve(py::type::of(node), "tree_traversal").is(base_method)) {
      node.attr("tree_traversal")(depth);
      continue;
    }
    first = false;
    // A negative depth prints no tabs.
    const std::string tabs(static_cast<std::size_t>(std::max<py::ssize_t>(depth, 0)), '\t');
    // Leaf output is chosen by isleaf, not by whether the node has children.
    if (truthy(node.attr("isleaf")())) {
      print(tabs + " Leaf " + str(node.attr("segment_name")) + " with score = " +
            str(node.attr("score")) + " and " + str(node.attr("number_of_samples")) +
            " samples - decision set " + str(counter(node.attr("y_mask"))));
      continue;
    }
    print(tabs + " Node with split at feature " +
          str(label_at(node.attr("x"), node.attr("split_column"))) + " (" +
          str(node.attr("split_items")) + ") and " + str(node.attr("number_of_samples")) +
          " samples");
    py::list kids = node.attr("children");
    // Children go on the stack in reverse with one more tab, so they print in order under their
    // parent.
    for (py::ssize_t i = len_of(kids); i-- > 0;) stack.emplace_back(kids[py::int_(i)], depth + 1);
  }
}

// A copy of the node's state for pickling: masks are made, the engine handle is dropped.
py::dict get_state(py::object self) {
  py::object mask = self.attr("mask");  // computed now if it is still pending
  // A shallow copy, so removing the engine key changes only the pickled state, and self keeps its
  // handle.
  auto state = py::reinterpret_steal<py::dict>(PyDict_Copy(self.attr("__dict__").ptr()));
  state["mask"] = mask;
  if (state.contains(kEngineNodeKey)) state.attr("pop")(kEngineNodeKey);
  return state;
}

// ---- KeloBaseDecisionTree ------------------------------------------------------------------

ConfigUse config_use(py::handle self) {
  const Classes& c = classes();
  // PyObject_IsInstance returns -1 on error, which becomes a C++ exception instead of a false
  // answer.
  auto is_a = [&](py::handle cls) {
    const int r = PyObject_IsInstance(self.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  const bool proxy = is_a(c.proxy), correlation = is_a(c.correlation), skew = is_a(c.skew);
  ConfigUse use;
  // For example, a skew instance reads the protected settings but neither reads the score feature
  // nor scores columns. Only proxy trees are lenient.
  use.lenient = proxy;
  use.reads_protected = skew || correlation;
  use.reads_score_feature = proxy || correlation;
  use.scores_columns = proxy || correlation;
  return use;
}

void kelo_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build,
               py::object segment_name, py::kwargs kwargs) {
  // A copy, so filling in defaults never changes the caller's kwargs. self.config is the same dict
  // completed on the next line.
  auto config = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
  self.attr("config") = config;
  complete_config(config, x, y, config_use(self));
  // Each config key becomes an attribute before the base __init__ runs, because calculate_score
  // and isleaf read values such as threshold during that call.
  for (const char* key : kConfigKeys) self.attr(key) = config[key];
  // The next __init__ after KeloBaseDecisionTree in self's MRO gets the config as extra keywords.
  // create_split_node later passes the same config to each child.
  call_with_keywords(kelo::super(classes().kelo, self).attr("__init__"), "__init__",
                     py::dict("x"_a = x, "y"_a = y, "mask"_a = mask, "depth"_a = depth,
                              "min_samples"_a = min_samples, "max_depth"_a = max_depth,
                              "build"_a = build, "segment_name"_a = segment_name),
                     config);
}

bool kelo_isleaf(py::object self) {
  // A node whose score already exceeds the threshold is not split further. For example, threshold
  // 0.3 and score 0.5 give a leaf.
  if (base_isleaf(self)) return true;
  return greater(self.attr("score"), self.attr("threshold"));
}

bool kelo_is_valid_segment(py::object self) {
  // Valid means an issue (score above threshold) on at least min_samples rows, which get_segments
  // uses to pick the segments it returns.
  return greater(self.attr("score"), self.attr("threshold")) &&
         compare_bool(self.attr("number_of_samples"), self.attr("min_samples"), Py_GE);
}

// The per-call split search.
py::tuple kelo_find_best_split(py::object self) {
  const bool trace = debug_on();
  py::object x = self.attr("x");
  py::object x_mask = self.attr("x_mask");
  py::object columns = x.attr("columns");
  py::object categorical = self.attr("categorical");
  py::object continuous = self.attr("continuous");
  py::object protected_ = self.attr("protected");
  py::object score_feature = self.attr("score_feature");
  py::object split_col = py::none();
  py::object split_items = py::list();
  // Starting at -inf lets the first scored candidate win even with score 0.0. base_build then
  // declines a best score of exactly 0.0.
  py::object split_score = py::float_(-std::numeric_limits<double>::infinity());
  const py::ssize_t F = self.attr("number_of_features").cast<py::ssize_t>();
  for (py::ssize_t col = 0; col < F; ++col) {
    py::object name = columns[py::int_(col)];
    // The protected column and the score feature are never split on.
    const bool excluded = name.equal(protected_) || name.equal(score_feature);
    py::int_ pos(col);
    // A column listed as both categorical and continuous is treated as categorical.
    if (contains(categorical, name) && !excluded) {
      if (trace) debug("Testing split on categorical colummn " + str(name));
      py::object cat_items = tree_columns::column_values(x_mask, pos).attr("unique")();
      if (len_of(cat_items) > 1) {
        py::object score = self.attr("score_split_categorical")(pos);
        if (trace) debug("Split Score = " + str(score));
        // A strict comparison keeps the earliest column, or value, on ties.
        if (greater(score, split_score)) {
          split_col = pos;
          split_score = score;
          split_items = cat_items;
        }
      } else if (trace) {
        debug("No split");
      }
    } else if (contains(continuous, name) && !excluded) {
      if (trace) debug("Testing split on continuous colummn " + str(name));
      py::object values = tree_columns::column_values(x_mask, pos);
      if (len_of(values.attr("unique")()) > 1) {
        // The candidate thresholds come from numpy_cut_values, given min_samples and the node's
        // row count. Each one is scored separately.
        py::object row_values = numpy_cut_values(values.attr("to_numpy")(),
                                                 self.attr("min_samples"),
                                                 self.attr("number_of_samples"), trace);
        if (trace) debug(str(name) + " split values =  " + str(row_values));
        for (py::handle row_value : row_values) {
          py::object score = self.attr("score_split_continuous")(row_value, pos);
          if (trace) debug("Split Score = " + str(score));
          if (greater(score, split_score)) {
            split_col = pos;
            split_score = score;
            py::list one;
            one.append(row_value);
            // A one-element list, which base_build turns into a "<=" / ">" pair of children.
            split_items = one;
          }
        }
      } else if (trace) {
        debug("No split");
      }
    }
  }
  // Returns (best score, column position or None, items). base_build checks that there are exactly
  // three values.
  return py::make_tuple(split_score, split_col, split_items);
}

py::object kelo_issue_segments_by_feature(py::object self) {
  py::dict segments = self.attr("get_segments")();
  py::object result = import("collections").attr("defaultdict")(builtins_attr("list"));
  py::object columns = self.attr("x").attr("columns");
  py::object threshold = self.attr("threshold");
  const py::ssize_t F = self.attr("number_of_features").cast<py::ssize_t>();
  // (Held: scoring is Python code, which may change the mapping get_segments returned.)
  for (const auto& [name, mask] : held_items(segments)) {
    for (py::ssize_t col = 0; col < F; ++col) {
      // Every segment is scored against every column position, including the protected and
      // score-feature columns. For example, segment "A" scoring above the threshold on columns 2
      // and 5 is appended under both of their labels.
      py::object score = self.attr("score_segment")(py::int_(col), mask);
      if (greater(score, threshold)) {
        // The defaultdict makes an empty list the first time a column label is used.
        result[columns[py::int_(col)]].attr("append")(name);
      }
    }
  }
  return result;
}


}  // namespace kelo::decisiontree
