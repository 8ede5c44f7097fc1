// kelo_core.pipelines.steps: the segment labelling steps.
//
// A labelling step splits the training rows of the store's dataset into named segments and
// merges them into the store: `segment_labels`, an insertion-ordered mapping from segment label
// to a boolean mask over the training rows, and `all_segment_labels`, the list of every label
// each labelling run made. GetGroupLabelStep makes cluster segments (k-means or the caller's
// labels) and one segment per level of each categorical column; GetTreeSegmentLabelStep takes
// the segments that the proxy, correlation and skew trees report.
//
// Masks of one grouping are made from a single sorted unique pass over the column (its inverse
// gives every row's group) and filled in the core, instead of comparing the column with every
// level in turn.
#include <cstdint>
#include <string>

#include <pybind11/numpy.h>

#include "kelo/segments.hpp"
#include "kelo_core/bind/common.hpp"
#include "kelo_core/column_numbers.hpp"

namespace kelo {
namespace {

constexpr const char* kUnsupervisedTag = "IdentifyBiasSources - groups by unsupervised labels";
constexpr const char* kFeatureLevelTag = "IdentifyBiasSources - groups by feature levels";
constexpr const char* kTreeTag = "IdentifyBiasSources - group by tree segmentation";

// ---- segments of one grouping -------------------------------------------------------------

// The distinct values of `values` (ascending, numpy's unique) and one mask per value, true for
// the rows equal to it. A value that equals nothing, not even itself (NaN), selects no row.
struct Grouping {
  py::object levels;  // numpy array of the distinct values
  py::object masks;   // bool array, one row per level
};

Grouping group_rows(py::object values) {
  py::object np = import("numpy");
  py::tuple uniq = np.attr("unique")(values, "return_inverse"_a = true);
  py::object levels = uniq[0];
  using codes_t = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
  codes_t codes = codes_t::ensure(np.attr("ravel")(uniq[1]));
  if (!codes) throw py::error_already_set();
  const auto n = static_cast<std::size_t>(codes.size());
  const auto groups = static_cast<std::size_t>(py::len(levels));
  py::array_t<std::uint8_t> flags({static_cast<py::ssize_t>(groups), static_cast<py::ssize_t>(n)});
  std::uint8_t* out = flags.mutable_data();
  std::fill(out, out + groups * n, std::uint8_t{0});
  {
    py::gil_scoped_release nogil;
    core::fill_group_masks(codes.data(), n, groups, out);
  }
  py::object masks = flags.attr("view")(np.attr("bool_"));
  py::object unequal = np.attr("not_equal")(levels, levels);
  if (truthy(np.attr("any")(unequal))) masks.attr("__setitem__")(unequal, false);
  return {levels, masks};
}

// ---- merging into the store -----------------------------------------------------------------

// Merges one run's segments into the store. The visible dictionary keeps its labels in their
// order (taking this run's mask for a label the run made again), the run's new labels follow;
// the result is a new mapping in the store's own map. The visible label list is extended in
// place (a parent store's list grows too) and also kept in the store's own map. Empty run
// results change nothing.
//
// Visible segments whose masks do not have one entry per training row of the store's dataset
// describe other rows (a parent store's, kept from a run on another dataset): they are left
// out of the merge, with one warning, and the label list kept in the store's own map is then a
// new list without them, so that the parent's list stays as it was.
void merge_into_store(py::object store, py::dict run_segments, py::list run_labels,
                      py::handle log) {
  py::set stale;
  if (py::len(run_segments) > 0) {
    if (py::hasattr(store, "segment_labels")) {
      const Py_ssize_t rows = py::len(store.attr("dataset").attr("x_train"));
      py::dict merged;
      Py_ssize_t stale_length = -1;
      for (py::handle item : store.attr("segment_labels").attr("items")()) {
        py::object label = item[py::int_(0)], mask = item[py::int_(1)];
        const Py_ssize_t length = PyObject_Length(mask.ptr());
        if (length < 0) {
          PyErr_Clear();  // a mask without a length is left to the steps that read it
        } else if (length != rows) {
          stale.add(label);
          stale_length = length;
          continue;
        }
        merged[label] = mask;
      }
      if (py::len(stale) > 0) {
        const bool one = py::len(stale) == 1;
        log.attr("warning")(std::to_string(py::len(stale)) +
                            (one ? " segment label in the store describes"
                                 : " segment labels in the store describe") +
                            " other rows (masks of " + std::to_string(stale_length) +
                            " rows, the dataset has " + std::to_string(rows) +
                            " training rows): " + (one ? "it is" : "they are") +
                            " not carried into this run");
      }
      merged.attr("update")(run_segments);
      store.attr("segment_labels") = merged;
    } else {
      store.attr("segment_labels") = run_segments;
    }
  }
  if (py::len(run_labels) > 0) {
    if (py::hasattr(store, "all_segment_labels")) {
      py::object labels = store.attr("all_segment_labels");
      if (py::len(stale) > 0) {
        py::list kept;
        for (py::handle label : labels) {
          if (!stale.contains(label)) kept.append(label);
        }
        labels = kept;
      }
      labels.attr("extend")(run_labels);
      store.attr("all_segment_labels") = labels;
    } else {
      store.attr("all_segment_labels") = run_labels;
    }
  }
}

// ---- clusters and feature levels --------------------------------------------------------------

py::object generate_cluster_labels(py::object data, py::object seed, py::kwargs kwargs) {
  py::object nr_groups = kwargs.contains("nr_groups") ? kwargs["nr_groups"] : py::object(py::none());
  if (nr_groups.is_none()) nr_groups = py::int_(10);
  py::object kmeans = import("sklearn.cluster")
                          .attr("KMeans")("n_clusters"_a = nr_groups, "n_init"_a = 10,
                                         "random_state"_a = seed);
  kmeans.attr("fit")(column_numbers::number_table(data));  // numbers held as objects too
  return kmeans.attr("labels_");
}

bool member(py::handle group_def, const char* name) {
  const int r = PySequence_Contains(group_def.ptr(), py::str(name).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The cluster label of every training row: the caller's labels, or k-means on x_train.
py::object cluster_labels_of(py::object self, py::object pipeline, py::object dataset,
                             py::object store, py::handle mod) {
  py::object given = self.attr("cluster_labels");
  if (!given.is_none()) {
    py::object labels = import("numpy").attr("asarray")(given);
    const auto rows = py::len(dataset.attr("x_train"));
    const auto count = py::len(labels);
    if (count != rows) {
      raise(PyExc_ValueError, "cluster_labels must hold one label per training row: got " +
                                  std::to_string(count) + " labels for " + std::to_string(rows) +
                                  " rows");
    }
    store.attr("segmentation_function") = "user_provided";
    return labels;
  }
  py::object nr_groups = self.attr("nr_groups");
  const bool given_count = !nr_groups.is_none();
  const bool positive = given_count && truthy(nr_groups);
  if (given_count && PyNumber_Check(nr_groups.ptr()) && nr_groups < py::int_(0)) {
    raise(PyExc_ValueError, "nr_groups must be a positive number of clusters, got " + kelo::repr(nr_groups));
  }
  py::object labels;
  if (!given_count) {
    labels = mod.attr("generate_cluster_labels")(dataset.attr("x_train"),
                                                 "seed"_a = pipeline.attr("random_seed"));
  } else if (positive) {
    labels = mod.attr("generate_cluster_labels")(
        dataset.attr("x_train"), "seed"_a = pipeline.attr("random_seed"), "nr_groups"_a = nr_groups);
  }
  store.attr("segmentation_function") = "kmeans";
  if (!labels) {
    raise(PyExc_ValueError, "nr_groups must be a positive number of clusters, got " + kelo::repr(nr_groups));
  }
  return labels;
}

void label_groups(py::object self, py::object log, py::object pipeline, py::handle mod) {
  py::object group_def = self.attr("group_def");
  const bool unsupervised = member(group_def, "unsupervised");
  if (unsupervised) pipeline.attr("add_tag")(kUnsupervisedTag);
  const bool levels = member(group_def, "feature_level");
  if (levels) pipeline.attr("add_tag")(kFeatureLevelTag);

  py::object store = pipeline.attr("store");
  py::dict segments;
  py::list cluster_labels, level_labels;
  if (unsupervised) {
    py::object dataset = store.attr("dataset");
    Grouping g = group_rows(cluster_labels_of(self, pipeline, dataset, store, mod));
    Py_ssize_t j = 0;
    for (py::handle value : g.levels) {
      cluster_labels.append(value);
      segments[value] = g.masks[py::int_(j++)];
    }
  }
  if (levels) {
    py::object np = import("numpy");
    py::object dataset = store.attr("dataset");
    py::object col = dataset.attr("col");
    py::object features = col[py::str("features_col")];
    py::object x_train = dataset.attr("x_train");
    py::object to_int = builtins_attr("int");
    for (py::handle name : col[py::str("cat_col")]) {
      py::object where = np.attr("where")(np.attr("equal")(features, name));
      py::object j = where[py::int_(0)][py::int_(0)];
      py::object column = x_train[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
      Grouping g = group_rows(column);
      Py_ssize_t k = 0;
      for (py::handle level : g.levels) {
        py::str label(str(to_int(level)) + "__" + str(name));
        level_labels.append(label);
        if (segments.contains(label)) {
          log.attr("warning")("Segment label \"" + std::string(label) +
                              "\" names more than one level: its segment holds the rows of the "
                              "level " + kelo::repr(level) + " only");
        }
        segments[label] = g.masks[py::int_(k++)];
      }
    }
  }
  py::list run_labels = cluster_labels;
  run_labels.attr("extend")(level_labels);
  merge_into_store(store, segments, run_labels, log);
}

void define_group_label_step(py::module_ m, py::handle Step, py::handle ABCMeta) {
  py::handle mod = m;
  py::dict ns;
  ns["__doc__"] = "Step for generating cluster labels";
  ns["__init__"] = method(
      m, "__init__",
      [](py::object self, py::object nr_groups, py::object cluster_labels, py::object group_def) {
        self.attr("nr_groups") = nr_groups;
        self.attr("cluster_labels") = cluster_labels;
        self.attr("group_def") = group_def;
      },
      py::arg("nr_groups") = py::none(), py::arg("cluster_labels") = py::none(),
      py::arg("group_def") = py::none(),
      ":param nr_groups: number of k-means clusters; 10 when not given\n"
      ":param cluster_labels: the caller's cluster label of every training row, used instead "
      "of k-means\n"
      ":param group_def: the kinds of segment: \"unsupervised\" (clusters) and/or "
      "\"feature_level\" (one segment per level of each categorical column)");
  ns["execute"] = method(
      m, "execute",
      [mod](py::object self, py::object log, py::object pipeline, py::kwargs) {
        label_groups(self, log, pipeline, mod);
      },
      py::arg("log"), py::arg("pipeline"),
      "Split the training rows into cluster and level segments and merge them into the "
      "store's segment_labels and all_segment_labels.");
  make_class(m, "GetGroupLabelStep", py::make_tuple(Step), ns, ABCMeta);

  def_function(m, "generate_cluster_labels", &generate_cluster_labels, py::arg("data"),
               py::arg("seed") = 2,
               "The k-means cluster number of every row of data (nr_groups clusters, 10 by "
               "default), seeded with seed.");
}

// ---- tree segments ----------------------------------------------------------------------------

void label_tree_segments(py::object self, py::object log, py::object pipeline, py::handle mod) {
  py::object store = pipeline.attr("store");
  py::object dataset = store.attr("dataset");
  py::object protected_name = store.attr("bias_params").attr("protected");

  // One table for every tree of the run: the trees share its sorted rows.
  py::object table = import("pandas").attr("DataFrame")(
      "data"_a = dataset.attr("get_dataset_x_train")(),
      "columns"_a = dataset.attr("get_dataset_column_names")());
  table.attr("__setitem__")(protected_name, dataset.attr("get_dataset_protected_train")());
  pipeline.attr("add_tag")(kTreeTag);

  py::object continuous = dataset.attr("get_dataset_cont_col")();
  py::object categorical = dataset.attr("get_dataset_cat_col")();
  py::dict segments;

  auto config = [&](const char* threshold, bool groups) {
    py::dict c;
    c["categorical"] = categorical;
    c["continuous"] = continuous;
    c["threshold"] = self.attr(threshold);
    c["encoders"] = store.attr("encoder");
    if (groups) {
      py::object bias = store.attr("bias_params");
      c["protected"] = bias.attr("protected");
      c["privileged"] = bias.attr("privileged");
      c["unprivileged"] = bias.attr("unprivileged");
      c["positive_class"] = bias.attr("positive_outcome_label");
      c["negative_class"] = bias.attr("negative_outcome_label");
    }
    return c;
  };
  py::dict proxy_config = config("proxy_threshold", false);
  py::dict correlation_config = config("correlation_threshold", true);

  py::object protected_values = dataset.attr("get_dataset_protected_train")();
  py::object targets = dataset.attr("get_dataset_y_train")();
  py::object max_depth = self.attr("max_tree_depth");
  py::object min_samples = self.attr("group_threshold");
  for (py::handle column : table.attr("columns")) {
    if (py::reinterpret_borrow<py::object>(column).equal(protected_name)) continue;
    proxy_config["score_feature"] = column;
    correlation_config["score_feature"] = column;
    const std::string name = str(column);
    log.attr("info")("Checking proxy for feature " + name);
    py::object proxy = mod.attr("ProxyIssueDecisionTree")(
        "x"_a = table, "y"_a = protected_values, "max_depth"_a = max_depth,
        "min_samples"_a = min_samples, **proxy_config);
    log.attr("info")("Checking correlation for feature " + name);
    py::object correlation = mod.attr("CorrelationIssueDecisionTree")(
        "x"_a = table, "y"_a = targets, "max_depth"_a = max_depth, "min_samples"_a = min_samples,
        **correlation_config);
    segments.attr("update")(proxy.attr("get_segments")());
    segments.attr("update")(correlation.attr("get_segments")());
  }

  py::dict skew_config = config("skew_threshold", true);
  targets = dataset.attr("get_dataset_y_train")();
  log.attr("info")("Checking Skew");
  py::object skew = mod.attr("SkewIssueDecisionTree")("x"_a = table, "y"_a = targets,
                                                       "min_samples"_a = min_samples, **skew_config);
  segments.attr("update")(skew.attr("get_segments")());

  store.attr("segmentation_function") = "tree_segmentation";
  py::object np = import("numpy");
  if (py::len(segments) == 0) {
    segments["All"] = np.attr("full")(py::len(dataset.attr("get_dataset_y_train")()), true);
  }
  // The run's labels, distinct and sorted (not in the mapping's order).
  py::list run_labels;
  for (py::handle label : np.attr("unique")(np.attr("asarray")(builtins_attr("list")(segments)))) {
    run_labels.append(label);
  }
  merge_into_store(store, segments, run_labels, log);
}

void define_tree_label_step(py::module_ m, py::handle Step, py::handle ABCMeta) {
  py::handle mod = m;
  py::dict ns;
  ns["__doc__"] = py::none();
  ns["__init__"] = method(
      m, "__init__",
      [](py::object self, py::object proxy_threshold, py::object skew_threshold,
         py::object correlation_threshold, py::object group_threshold,
         py::object max_tree_depth) {
        self.attr("proxy_threshold") = proxy_threshold;
        self.attr("skew_threshold") = skew_threshold;
        self.attr("correlation_threshold") = correlation_threshold;
        self.attr("group_threshold") = group_threshold;
        self.attr("max_tree_depth") = max_tree_depth;
      },
      py::arg("proxy_threshold") = 0.5, py::arg("skew_threshold") = 0.2,
      py::arg("correlation_threshold") = 0.2, py::arg("group_threshold") = 1000,
      py::arg("max_tree_depth") = 5,
      ":param proxy_threshold: threshold of every proxy tree\n"
      ":param skew_threshold: threshold of the skew tree\n"
      ":param correlation_threshold: threshold of every correlation tree\n"
      ":param group_threshold: the fewest training rows of a reported segment\n"
      ":param max_tree_depth: depth limit of the proxy and correlation trees");
  ns["execute"] = method(
      m, "execute",
      [mod](py::object self, py::object log, py::object pipeline) {
        label_tree_segments(self, log, pipeline, mod);
      },
      py::arg("log"), py::arg("pipeline"),
      "Grow a proxy and a correlation tree per feature and one skew tree, and merge the "
      "segments they report into the store's segment_labels and all_segment_labels.");
  make_class(m, "GetTreeSegmentLabelStep", py::make_tuple(Step), ns, ABCMeta);
}

void init_segment_label_steps(py::module_&) {
  py::options options;
  options.disable_function_signatures();
  py::module_ m = module("pipelines.steps");
  bind_names_from(m, "decisiontree",
                  {"SkewIssueDecisionTree", "ProxyIssueDecisionTree",
                   "CorrelationIssueDecisionTree"});
  py::object Step = module("pipeline").attr("Step");
  py::object ABCMeta = import("abc").attr("ABCMeta");
  define_group_label_step(m, Step, ABCMeta);
  define_tree_label_step(m, Step, ABCMeta);
}

}  // namespace
KELO_MODULE_INIT(order::kSteps, init_segment_label_steps);
}  // namespace kelo
