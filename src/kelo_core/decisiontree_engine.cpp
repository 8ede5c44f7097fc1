// The segmentation trees on the core library's growth engine.
//
// At the edge, a tree's table becomes plain arrays once: float64 values of the continuous and
// scored columns of any numeric dtype (a continuous column keeps its dtype, whose arithmetic
// the cut values and comparisons follow; a scored `category` column gives its values; an
// `object` column of numbers, and such a target, are read as the column of those numbers),
// level codes of the categorical columns (pandas.factorize, or a `category` column's own
// codes), the row flags of the groups and outcomes, and y. The rows sorted by each continuous
// column are kept per table (decisiontree_table_cache.hpp), so every tree grown on one table
// shares them. After growth the Python nodes are built; a node's mask, x_mask and y_mask are
// made when first read.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "kelo/hash.hpp"
#include "kelo/tree_engine.hpp"
#include "kelo/tree_quantile.hpp"
#include "kelo/workers.hpp"
#include "kelo/tree_stats.hpp"
#include "kelo_core/decisiontree_impl.hpp"
#include "kelo_core/decisiontree_table_cache.hpp"
#include "kelo_core/tree_columns.hpp"

namespace kelo::decisiontree {
namespace {

namespace tree = kelo::core::tree;

// ---- grown trees and their node handles ---------------------------------------------------

struct GrownTree {
  tree::Tree tree;
  std::size_t n_rows = 0;
};

// Private handle of an engine-grown node: makes the node's mask on request.
struct EngineNode {
  std::shared_ptr<const GrownTree> grown;
  std::int32_t index = 0;

