// kelo_core.pipelines.eda_pipeline: the exploratory pipeline, its segment step and the
// Hellinger distance with its permutation test.
//
// The permutation test does not shuffle a mask a thousand times: a random subset's class
// counts follow the multivariate hypergeometric distribution, so each null draw is a set of
// counts drawn directly, from a stream seeded by one draw of numpy's process-wide generator.
// A seed of numpy's generator therefore still fixes every p-value, although the stream differs
// from a literal shuffle loop.
#include <pybind11/numpy.h>

#include <cmath>

#include "kelo/eda_stats.hpp"
#include "kelo_core/bind/common.hpp"
#include "kelo_core/pipelines/shared.hpp"
#include "kelo_core/eda_support.hpp"

namespace kelo {
namespace {

// Exposed on the module as _SQRT2; the value is the square root of 2 to double precision.
constexpr double kSqrt2 = 1.4142135623730951;

// Fetched through import() on each use rather than held in a static object.
py::module_ np() { return import("numpy"); }

// class_codes puts both samples on one shared set of class codes, the first n_first codes from
// dist1, so the two count vectors line up class by class; for dist1 [a, a, b] and dist2 [b], with
// a coded before b, c1 is [2, 1] with n1 = 3 and c2 is [0, 1] with n2 = 1.
double hellinger_of(py::handle dist1, py::handle dist2) {
  const eda::ClassCodes c = eda::class_codes(dist1, dist2);
  const auto c1 = eda::count_classes(c, 0, c.n_first);
  const auto c2 = eda::count_classes(c, c.n_first, c.codes.size());
  const std::int64_t n1 = static_cast<std::int64_t>(c.n_first);
  const std::int64_t n2 = static_cast<std::int64_t>(c.codes.size() - c.n_first);
  // Exactly one empty sample raises the ZeroDivisionError that a Python division by zero would;
  // two empty samples go on to hellinger_counts.
  if ((n1 == 0) != (n2 == 0)) raise(PyExc_ZeroDivisionError, "division by zero");
  return core::eda::hellinger_counts(c1.data(), n1, c2.data(), n2, c1.size());
}

// The null distances: subsets of the shorter sample's size drawn from the longer one.
py::object subset_distances(py::object parent_dist, py::object dist2, py::object statistic,
                            py::ssize_t num_samples, py::handle module) {
  // Checked before any array is allocated; zero samples give an empty array.
  if (num_samples < 0) raise(PyExc_ValueError, "num_samples must not be negative");
  // The longer sample is the parent; with equal lengths dist2 becomes the parent and parent_dist
  // the child, so lengths 5 and 5 give first_is_parent false.
  const bool first_is_parent = py::len(parent_dist) > py::len(dist2);
  py::object parent = first_is_parent ? parent_dist : dist2;
  py::object child = first_is_parent ? dist2 : parent_dist;
  const py::ssize_t lp = py::len(parent), lc = py::len(child);
  // An identity test: only the module's own calculate_hellinger_distance object takes the counting
  // path, and a wrapper around it falls through to the shuffle loop. On this path the parent's
  // class counts and the child's size lc are all the null draws need, with the seed from
  // eda::draw_seed.
  if (statistic.is(module.attr("calculate_hellinger_distance"))) {
    const eda::ClassCodes c = eda::class_codes(parent);
    const auto counts = eda::count_classes(c, 0, c.codes.size());
    const auto null = core::eda::hellinger_null(counts.data(), counts.size(), lc,
                                                static_cast<std::size_t>(num_samples),
                                                eda::draw_seed());
    // The null distances are copied into a new float64 array of length num_samples.
    py::array_t<double> out(num_samples);
    std::copy(null.begin(), null.end(), out.mutable_data());
    return std::move(out);
  }
  // Any other statistic sees the subsets themselves, drawn by shuffling a selection mask.
  py::object mask = np().attr("zeros")(lp, "dtype"_a = "bool");
  // Setting the first lc entries of the all-false mask means each shuffle below leaves exactly lc
  // rows selected, a random subset of the child's size; lp = 10 and lc = 3 select 3 of the 10 rows
  // on each pass.
  mask[builtins_attr("slice")(py::none(), lc)] = true;
  py::object shuffle = np().attr("random").attr("shuffle");
  py::array_t<double> out(num_samples);
  for (py::ssize_t i = 0; i < num_samples; ++i) {
    // The mask is shuffled in place by numpy's global generator, so numpy.random.seed fixes these
    // subsets too; the statistic is called as statistic(parent, subset) and its result must
    // convert to a float.
    shuffle(mask);
    out.mutable_data()[i] = statistic(parent, parent[mask]).cast<double>();
  }
  return std::move(out);
}

// Both count vectors come from one shared coding, as in hellinger_of, before eda::hellinger_pair
// builds the distance and p-value pair.
py::tuple hellinger_test(py::object dist1, py::object dist2) {
  const eda::ClassCodes c = eda::class_codes(dist1, dist2);
  return eda::hellinger_pair(eda::count_classes(c, 0, c.n_first),
                             eda::count_classes(c, c.n_first, c.codes.size()));
}

// ---- the segment step ---------------------------------------------------------------------

void step_init(py::object self, py::object sensitive_features, py::object distance_metric,
               py::object significance_threshold, py::object min_samples,
               py::object simplify_segments) {
  // Stored as given; execute may replace an empty sensitive_features with all the dataset's
  // feature names.
  self.attr("sensitive_features") = sensitive_features;
  // The default, SciPy's two-sample test, is read when first needed: importing the package
  // does not import scipy.stats.
  self.attr("distance_metric") = distance_metric.is_none()
                                     ? py::object(import("kelo_core.pipelines.eda_pipeline")
                                                      .attr("ks_2samp"))
                                     : distance_metric;
  self.attr("significance_threshold") = significance_threshold;
  self.attr("min_samples") = min_samples;
  self.attr("simplify_segments") = simplify_segments;
}

// Runs the segment analysis on the dataset in the pipeline's store and leaves its summary there as
// eda_summary.
void step_execute(py::object self, py::object log, py::object pipeline, py::handle module) {
  py::object dataset = pipeline.attr("store").attr("dataset");
  // An empty or missing list falls back to every feature name of the dataset, and the fallback is
  // written back to the step, so a later run of the same step reuses it.
  if (!truthy(self.attr("sensitive_features"))) {
    self.attr("sensitive_features") = dataset.attr("feature_names");
  }
  py::object features = self.attr("sensitive_features");
  py::module_ pd = import("pandas");
  // The frame starts with the chosen columns and no rows; each column is then filled from the
  // dataset in the order of sensitive_features.
  py::object table = pd.attr("DataFrame")("columns"_a = features);
  for (py::handle name : features) {
    table[name] = dataset.attr("get_feature_column")(name);
  }
  // Runs after every column is filled; with errors="ignore" pandas returns a column it cannot
  // convert unchanged, so text columns stay as they are.
  for (py::handle name : features) {
    table[name] = pd.attr("to_numeric")(table[name], "errors"_a = "ignore");
  }
  py::object y = dataset.attr("get_target_column")();
  // The sets only serve membership tests; both lists keep the order of sensitive_features, and a
  // feature the dataset lists in neither set stays in the frame but in neither list.
  py::set cat_known(dataset.attr("get_categorical_features")());
  py::set cont_known(dataset.attr("get_continuous_features")());
  py::list categorical, continuous;
  for (py::handle name : features) {
    if (cat_known.contains(name)) categorical.append(name);
    if (cont_known.contains(name)) continuous.append(name);
  }
  log.attr("info")("Running target distribution segment analysis.");
  // The tree gets the frame, the target, both feature lists and the step's threshold, metric and
  // min_samples.
  py::object tree = module.attr("KeloEDADecisionTree")(
      "x"_a = table, "y"_a = y, "categorical"_a = categorical, "continuous"_a = continuous,
      "threshold"_a = self.attr("significance_threshold"),
      "distance_metric"_a = self.attr("distance_metric"),
      "min_samples"_a = self.attr("min_samples"));
  log.attr("info")("Getting segments with differing target distributions.");
  // get_EDA_summary later returns a copy of this value.
  pipeline.attr("store").attr("eda_summary") =
      tree.attr("get_demographic_summary")(self.attr("simplify_segments"));
}

// ---- the pipeline ---------------------------------------------------------------------------

void pipeline_init(py::object self, py::object dataset, py::object store,
                   py::object sensitive_features, py::object distance_metric,
                   py::object significance_threshold, py::object min_samples,
                   py::object simplify_segments, py::object random_seed, py::kwargs kwargs,
                   py::handle cls, py::handle module) {
  // Python truth is used, so any falsy dataset is refused, as None is.
  if (!truthy(dataset)) raise(PyExc_ValueError, "A BiasEDAPipeline object needs a Dataset.");
  py::object chosen = store.is_none() ? py::object(module.attr("Store")()) : store;
  chosen.attr("dataset") = dataset;
  // Seeds numpy's process-wide generator, 13 by default, when the pipeline is built; the shuffle
  // path and the seed drawn for the counting path both come from it, so the same seed gives the
  // same p-values, and other numpy users in the process see the reseed too.
  np().attr("random").attr("seed")(random_seed);
  // A copy is kept, so nothing done to the pipeline's list touches the caller's list or the
  // dataset's feature_names.
  self.attr("sensitive_features") = truthy(sensitive_features)
                                        ? sensitive_features.attr("copy")()
                                        : py::object(dataset.attr("feature_names").attr("copy")());
  // An explicit metric wins; otherwise a categorical target uses the module's hellinger_distance
  // and any other target uses ks_2samp, read through the module's lazy attribute.
  if (!distance_metric.is_none()) {
    self.attr("distance_metric") = distance_metric;
  } else if (truthy(dataset.attr("target_categorical"))) {
    self.attr("distance_metric") = module.attr("hellinger_distance");
  } else {
    self.attr("distance_metric") = module.attr("ks_2samp");
  }
  self.attr("significance_threshold") = significance_threshold;
  self.attr("min_samples") = min_samples;
  self.attr("simplify_segments") = simplify_segments;
  // No steps are passed; init_steps builds them from the attributes set above.
  super(cls, self).attr("__init__")("store"_a = chosen, **kwargs);
  self.attr("add_tag")("Bias EDA pipeline");
}

void init_eda_pipeline(py::module_&) {
  py::module_ m = module("pipelines.eda_pipeline");
  py::handle mod = m;
  bind_names_from(m, "pipeline", {"Pipeline", "Step"});
  bind_names_from(m, "store", {"Store"});
  bind_names_from(m, "simple_dataset", {"SimpleDataset"});
  bind_names_from(m, "eda_decisiontree", {"KeloEDADecisionTree"});
  lazy_attr(m, "ks_2samp", "scipy.stats");
  m.attr("np") = np();
  m.attr("pd") = import("pandas");
  m.attr("_SQRT2") = kSqrt2;

  // The typing objects built here serve only as annotations on the functions and methods below;
  // metric_type reads as Callable[[List[float], List[float]], Tuple[float, float]].
  py::module_ typing = import("typing");
  py::object floats = typing.attr("List")[builtins_attr("float")];
  py::object texts = typing.attr("List")[builtins_attr("str")];
  py::object samples = typing.attr("Collection")[typing.attr("Any")];
  py::object two_floats =
      typing.attr("Tuple")[py::make_tuple(builtins_attr("float"), builtins_attr("float"))];
  py::list metric_args;
  metric_args.append(floats);
  metric_args.append(floats);
  py::object metric_type = typing.attr("Callable")[py::make_tuple(metric_args, two_floats)];

  def_function(m, "calculate_hellinger_distance", &hellinger_of, py::arg("dist1"),
               py::arg("dist2"), annotate{"dist1", samples}, annotate{"dist2", samples},
               returns{builtins_attr("float")});
  // num_samples defaults to 1000, the same count the hellinger_distance docstring names.
  def_function(
      m, "calculate_subset_distance_dist",
      [mod](py::object parent_dist, py::object dist2, py::object statistic,
            py::ssize_t num_samples) {
        return subset_distances(parent_dist, dist2, statistic, num_samples, mod);
      },
      py::arg("parent_dist"), py::arg("dist2"), py::arg("distance_statistic"),
      py::arg("num_samples") = 1000);
  def_function(m, "hellinger_distance", &hellinger_test, py::arg("dist1"), py::arg("dist2"),
               returns{two_floats},
               "Hellinger distance between the class proportions of two samples and its "
               "permutation p-value: the share of 1000 random subsets of the longer sample, of "
               "the shorter one's size, that lie at least as far from the longer sample. The "
               "subsets' class counts are drawn directly (multivariate hypergeometric) from a "
               "stream seeded by one draw of numpy's global generator, so numpy.random.seed "
               "makes the p-values repeatable; the stream differs from shuffling a mask 1000 "
               "times.");

  py::object abc_meta = import("abc").attr("ABCMeta");
  py::dict sns;
  sns["__doc__"] = "Step for finding EDA clusters";
  // Defaults are a 0.05 significance threshold, 1 minimum sample and simplified segments; a None
  // distance_metric becomes ks_2samp here.
  sns["__init__"] = method(m, "__init__", &step_init, py::arg("sensitive_features") = py::none(),
                           py::arg("distance_metric") = py::none(),
                           py::arg("significance_threshold") = 0.05,
                           py::arg("min_samples") = 1, py::arg("simplify_segments") = true,
                           annotate{"sensitive_features", texts},
                           annotate{"distance_metric", metric_type},
                           annotate{"significance_threshold", builtins_attr("float")},
                           annotate{"min_samples", builtins_attr("int")},
                           annotate{"simplify_segments", builtins_attr("bool")});
  sns["execute"] = method(
      m, "execute",
      [mod](py::object self, py::object log, py::object pipeline, py::kwargs) {
        step_execute(self, log, pipeline, mod);
      },
      py::arg("log"), py::arg("pipeline"));
  // GetEDASegmentsStep is built with ABCMeta as its metaclass over the module's Step base.
  py::object step =
      make_class(m, "GetEDASegmentsStep", py::make_tuple(m.attr("Step")), sns, abc_meta);
  py::handle step_cls = step;

  py::object pipeline = pipelines::pipeline_class(
      m, "BiasEDAPipeline", m.attr("Pipeline"), "EDA",
      "The Bias Exploratory Data Analysis (EDA) Pipeline");
  py::handle cls = pipeline;
  def_method(
      pipeline, "__init__",
      [cls, mod](py::object self, py::object dataset, py::object store,
                 py::object sensitive_features, py::object distance_metric,
                 py::object significance_threshold, py::object min_samples,
                 py::object simplify_segments, py::object random_seed, py::kwargs kwargs) {
        pipeline_init(self, dataset, store, sensitive_features, distance_metric,
                      significance_threshold, min_samples, simplify_segments, random_seed,
                      kwargs, cls, mod);
      },
      py::arg("dataset") = py::none(), py::arg("store") = py::none(),
      py::arg("sensitive_features") = py::none(), py::arg("distance_metric") = py::none(),
      py::arg("significance_threshold") = 0.05, py::arg("min_samples") = 1,
      py::arg("simplify_segments") = true, py::arg("random_seed") = 13,
      annotate{"dataset", m.attr("SimpleDataset")}, annotate{"store", m.attr("Store")},
      annotate{"sensitive_features", texts}, annotate{"distance_metric", metric_type},
      annotate{"significance_threshold", builtins_attr("float")},
      annotate{"min_samples", builtins_attr("int")},
      annotate{"simplify_segments", builtins_attr("bool")});
  // Unlike DataPipeline.init_steps, this always replaces the steps with one new GetEDASegmentsStep
  // built from the pipeline's current attributes.
  def_method(pipeline, "init_steps", [step_cls](py::object self) {
    py::list steps;
    steps.append(step_cls("sensitive_features"_a = self.attr("sensitive_features"),
                          "distance_metric"_a = self.attr("distance_metric"),
                          "significance_threshold"_a = self.attr("significance_threshold"),
                          "min_samples"_a = self.attr("min_samples"),
                          "simplify_segments"_a = self.attr("simplify_segments")));
    self.attr("steps") = steps;
  });
  def_method(
      pipeline, "get_EDA_summary",
      [](py::object self) -> py::object {
        // A copy is returned, so edits by the caller leave the stored summary unchanged.
        return self.attr("store").attr("eda_summary").attr("copy")();
      },
      returns{m.attr("pd").attr("DataFrame")});
}

}  // namespace
KELO_MODULE_INIT(order::kPipelines, init_eda_pipeline);
}  // namespace kelo
