// kelo_core.simple_dataset: the immutable dataset of the exploratory analysis and its builder.
//
// SimpleDataset is a frozen data class (made by dataclasses.make_dataclass, so assignment
// raises dataclasses.FrozenInstanceError and pickling keeps every field, `id` included);
// its construction checks and getters are C++. SimpleDatasetBuilder assembles one step by
// step and keeps its own copies of what it is given.
#include <algorithm>
#include <iterator>
#include <string>

#include "kelo_core/bind/common.hpp"

namespace kelo {
namespace {

py::module_ np() { return import("numpy"); }

// Takes shape[1], so an array of shape (100, 4) gives 4.
py::ssize_t columns_of(py::handle array) {
  // A feature array of fewer than two dimensions has no column count: IndexError.
  return py::tuple(array.attr("shape"))[1].cast<py::ssize_t>();
}

void post_init(py::object self) {
  // The class is frozen, so a plain assignment to `id` would raise FrozenInstanceError;
  // object.__setattr__ goes round the frozen __setattr__ and gives each instance a fresh random
  // UUID.
  py::object set = builtins_attr("object").attr("__setattr__");
  set(self, "id", import("uuid").attr("uuid4")());
  // The width of x_train sets the expected count that feature_names, x_valid and x_test must all
  // match. For example, x_train of shape (50, 3) with four names raises "Expecting 3 feature names
  // but you provided 4."
  const py::ssize_t expected = columns_of(self.attr("x_train"));
  const py::ssize_t names = py::len(self.attr("feature_names"));
  if (names != expected) {
    raise(PyExc_ValueError, "Expecting " + std::to_string(expected) +
                                " feature names but you provided " + std::to_string(names) +
                                ".");
  }
  struct Part {
    const char* field;
    const char* label;
  };
  // Validation is checked before test, so when both widths are wrong only the validation error is
  // raised. The target arrays are not checked here.
  for (const Part part : {Part{"x_valid", "validation"}, Part{"x_test", "test"}}) {
    const py::ssize_t provided = columns_of(self.attr(part.field));
    if (provided != expected) {
      raise(PyExc_ValueError, "Expecting " + std::to_string(expected) + " features in " +
                                  part.label + " array but you provided " +
                                  std::to_string(provided) + ".");
    }
  }
}

// Joins the three arrays along the first axis in the order given. Parts of 60, 20 and 20 rows give
// one array of 100 rows.
py::object three(py::object self, const char* a, const char* b, const char* c) {
  return np().attr("concatenate")(py::make_tuple(self.attr(a), self.attr(b), self.attr(c)));
}

py::object feature_column(py::object self, py::object feature_name) {
  try {
    // list.index raises ValueError for a name that is not present. The key (slice(None), c) then
    // takes column c from every row of each part.
    py::object c = self.attr("feature_names").attr("index")(feature_name);
    py::tuple key = py::make_tuple(builtins_attr("slice")(py::none()), c);
    py::object parts = py::make_tuple(self.attr("x_train")[key], self.attr("x_valid")[key],
                                      self.attr("x_test")[key]);
    return np().attr("concatenate")(parts);
  } catch (py::error_already_set&) {
    raise(PyExc_ValueError, "Unknown feature " + str(feature_name) + " in dataset.");
  }
}

py::object make_simple_dataset(py::module_ m) {
  py::module_ dc = import("dataclasses");
  py::object typing = import("typing");
  py::object ndarray = np().attr("ndarray");
  py::object list_of_text = typing.attr("List")[builtins_attr("str")];
  // default_factory=list gives each instance its own new empty list, so datasets never share one.
  py::object new_list = dc.attr("field")("default_factory"_a = builtins_attr("list"));
  py::list fields;
  // Fields without defaults must come before fields with defaults. That is why the six arrays and
  // feature_names are appended first.
  for (const char* name : {"x_train", "y_train", "x_valid", "y_valid", "x_test", "y_test"}) {
    fields.append(py::make_tuple(name, ndarray));
  }
  fields.append(py::make_tuple("feature_names", list_of_text));
  fields.append(py::make_tuple("categorical_features", list_of_text, new_list));
  fields.append(py::make_tuple(
      "continuous_features", list_of_text,
      dc.attr("field")("default_factory"_a = builtins_attr("list"))));
  // target_name and name default to empty text, and target_categorical defaults to True.
  fields.append(py::make_tuple("target_name", builtins_attr("str"), ""));
  fields.append(py::make_tuple("name", builtins_attr("str"), ""));
  fields.append(py::make_tuple("target_categorical", builtins_attr("bool"), true));
  // With init=False the generated constructor takes no `id`; __post_init__ always sets it.
  fields.append(py::make_tuple("id", import("uuid").attr("UUID"),
                               dc.attr("field")("init"_a = false)));

  // Entries of this namespace become class attributes of the generated dataclass, next to the
  // generated __init__, __eq__ and __repr__.
  py::dict ns;
  py::handle scope = m;
  ns["__post_init__"] = method(scope, "__post_init__", &post_init);
  ns["get_feature_data"] = method(scope, "get_feature_data", [](py::object self) {
    return three(self, "x_train", "x_valid", "x_test");
  });
  ns["get_target_column"] = method(scope, "get_target_column", [](py::object self) {
    return three(self, "y_train", "y_valid", "y_test");
  });
  ns["get_feature_column"] =
      method(scope, "get_feature_column", &feature_column, py::arg("feature_name"));
  ns["get_categorical_features"] = method(
      scope, "get_categorical_features",
      [](py::object self) -> py::object { return self.attr("categorical_features"); });
  ns["get_continuous_features"] = method(
      scope, "get_continuous_features",
      [](py::object self) -> py::object { return self.attr("continuous_features"); });
  ns["is_target_categorical"] = method(
      scope, "is_target_categorical",
      [](py::object self) -> py::object { return self.attr("target_categorical"); });
  // With frozen=True the generated __setattr__ and __delattr__ raise FrozenInstanceError after
  // construction.
  py::object cls = dc.attr("make_dataclass")("SimpleDataset", fields, "namespace"_a = ns,
                                             "frozen"_a = true);
  // Pickle looks a class up by __module__ and __qualname__, so these must name the module
  // attribute set below.
  cls.attr("__module__") = m.attr("__name__");
  cls.attr("__qualname__") = "SimpleDataset";
  cls.attr("__doc__") =
      "Train, validation and test feature and target arrays with their feature names and "
      "typing; immutable once built.";
  m.attr("SimpleDataset") = cls;
  return cls;
}

// ---- the builder ------------------------------------------------------------------------------

// A list of names stays a list and an array stays an array; anything else is refused, since a
// tuple or a single text would be read name by name only by accident.
py::object copy_names(py::handle names, const char* what) {
  // Only a one-dimensional array or a list is accepted. A tuple, a single text or a
  // two-dimensional array raises TypeError.
  if (py::isinstance(names, np().attr("ndarray")) && names.attr("ndim").cast<int>() == 1) {
    return names.attr("copy")();
  }
  // list() makes a new list, so later changes to the caller's list do not reach the builder.
  if (py::isinstance<py::list>(names)) return builtins_attr("list")(names);
  raise(PyExc_TypeError, std::string(what) + " must be a list of names (or a one-dimensional "
                                             "array of them), got " +
                             type_name(names));
}

// The type is checked before the dimensions. The copy keeps the builder apart from later changes
// to the caller's array.
py::object copy_array(py::handle data, const char* what, int ndim, const char* shape) {
  if (!py::isinstance(data, np().attr("ndarray"))) {
    raise(PyExc_TypeError, std::string(what) + " must be a numpy array, got " +
                               type_name(data));
  }
  const int got = data.attr("ndim").cast<int>();
  if (got != ndim) {
    raise(PyExc_ValueError, std::string(what) + " must be " + shape + ", got an array of " +
                                std::to_string(got) + " dimension(s)");
  }
  return data.attr("copy")();
}

// After this, build fails until feature and target data are added again. The empty index tuples
// select no rows.
void reset_fields(py::object self) {
  self.attr("feature_data") = py::none();
  self.attr("target_data") = py::none();
  self.attr("name") = "";
  self.attr("train_indx") = py::tuple();
  self.attr("valid_indx") = py::tuple();
  self.attr("test_indx") = py::tuple();
  self.attr("feature_names") = py::list();
  self.attr("categorical_features") = py::list();
  self.attr("continuous_features") = py::list();
  self.attr("target_name") = "";
  self.attr("target_categorical") = true;
}

// Stores `given` under `own` and the other feature names under `other`, after checking that
// every given name is a feature name.
py::object type_features(py::object self, py::object given, const char* own, const char* other,
                         const char* what) {
  // For example, with feature_names ['a', 'b', 'c'] and given ['b'], ['b'] is stored under `own`
  // and ['a', 'c'] under `other`.
  py::object copy = copy_names(given, what);
  py::object names = self.attr("feature_names");
  py::set known(names);
  py::set unknown;
  // Unknown names are gathered in a set, so their order in the error message is not fixed.
  for (py::handle n : copy) {
    if (!known.contains(n)) unknown.add(n);
  }
  if (py::len(unknown) > 0) {
    raise(PyExc_ValueError, "The features " + kelo::repr(unknown) + " are not in the set");
  }
  py::set taken(copy);
  py::list rest;
  py::set added;
  // The rest keeps the order of feature_names, and `added` drops repeated names from it.
  for (py::handle n : names) {
    if (!taken.contains(n) && !added.contains(n)) {
      rest.append(n);
      added.add(n);
    }
  }
  // Both lists are replaced whole. Calling add_continuous_features after add_categorical_features
  // therefore overwrites the categorical list with the complement of the new continuous one.
  self.attr(own) = copy;
  self.attr(other) = rest;
  return self;
}

py::object build(py::object self, py::handle dataset_cls) {
  py::object x = self.attr("feature_data"), y = self.attr("target_data");
  // Both checks run before any split is read, so a missing part fails with a message naming the
  // step to call.
  if (x.is_none()) raise(PyExc_TypeError, "build needs feature data: call add_feature_data first");
  if (y.is_none()) raise(PyExc_TypeError, "build needs target data: call add_target_data first");
  struct Part {
    const char* index;
    const char* x;
    const char* y;
  };
  const Part parts[] = {{"train_indx", "x_train", "y_train"},
                        {"valid_indx", "x_valid", "y_valid"},
                        {"test_indx", "x_test", "y_test"}};
  py::object positions[std::size(parts)];
  py::ssize_t last = -1;  // the largest position of the three parts
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    // The intp dtype lets an empty tuple become an empty integer array. That array is still a
    // valid index that selects no rows.
    positions[i] = np().attr("asarray")(self.attr(parts[i].index), "dtype"_a = np().attr("intp"));
    // Calling max on an empty array raises, so an empty part does not count toward `last`.
    if (positions[i].attr("size").cast<py::ssize_t>() > 0) {
      last = std::max(last, positions[i].attr("max")().cast<py::ssize_t>());
    }
  }
  const py::ssize_t rows = py::len(x), targets = py::len(y);
  // A feature row the split takes without a target. A position beyond the feature rows as well
  // (feature data replaced after the split) fails as the index error of the cut.
  if (targets <= last && last < rows) {
    // For example, 100 feature rows, 80 targets and a largest position of 90 satisfy 80 <= 90 <
    // 100 and land here.
    raise(PyExc_IndexError, "feature_data has " + std::to_string(rows) +
                                " rows but target_data has " + std::to_string(targets) +
                                " entries: the split's position " + std::to_string(last) +
                                " is beyond target_data");
  }
  py::dict kw;
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    // Indexing with an integer array gives a new array, so the dataset shares no data with the
    // builder.
    kw[parts[i].x] = x[positions[i]];
    kw[parts[i].y] = y[positions[i]];
  }
  // Checked once the parts are cut, so that a position beyond either array still fails as the
  // index error of the cut.
  if (rows != targets) {
    // For example, 100 rows and 120 targets pass the check above, because last < 100 <= targets,
    // and the cut succeeds. The mismatch is only caught here.
    raise(PyExc_ValueError, "feature_data has " + std::to_string(rows) +
                                " rows but target_data has " + std::to_string(targets) +
                                " entries; every feature row needs its target");
  }
  // New lists: the dataset shares none with the builder (py::list of a list would be the same
  // object).
  for (const char* names : {"feature_names", "categorical_features", "continuous_features"}) {
    kw[names] = builtins_attr("list")(self.attr(names));
  }
  kw["target_name"] = self.attr("target_name");
  kw["name"] = self.attr("name");
  kw["target_categorical"] = self.attr("target_categorical");
  // The constructor runs __post_init__, which checks the widths of the parts against
  // feature_names.
  return dataset_cls(**kw);
}

