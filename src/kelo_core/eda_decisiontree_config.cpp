// kelo_core.eda_decisiontree: configuration of KeloBaseEDADecisionTree completed from the table,
// and the text form of a split value.
#include <string>

#include "kelo_core/eda_decisiontree_impl.hpp"
#include "kelo_core/tree_arguments.hpp"

namespace kelo::eda_tree {
namespace {

// A column list counts as present when one of its entries is true as a value.
bool present(py::handle list) {
  // An empty list, or one whose entries are all false such as [None, ""], counts as absent.
  for (py::handle entry : list) {
    if (truthy(entry)) return true;
  }
  return false;
}

// The labels of x not in `names`, in x's column order.
py::list labels_not_in(py::handle x, py::handle names) {
  py::list out;
  for (py::handle label : x.attr("columns")) {
    if (!contains(names, label)) out.append(label);
  }
  return out;
}

}  // namespace

// Text form of a split value: its decoded name when an encoder exists, quoted for a
// categorical column.
std::string value_label(py::handle config, py::handle column, py::handle value) {
  py::object name = py::str(value);
  // Without an encoder for the column the plain text of the value is returned; with one, the value
  // is decoded through inverse_transform on a one-element list and the first result is taken.
  if (config.contains("encoders") && contains(config["encoders"], column)) {
    py::list one;
    one.append(value);
    name = py::str(config["encoders"][column].attr("inverse_transform")(one)[py::int_(0)]);
  }
  return name.cast<std::string>();
}

void kelo_init(py::object self, py::object x, py::object y, py::object mask, py::object depth,
               py::object min_samples, py::object max_depth, py::object build,
               py::object segment_name, py::kwargs kwargs, py::handle cls) {
  // Every default and derived list below is written back into `config`, which is also stored on
  // the node and passed to the base constructor, so later readers see the completed configuration.
  py::dict config(kwargs);
  self.attr("config") = config;
  py::object continuous = config.contains("continuous") ? py::object(config["continuous"])
                                                         : py::object(py::list());
  py::object categorical = config.contains("categorical") ? py::object(config["categorical"])
                                                           : py::object(py::list());
  py::object metric = config.contains("distance_metric")
                          ? py::object(config["distance_metric"])
                          : py::object(import("scipy.stats").attr("ks_2samp"));
  config["distance_metric"] = metric;
  const bool has_cont = present(continuous), has_cat = present(categorical);
  // When both lists are given they are kept as they are. Otherwise the missing one is every other
  // column: with columns a, b, c and continuous [a], categorical becomes [b, c]. With neither,
  // guess_cont_cat_col must return exactly two values, read as categorical then continuous.
  if (!(has_cont && has_cat)) {
    if (has_cont) {
      categorical = labels_not_in(x, continuous);
    } else if (has_cat) {
      continuous = labels_not_in(x, categorical);
    } else {
      py::tuple guess = unpack(import("kelo_core.utils").attr("guess_cont_cat_col")(
                                   x, builtins_attr("list")(x.attr("columns"))),
                               2);
      categorical = guess[0];
      continuous = guess[1];
    }
    config["continuous"] = continuous;
    config["categorical"] = categorical;
  }
  self.attr("continuous") = continuous;
  self.attr("categorical") = categorical;
  self.attr("distance_metric") = metric;
  // A given cat_sets is kept unchanged; otherwise each categorical column gets the set of its
  // values, decoded through the column's encoder when one exists.
  if (!config.contains("cat_sets")) {
    py::dict cat_sets;
    const bool has_encoders = config.contains("encoders");
    for (py::handle c : categorical) {
      // The categories are read by the column's name: a repeated name would give the set of
      // the columns' labels.
      require_unique_column(x, c,
                            "the categorical column " + kelo::repr(c) +
                                (has_cat ? " (argument 'categorical')" : " (derived from x)"));
      py::object column = x[c];
      if (has_encoders && contains(config["encoders"], c)) {
        cat_sets[c] = py::set(config["encoders"][c].attr("inverse_transform")(column));
      } else {
        cat_sets[c] = py::set(column);
      }
    }
    config["cat_sets"] = cat_sets;
  }
  // The threshold defaults to 0.05 and is stored both in the config and on the node.
  py::object threshold = config.contains("threshold") ? py::object(config["threshold"])
                                                       : py::object(py::float_(0.05));
  config["threshold"] = threshold;
  self.attr("threshold") = threshold;
  // The base constructor runs last, after continuous, categorical, the metric and the threshold
  // are set, and it receives the completed config along with its own arguments.
  call_with_keywords(super(cls, self).attr("__init__"), "__init__",
                     py::dict("x"_a = x, "y"_a = y, "mask"_a = mask, "depth"_a = depth,
                              "min_samples"_a = min_samples, "max_depth"_a = max_depth,
                              "build"_a = build, "segment_name"_a = segment_name),
                     config);
}

}  // namespace kelo::eda_tree