  py::array_t<bool> mask() const {
    py::array_t<bool> out(static_cast<py::ssize_t>(grown->n_rows));
    bool* p = out.mutable_data();
    std::fill(p, p + grown->n_rows, false);
    const tree::Node& node = grown->tree.nodes[static_cast<std::size_t>(index)];
    for (std::size_t i = node.begin; i < node.end; ++i) p[grown->tree.rows[i]] = true;
    return out;
  }
};

// ---- input conversion ---------------------------------------------------------------------

// Thrown when a tree cannot grow on the engine; the per-call path takes over.
struct NotForEngine {};

void require(bool ok) {
  if (!ok) throw NotForEngine{};
}

bool is_plain_number(py::handle v) {
  return py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v) ||
         py::isinstance(v, np().attr("integer")) || py::isinstance(v, np().attr("floating"));
}

double as_double(py::handle v) {
  require(is_plain_number(v));
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

using tree_columns::DoubleArray;
using tree_columns::dtype_kind;
using tree_columns::is_numpy_dtype;

// The values of an array of native int64 (contiguous; no copy when it already is), for the
// engine to read as doubles; None for any other dtype.
py::object int64_values(py::handle arr) {
  py::object dtype = arr.attr("dtype");
  if (!is_numpy_dtype(dtype) || dtype_kind(dtype) != 'i' ||
      dtype.attr("itemsize").cast<int>() != 8 || !dtype.attr("isnative").cast<bool>()) {
    return py::none();
  }
  return np().attr("ascontiguousarray")(arr);
}

// The float64 values of a column of numbers (booleans as 0/1), converted once here; for a
// continuous column, `type` receives its dtype's arithmetic (tree_columns.hpp: booleans, which
// numpy's quantile refuses, and 64-bit integers beyond 2^53 are left to the per-call path). A
// scored column gives the values the per-call path correlates, Series.to_numpy (a `category`
// column's values, not its codes).
DoubleArray numeric_values(py::handle series, tree::ValueType* type) {
  if (type) {
    tree_columns::Numbers numbers;
    require(tree_columns::continuous_numbers(series, false, numbers));
    *type = numbers.type;
    return numbers.values;
  }
  py::object raw = series.attr("to_numpy")();
  const char kind = dtype_kind(raw.attr("dtype"));
  require(kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f');
  return DoubleArray::ensure(raw);
}

// Level codes of a categorical column (pandas.factorize); a column of numbers is factorized
// once per table while its values stay the same. A `category` column gives its own codes.
std::shared_ptr<const CategoricalColumn> categorical_values(CachedTable& table, py::ssize_t j,
                                                            py::handle series) {
  py::object dtype = series.attr("dtype");
  if (tree_columns::is_category(dtype)) {
    auto out = std::make_shared<CategoricalColumn>();
    require(tree_columns::category_levels(series, *out));
    return out;
  }
  require(is_numpy_dtype(dtype));
  const char kind = dtype_kind(dtype);
  require(kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'O');
  py::object raw = series.attr("to_numpy")();
  CachedLevels key;
  if (kind != 'O') {
    py::array contiguous = np().attr("ascontiguousarray")(raw);
    key.dtype = str(dtype);
    key.n = static_cast<std::size_t>(py::len(contiguous));
    const std::size_t bytes = key.n * static_cast<std::size_t>(contiguous.itemsize());
    {
      py::gil_scoped_release nogil;
      key.hash = kelo::core::hash_bytes(contiguous.data(), bytes);
    }
    auto it = table.levels.find(j);
    if (it != table.levels.end() && it->second.dtype == key.dtype && it->second.n == key.n &&
        it->second.hash == key.hash) {
      return it->second.levels;
    }
  }
  // A missing object (None or NaN) compares unlike pandas' own unique; leave those columns to
  // the per-call path.
  if (kind == 'O') require(!pd().attr("isna")(raw).attr("any")().cast<bool>());
  py::tuple fact;
  try {
    fact = pd().attr("factorize")(raw, "use_na_sentinel"_a = false);
  } catch (py::error_already_set&) {
    throw NotForEngine{};
  }
  auto out = std::make_shared<CategoricalColumn>();
  auto codes = as_array<std::int64_t>(fact[0]);
  out->codes.assign(codes.data(), codes.data() + codes.size());
  out->uniques = tree_columns::level_values(fact[1], dtype);
  out->n_levels = static_cast<std::int32_t>(py::len(out->uniques));
  if (kind == 'f') {
    py::object nan_at = np().attr("flatnonzero")(np().attr("isnan")(out->uniques));
    if (py::len(nan_at) > 0) out->missing_code = nan_at[py::int_(0)].cast<std::int32_t>();
  }
  if (kind != 'O') {
    key.levels = out;
    table.levels[j] = key;
  }
  return out;
}

// Boolean numpy array of n entries from a comparison result.
py::array bool_flags(py::object compared, py::ssize_t n) {
  py::object arr = np().attr("asarray")(compared, "dtype"_a = "bool");
  if (arr.attr("ndim").cast<int>() == 0) {
    arr = np().attr("full")(n, arr.attr("item")(), "dtype"_a = "bool");
  }
  require(arr.attr("ndim").cast<int>() == 1 && static_cast<py::ssize_t>(py::len(arr)) == n);
  return np().attr("ascontiguousarray")(arr);
}


bool same(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Everything the engine reads, kept alive for the duration of growth.
struct Input {
  tree::Spec spec;
  std::vector<py::object> keep;
  std::vector<OrderPtr> orders;
  std::vector<std::shared_ptr<const CategoricalColumn>> categorical;  // by column
  std::vector<py::object> dtypes;  // by column: the dtype of a continuous column
  // By column: the column as the engine reads it (an `object` column of numbers as the column
  // of those numbers, tree_columns.hpp), for the values of a node.
  std::vector<py::object> read;
  std::vector<std::uint8_t> flags;
};

void prepare(py::object self, TreeKind kind, Input& in) {
  py::object x = self.attr("x");
  py::object y = self.attr("y");
  require(py::isinstance(x, pd().attr("DataFrame")));
  // Columns are read by position and take their role by name, as the per-call path takes them,
  // so a name may repeat; the protected column and the score feature must name one column.
  py::object columns = x.attr("columns");
  const py::ssize_t n = py::len(x);
  require(n > 0);  // a table without rows grows as the per-call path grows it
  const py::ssize_t F = py::len(columns);
  require(static_cast<py::ssize_t>(py::len(y)) == n);

  tree::Spec& s = in.spec;
  s.kind = kind;
  s.n_rows = static_cast<std::size_t>(n);
  s.min_samples = as_double(self.attr("min_samples"));
  s.max_depth = as_double(self.attr("max_depth"));
  s.threshold = as_double(self.attr("threshold"));
  py::object depth = self.attr("depth");
  require(py::isinstance<py::int_>(depth) || py::isinstance(depth, np().attr("integer")));
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(depth.ptr()));
  if (!index) throw py::error_already_set();
  s.root_depth = PyLong_AsLongLong(index.ptr());
  if (PyErr_Occurred()) throw py::error_already_set();
  s.threads = kelo::core::default_threads();  // read here, while the GIL is held

  py::object categorical = self.attr("categorical");
  py::object continuous = self.attr("continuous");
  py::object protected_ = self.attr("protected");
  py::object score_feature = self.attr("score_feature");

  // Roles, as the split search tests them.
  s.columns.resize(static_cast<std::size_t>(F));
  std::vector<tree::Role> roles(static_cast<std::size_t>(F), tree::Role::kSkip);
  for (py::ssize_t j = 0; j < F; ++j) {
    py::object name = columns[py::int_(j)];
    const bool excluded = same(name, protected_) || same(name, score_feature);
    if (contains(categorical, name) && !excluded) {
      roles[j] = tree::Role::kCategorical;
    } else if (contains(continuous, name) && !excluded) {
      roles[j] = tree::Role::kContinuous;
    }
  }

  // Scored columns (proxy: the score feature or every column; correlation: the score feature
  // or every column but the protected one).
  py::ssize_t sfi = -1;
  if (contains(columns, score_feature)) {
    py::object loc = columns.attr("get_loc")(score_feature);
    require(py::isinstance<py::int_>(loc));
    sfi = loc.cast<py::ssize_t>();
  }
  if (kind == TreeKind::kProxy) {
    if (sfi >= 0) {
      s.scored = {static_cast<std::int32_t>(sfi)};
    } else {
      for (py::ssize_t j = 0; j < F; ++j) s.scored.push_back(static_cast<std::int32_t>(j));
      s.levels_skip_split_column = true;
    }
  } else if (kind == TreeKind::kCorrelation) {
    require(contains(columns, protected_));
    py::object loc = columns.attr("get_loc")(protected_);
    require(py::isinstance<py::int_>(loc));
    const py::ssize_t pidx = loc.cast<py::ssize_t>();
    if (sfi >= 0) {
      s.scored = {static_cast<std::int32_t>(sfi)};
    } else {
      for (py::ssize_t j = 0; j < F; ++j) {
        if (j != pidx) s.scored.push_back(static_cast<std::int32_t>(j));
      }
    }
  }
  std::vector<bool> scored(static_cast<std::size_t>(F), false);
  for (std::int32_t k : s.scored) scored[static_cast<std::size_t>(k)] = true;

  std::shared_ptr<CachedTable> table = cached_table(x);
  in.categorical.resize(static_cast<std::size_t>(F));
  in.dtypes.resize(static_cast<std::size_t>(F));
  in.read.resize(static_cast<std::size_t>(F));
  in.orders.resize(static_cast<std::size_t>(F));
  std::vector<Unsorted> unsorted;
  for (py::ssize_t j = 0; j < F; ++j) {
    const auto uj = static_cast<std::size_t>(j);
    if (roles[uj] == tree::Role::kSkip && !scored[uj]) continue;
    py::object series = tree_columns::column_values(x, py::int_(j));
    in.read[uj] = series;
    tree::Column& col = s.columns[uj];
    col.role = roles[uj];
    py::object ints = py::none();
    if (roles[uj] != tree::Role::kContinuous && scored[uj]) {
      ints = int64_values(series.attr("to_numpy")());
    }
    if (!ints.is_none()) {
      // Scored only: the engine reads the integers themselves.
      col.ints = static_cast<const std::int64_t*>(py::array(ints).data());
      in.keep.push_back(ints);
    } else if (roles[uj] == tree::Role::kContinuous || scored[uj]) {
      const bool continuous = roles[uj] == tree::Role::kContinuous;
      DoubleArray values = numeric_values(series, continuous ? &col.type : nullptr);
      col.values = values.data();
      if (continuous) {
        in.dtypes[uj] = series.attr("dtype");
        std::uint64_t hash = 0;
        in.orders[uj] = cached_order(*table, j, values.data(), static_cast<std::size_t>(n), hash);
        if (!in.orders[uj]) unsorted.push_back(Unsorted{j, values.data(), hash});
      }
      in.keep.push_back(values);
    }
    if (roles[uj] == tree::Role::kCategorical) {
      in.categorical[uj] = categorical_values(*table, j, series);
      const CategoricalColumn& cc = *in.categorical[uj];
      col.codes = cc.codes.data();
      col.n_levels = cc.n_levels;
      col.missing_code = cc.missing_code;
    }
  }

  sort_unsorted(*table, unsorted, static_cast<std::size_t>(n), s.threads, in.orders);
  for (std::size_t j = 0; j < in.orders.size(); ++j) {
    if (in.orders[j]) s.columns[j].sorted = in.orders[j]->data();
  }

  const tree::KindInfo& info = tree::kind_info(kind);
  if (info.reads_y) {
    py::object raw = tree_columns::number_values(y);  // numbers held as objects too
    py::object dtype = raw.attr("dtype");
    const char k = dtype_kind(dtype);
    require(raw.attr("ndim").cast<int>() == 1 &&
            (k == 'b' || k == 'i' || k == 'u' || k == 'f'));
    py::object ints = int64_values(raw);
    if (!ints.is_none()) {
      s.y_ints = static_cast<const std::int64_t*>(py::array(ints).data());
      in.keep.push_back(ints);
    } else {
      DoubleArray yv = DoubleArray::ensure(raw);
      in.keep.push_back(yv);
      s.y = yv.data();
    }
  }
  if (info.reads_flags) {
    py::object prot = x[protected_];
    require(py::isinstance(prot, pd().attr("Series")));
    prot = tree_columns::numbers_of_objects(prot);  // numbers as objects: compared as numbers
    py::array priv = bool_flags(compare_eq(prot, self.attr("privileged")), n);
    py::array unpriv = bool_flags(compare_eq(prot, self.attr("unprivileged")), n);
    const auto* p = static_cast<const std::uint8_t*>(priv.data());
    const auto* u = static_cast<const std::uint8_t*>(unpriv.data());
    in.flags.assign(static_cast<std::size_t>(n), 0);
    const std::uint8_t* pos = nullptr;
    py::array positive;
    if (kind == TreeKind::kSkew) {
      positive = bool_flags(compare_eq(y, self.attr("positive_class")), n);
      pos = static_cast<const std::uint8_t*>(positive.data());
    }
    for (py::ssize_t r = 0; r < n; ++r) {
      in.flags[r] = (p[r] ? tree::kPrivileged : 0) | (u[r] ? tree::kUnprivileged : 0) |
                    (pos && pos[r] ? tree::kPositive : 0);
    }
    s.flags = in.flags.data();
  }
  py::array mask = np().attr("ascontiguousarray")(self.attr("mask"), "dtype"_a = "bool");
  in.keep.push_back(mask);
  s.root_rows = static_cast<const std::uint8_t*>(mask.data());
}

// ---- building the Python nodes ------------------------------------------------------------

py::object plus_one(py::handle v) {
  auto r = py::reinterpret_steal<py::object>(PyNumber_Add(v.ptr(), py::int_(1).ptr()));
  if (!r) throw py::error_already_set();
  return r;
}

// A node's cut as numpy gives it: numpy.quantile's values are float64, numpy.median's (a node
// that tries no probability) those of a float column's own dtype.
//
// Zeros of both signs compare equal, so they split rows alike, but they print differently,
// and which one numpy's quantile returns depends on where its selection puts them. A cut that
// is a zero is therefore taken from numpy itself, over the node's values.
py::object signed_zero_safe_cut(py::object node_obj, const tree::Node& node, const Input& in,
                                py::object min_samples) {
  py::object type = np().attr("float64");
  py::handle dtype = in.dtypes[static_cast<std::size_t>(node.split_column)];
  if (dtype_kind(dtype) == 'f' &&
      tree::cut_probabilities(in.spec.min_samples, node.count()).empty()) {
    type = dtype.attr("type");
  }
  py::object cut = type(node.cut);
  if (node.cut != 0.0) return cut;
  py::object values = in.read[static_cast<std::size_t>(node.split_column)].attr("to_numpy")();
  values = values[node_obj.attr("mask")];
  for (py::handle v : numpy_cut_values(values, min_samples,
                                       node_obj.attr("number_of_samples"), false)) {
    if (v.cast<double>() == 0.0) return py::reinterpret_borrow<py::object>(v);
  }
  return cut;
}

// Levels of a float column that include a zero are listed as pandas lists the node's values
// (the first zero met in the node, with its sign; a `category` column's values are its
// categories).
py::object signed_zero_safe_levels(py::object node_obj, const tree::Node& node, const Input& in,
                                   py::object items) {
  if (dtype_kind(items.attr("dtype")) != 'f') return items;
  if (!np().attr("any")(np().attr("equal")(items, 0.0)).cast<bool>()) return items;
  py::object column = in.read[static_cast<std::size_t>(node.split_column)];
  if (tree_columns::is_category(column.attr("dtype"))) return items;
  return column[node_obj.attr("mask")].attr("unique")();
}

void build_nodes(py::object self, const std::shared_ptr<const GrownTree>& grown,
                 const Input& in) {
  const tree::Tree& t = grown->tree;
  py::object x = self.attr("x");
  py::object y = self.attr("y");
  py::object columns = x.attr("columns");
  py::object cls = py::type::of(self);
  py::object float64 = np().attr("float64");
  py::object int64 = np().attr("int64");
  py::object min_samples = self.attr("min_samples");
  py::object max_depth = self.attr("max_depth");
  py::object n_features = self.attr("number_of_features");

  self.attr("score") = py::float_(t.nodes[0].score);
  // Children take the configuration completed again, as a child's constructor would.
  py::dict child_config;
  if (t.nodes.size() > 1) {
    child_config = py::reinterpret_steal<py::dict>(PyDict_Copy(self.attr("config").ptr()));
    complete_config(child_config, x, y, config_use(self));
  }

  std::vector<py::object> objs(t.nodes.size());
  std::vector<py::object> depths(t.nodes.size());
  objs[0] = self;
  depths[0] = self.attr("depth");
  for (std::size_t id = 0; id < t.nodes.size(); ++id) {
    const tree::Node& node = t.nodes[id];
    py::object obj = objs[id];
    if (!node.searched) continue;
    py::object items = py::list();
    if (node.split_column >= 0) {
      obj.attr("split_column") = py::int_(node.split_column);
      if (node.continuous_split()) {
        items.attr("append")(signed_zero_safe_cut(obj, node, in, min_samples));
      } else {
        std::vector<std::int64_t> codes(t.levels.begin() + node.levels_begin,
                                        t.levels.begin() + node.levels_end);
        items = in.categorical[node.split_column]->uniques.attr("take")(py::cast(codes));
        items = signed_zero_safe_levels(obj, node, in, items);
      }
    } else {
      obj.attr("split_column") = py::none();
    }
    obj.attr("split_items") = items;
    py::list children;
    if (node.n_children > 0) {
      py::object label = columns[py::int_(node.split_column)];
      py::object parent_name = obj.attr("segment_name");
      py::object parent_config = obj.attr("config");
      for (std::int32_t k = 0; k < node.n_children; ++k) {
        const auto cid = static_cast<std::size_t>(node.first_child + k);
        const tree::Node& c = t.nodes[cid];
        const char* symbol = c.symbol == tree::Symbol::kLessEqual ? "<="
                             : c.symbol == tree::Symbol::kGreater ? ">"
                                                                  : "=";
        py::object value = node.continuous_split() ? items[py::int_(0)] : items[py::int_(k)];
        py::object child = cls.attr("__new__")(cls);
        py::dict d = child.attr("__dict__");
        d["config"] = py::reinterpret_steal<py::dict>(PyDict_Copy(child_config.ptr()));
        for (const char* key : kConfigKeys) d[key] = child_config[key];
        d["x"] = x;
        d["y"] = y;
        d["children"] = py::list();
        d["score"] = py::float_(c.score);
        d["split_column"] = py::none();
        d["split_items"] = py::list();
        depths[cid] = plus_one(depths[id]);
        d["depth"] = depths[cid];
        d["min_samples"] = min_samples;
        d["max_depth"] = max_depth;
        d["number_of_samples"] = int64(c.count());
        d["number_of_features"] = n_features;
        d["segment_name"] = child_name(parent_name, label, symbol, value, parent_config);
        d[kEngineNodeKey] = py::cast(EngineNode{grown, static_cast<std::int32_t>(cid)});
        objs[cid] = child;
        children.append(child);
      }
    }
    obj.attr("children") = children;
  }
}

}  // namespace

bool grow_with_engine(py::object self, TreeKind kind, bool build) {
  if (debug_on()) return false;
  Input in;
  try {
    prepare(self, kind, in);
  } catch (NotForEngine&) {
    return false;
  } catch (py::error_already_set&) {
    return false;  // the per-call path raises the error where the scores meet it
  }
  in.spec.build = build;
  auto grown = std::make_shared<GrownTree>();
  grown->n_rows = in.spec.n_rows;
  {
    py::gil_scoped_release nogil;
    grown->tree = tree::grow(in.spec);
  }
  build_nodes(self, grown, in);
  return true;
}

void register_engine_types(py::module_ m) {
  py::class_<EngineNode>(m, "_EngineNode").def("mask", &EngineNode::mask);
}

}  // namespace kelo::decisiontree