py::object splits(py::object self, py::object proportions, py::object random_seed) {
  // If the proportions do not sum to exactly 1.0, each is divided by the sum: (3, 1, 1) sums to 5
  // and becomes [0.6, 0.2, 0.2]. A sum of zero raises ZeroDivisionError.
  py::object total = builtins_attr("sum")(proportions, 0);
  if (!total.equal(py::float_(1.0))) {
    py::list normalised;
    for (py::handle p : proportions) normalised.append(p / total);
    proportions = normalised;
  }
  // Uses feature_data as it is at this call, so the positions refer to that data's rows. If the
  // data is replaced later, build checks the stale positions.
  py::tuple parts = import("kelo_core.utils").attr("split_dataset")(self.attr("feature_data"),
                                                                   proportions, random_seed);
  // The first three items of the result are taken as train, validation and test positions, in that
  // order.
  self.attr("train_indx") = parts[0];
  self.attr("valid_indx") = parts[1];
  self.attr("test_indx") = parts[2];
  return self;
}

py::object from_dataframe(py::object cls_unused, py::object x, py::object proportions,
                          py::object target_feature, py::object random_seed, py::handle builder) {
  (void)cls_unused;
  py::object b = builder();
  py::module_ pd = import("pandas");
  // Works on a copy, so the numeric conversion does not change the caller's frame.
  py::object frame = x.attr("copy")();
  py::list labels(frame.attr("columns"));
  for (py::handle label : labels) {
    // With errors="ignore", pandas returns a column unchanged when it cannot be converted to
    // numbers.
    frame[label] = pd.attr("to_numeric")(frame[label], "errors"_a = "ignore");
  }
  // An empty or None target_feature picks the last column. For columns ['age', 'sex', 'y'] the
  // target is 'y'.
  py::ssize_t target_pos = truthy(target_feature) && !target_feature.is_none()
                               ? frame.attr("columns").attr("get_loc")(target_feature).cast<py::ssize_t>()
                               : py::len(labels) - 1;
  py::object target_label = labels[static_cast<std::size_t>(target_pos)];
  py::list features;
  for (py::handle label : labels) {
    // Every column whose label equals the target label is left out, including repeated copies of
    // it.
    if (!label.equal(target_label)) features.append(label);
  }
  py::object guess = import("kelo_core.utils").attr("guess_cont_cat_col");
  py::object feature_frame = frame[features];
  py::object categorical = guess(feature_frame, features)[py::int_(0)];
  py::list target_only;
  target_only.append(target_label);
  // The target counts as continuous when the guess, run on the target column alone, reports no
  // categorical column.
  const bool target_continuous =
      py::len(guess(frame[target_only], target_only)[py::int_(0)]) == 0;
  // Names are set before add_categorical_features, which checks against them. Feature data is set
  // before the splits, which are drawn from it.
  b.attr("add_feature_names")(features);
  b.attr("add_target_name")(target_label);
  b.attr("add_feature_data")(feature_frame.attr("to_numpy")());
  b.attr("add_target_data")(frame[target_label].attr("to_numpy")());
  b.attr("add_train_test_valid_splits")(proportions, random_seed);
  b.attr("add_categorical_features")(categorical);
  if (target_continuous) b.attr("set_continuous_target")();
  return b;
}

void init_simple_dataset(py::module_&) {
  py::module_ m = module("simple_dataset");
  py::object dataset_cls = make_simple_dataset(m);
  py::handle dataset = dataset_cls;

  py::object builder = make_class(m, "SimpleDatasetBuilder");
  py::handle b = builder;
  builder.attr("__doc__") = "Builds a SimpleDataset step by step; every step returns the builder.";
  def_method(builder, "__init__", [](py::object self) { reset_fields(self); });
  def_method(builder, "reset", [](py::object self) {
    reset_fields(self);
    return self;
  });
  // The field name is copied into a std::string captured by value, so the bound method holds its
  // own copy of the name.
  auto setter = [&](const char* name, const char* field, const char* parameter) {
    std::string f = field;
    def_method(
        builder, name,
        [f](py::object self, py::object value) {
          self.attr(f.c_str()) = value;
          return self;
        },
        py::arg(parameter));
  };
  setter("add_name", "name", "dataset_name");
  setter("add_target_name", "target_name", "target_name");
  def_method(builder, "add_feature_names",
             [](py::object self, py::object names) {
               self.attr("feature_names") = copy_names(names, "feature_names");
               return self;
             },
             py::arg("feature_names"));
  def_method(builder, "add_feature_data",
             [](py::object self, py::object data) {
               self.attr("feature_data") =
                   copy_array(data, "feature_data", 2, "two-dimensional (rows by features)");
               return self;
             },
             py::arg("feature_data"));
  def_method(builder, "add_target_data",
             [](py::object self, py::object data) {
               self.attr("target_data") =
                   copy_array(data, "target_data", 1, "one-dimensional (one entry per row)");
               return self;
             },
             py::arg("target_data"));
  // The defaults are a 0.6 / 0.2 / 0.2 split with random seed 2. Proportions that do not sum to
  // 1.0 are rescaled.
  def_method(builder, "add_train_test_valid_splits", &splits,
             py::arg("train_valid_test_splits") = py::make_tuple(0.6, 0.2, 0.2),
             py::arg("random_seed") = 2);
  def_method(builder, "add_continuous_features",
             [](py::object self, py::object names) {
               return type_features(self, names, "continuous_features", "categorical_features",
                                    "continuous_features");
             },
             py::arg("continuous_features"));
  def_method(builder, "add_categorical_features",
             [](py::object self, py::object names) {
               return type_features(self, names, "categorical_features", "continuous_features",
                                    "categorical_features");
             },
             py::arg("categorical_features"));
  def_method(builder, "set_categorical_target", [](py::object self) {
    self.attr("target_categorical") = true;
    return self;
  });
  def_method(builder, "set_continuous_target", [](py::object self) {
    self.attr("target_categorical") = false;
    return self;
  });
  // The dataset class is captured as a handle, and the module attribute SimpleDataset keeps it
  // referenced.
  def_method(builder, "build", [dataset](py::object self) { return build(self, dataset); });
  def_classmethod(
      builder, "from_dataframe",
      [b](py::object cls, py::object x, py::object proportions, py::object target_feature,
          py::object random_seed) {
        // `cls` is ignored: the builder is always made from SimpleDatasetBuilder itself, so a call
        // through a subclass still returns a base builder.
        return from_dataframe(cls, x, proportions, target_feature, random_seed, b);
      },
      py::arg("cls"), py::arg("x"),
      py::arg("train_valid_test_splits") = py::make_tuple(0.6, 0.2, 0.2),
      py::arg("target_feature") = py::none(), py::arg("random_seed") = 2);
}

}  // namespace
KELO_MODULE_INIT(order::kSimpleDataset, init_simple_dataset);
}  // namespace kelo
