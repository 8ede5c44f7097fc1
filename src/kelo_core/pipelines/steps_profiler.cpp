// kelo_core.pipelines.steps: ProfilerStep, the profile of every segment's features against the
// whole training set: a descriptive statistic of each feature over the segment and over all
// rows, turned into an index on which 100 means equal, ranked by its distance from 100 within
// the segment. With the default statistic, numpy.mean, every segment is swept once in the core
// (numpy's own summation order, so the truncated index is numpy's); any other statistic is
// called through Python with the segment's column.
#include <cmath>
#include <optional>
#include <vector>

#include "kelo/float_ops.hpp"
#include "kelo_core/bind/common.hpp"
#include "kelo_core/pipelines/issue_stats.hpp"

namespace kelo {
namespace {

constexpr const char* kDoc = R"( Profile every segment's features against the whole training set

For each segment of the store's segment dictionary and each feature, the descriptive metric
of the feature over the segment (s) and over all training rows (a) give the index
int(100 * (1 + (s - a) / a)) (0.1 in place of a zero a): 100 means the segment equals the
whole. Indices more than index_threshold away from 100 are above or below average; the
features of a segment are ranked by their distance from 100. The segment's bias-metric
difference is attached and flagged above limited_features_threshold. Segments with fewer
than group_threshold rows are left out of the tables.

:param descriptive_metric: callable of one column returning a number (numpy.mean)
:param index_threshold: half-width of the interval around 100 that counts as average (20)
:param limited_features_threshold: the bias-metric difference above which a segment is
    flagged "limited_features_issue" (0.2)
:param group_threshold: the number of rows a segment needs to be published (1000)
)";

// True for bool, signed, unsigned and float dtypes; object and string columns are not numeric.
bool numeric_kind(const py::array& x) {
  const char kind = x.dtype().kind();
  return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

// Python's int(): truncates toward zero, so 74.9 becomes 74 and -0.5 becomes 0.
py::object to_int(py::handle p) {
  PyObject* r = PyNumber_Long(p.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The index of a segment statistic against the whole: int(100 * (1 + (s - a) / a)), 0.1 in
// place of a zero divisor, in Python's arithmetic of the metric's results.
py::object index_of(py::object s, py::object a) {
  // For example s=3, a=4: d=-1, q=-0.25, t=0.75, index 75; with a=0 and s=0.5 the divisor is 0.1,
  // q=5 and the index is 600.
  py::object d = s - a;
  // A Python == test, so a zero of any numeric type returned by the metric selects 0.1.
  py::object divisor = a.equal(py::int_(0)) ? py::object(py::float_(0.1)) : a;
  py::object q = d / divisor;
  py::object t = py::int_(1) + q;
  return to_int(py::int_(100) * t);
}

// Raises the pending Python error when the comparison itself fails instead of treating it as
// false.
bool rich(py::handle a, int op, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Builds one record per segment and feature, then assembles the pandas tables and writes them to
// the store together with any entropy failures.
void run_profiler(py::object self, py::object pipeline) {
  py::object store = pipeline.attr("store");
  issues::register_thresholds(store, "ProfilerStep", self,
                              {"descriptive_metric", "index_threshold",
                               "limited_features_threshold", "group_threshold"});
  py::object np = import("numpy"), pd = import("pandas");
  py::list entropy_failed, relative_failed, records;
  py::object index_threshold = self.attr("index_threshold");
  // With the default 20, an index above 120 is above average, below 80 is below average, and 80 to
  // 120 inclusive is within the interval.
  py::object above_threshold = py::int_(100) + index_threshold;
  py::object below_threshold = py::int_(100) - index_threshold;

  py::object segment_labels = store.attr("segment_labels");
  std::optional<issues::Training> train;
  bool native = false, entropies = false;
  std::vector<double> whole_means, means;
  py::object metric, entropy;
  // Kept across features and segments: a failed entropy leaves the previous success in place.
  py::object last_entropy;  // the last segment entropy computed in this run
  for (py::handle label : segment_labels) {
    py::object mask = segment_labels[label];
    if (!train) {
      train.emplace(store.attr("dataset"));
      metric = self.attr("descriptive_metric");
      // The native path needs both the numpy.mean object itself and a numeric table; a non-numeric
      // table also turns on the entropy checks.
      native = metric.is(np.attr("mean")) && train->numeric();
      // SciPy's entropy of numbers never raises; only other columns are tried.
      entropies = !numeric_kind(train->x());
      entropy = import("scipy.stats").attr("entropy");
      if (native) {
        whole_means.resize(train->names().size());
        const core::Table t = train->table();
        for (std::size_t i = 0; i < whole_means.size(); ++i) {
          // Whole-set means are computed once, reading column i at a stride of cols through the
          // row-major table.
          whole_means[i] = core::numpy_mean(t.data + i, t.rows, t.cols);
        }
      }
    }
    const issues::positions rows = issues::selected_rows(mask, train->rows());
    const auto m = static_cast<std::size_t>(rows.size());
    py::int_ volume(m);
    const std::size_t n = train->names().size();
    py::object segment;
    // The Python segment is built only when the metric or an entropy needs it.
    if (!native || entropies) segment = train->segment(rows);
    if (native) {
      means.resize(n);
      // The GIL is released only for the duration of the if block and is taken back before any
      // Python object is built.
      py::gil_scoped_release nogil;
      train->sweeper().means(train->table(), rows.data(), m, means.data(), means.size());
    }
    for (std::size_t i = 0; i < n; ++i) {
      py::object name = train->names()[i];
      if (entropies) {
        py::object seg_col = train->segment_column(segment, i);
        py::object seg_entropy;
        try {
          // A raise adds the (segment, feature) pair to entropy_failed and leaves last_entropy
          // unchanged.
          seg_entropy = entropy(seg_col);
          last_entropy = seg_entropy;
        } catch (py::error_already_set&) {
          entropy_failed.append(py::make_tuple(label, name));
        }
        // Until some entropy has succeeded in this run, every pair counts as a relative failure.
        if (!last_entropy) {
          relative_failed.append(py::make_tuple(label, name));
        } else {
          try {
            // A raise from the whole-column entropy or from the division adds the pair to
            // relative_failed.
            last_entropy / entropy(train->column(i));
          } catch (py::error_already_set&) {
            relative_failed.append(py::make_tuple(label, name));
          }
        }
      }
      py::object s, a, index;
      if (native) {
        const double sv = means[i], av = whole_means[i];
        s = py::float_(sv);
        a = py::float_(av);
        // The same formula in doubles: sv=3 and av=4 give q=-0.25 and index 75.
        const double q = (sv - av) / (av == 0 ? 0.1 : av);
        index = to_int(py::float_(100 * (1 + q)));
      } else {
        s = metric(train->segment_column(segment, i));
        a = metric(train->column(i));
        index = index_of(s, a);
      }
      const char* comparison = rich(index, Py_GT, above_threshold)   ? "above_average"
                               : rich(index, Py_LT, below_threshold) ? "below_average"
                                                                     : "within_avg_interval";
      // The distance from 100, e.g. 75 gives 25.
      py::object ranking = py::reinterpret_steal<py::object>(
          PyNumber_Absolute((index - py::int_(100)).ptr()));
      if (!ranking) throw py::error_already_set();
      // The tuple order matches the column names given to the DataFrame below.
      records.append(py::make_tuple(label, name, a, s, index, ranking, comparison, volume));
    }
  }

  py::object profile = pd.attr("DataFrame")(
      records, "columns"_a = issues::names({"segment", "feature_name", "feature_all_statistic",
                                    "feature_segment_statistic", "feature_segment_index",
                                    "feature_index_ranking", "comparison_with_average",
                                    "group_volume"}));
  // Descending, so the largest distance from 100 in a segment gets rank 1; pandas averages the
  // ranks of ties.
  profile[py::str("rank_index")] = profile.attr("groupby")(issues::names({"segment"}))[py::str(
      "feature_index_ranking")].attr("rank")("ascending"_a = false);
  // Segment keys become rows, and the renamed column 0 is the first position of each segment's
  // values when those values are sequences.
  py::object bias = pd.attr("DataFrame").attr("from_dict")(store.attr("segment_bias_metrics"),
                                                           "orient"_a = "index");
  bias[py::str("segment")] = bias.attr("index");
  py::dict to_metric;
  to_metric[py::int_(0)] = "equal_opp_diff";
  // The outer merge keeps bias-only segments with NaN feature columns; their NaN group_volume
  // fails the volume filter later.
  py::object table = profile
                         .attr("merge")(bias, "how"_a = "outer", "left_on"_a = issues::names({"segment"}),
                                        "right_on"_a = issues::names({"segment"}))
                         .attr("rename")("columns"_a = to_metric);
  // A NaN difference is not greater than the threshold and gives "no_issue".
  table[py::str("limited_features_issue")] = np.attr("where")(
      table[py::str("equal_opp_diff")].attr("__gt__")(self.attr("limited_features_threshold")),
      "limited_features_issue", "no_issue");
  table = table.attr("sort_values")(issues::names({"segment", "rank_index"}), "ascending"_a = false);
  // At least group_threshold rows: a segment of exactly 1000 rows is kept under the default,
  // unlike the strict test of the leakage steps.
  py::object clean = table.attr("loc")[table[py::str("group_volume")].attr("__ge__")(
      self.attr("group_threshold"))];
  py::object json = clean.attr("to_json")("orient"_a = "split");
  // Re-sorted ascending so that head(5) keeps each segment's five features farthest from 100.
  py::object top = clean.attr("sort_values")(issues::names({"segment", "rank_index"}), "ascending"_a = true)
                       .attr("groupby")("segment")
                       .attr("head")(5);
  py::object json_top = top.attr("to_json")("orient"_a = "records");
  py::object visible = top[issues::names({"segment", "feature_name", "feature_segment_statistic",
                                  "feature_segment_index", "comparison_with_average",
                                  "group_volume"})];

  store.attr("profiler_dataframe_clean") = clean;
  store.attr("profiler_dataframe_top5") = visible;
  store.attr("profiler_json") = json;
  store.attr("profiler_json_top5") = json_top;
  // Written only when non-empty; a numeric table never attempts entropies, so neither attribute is
  // set for it.
  if (!entropy_failed.empty()) store.attr("entropy_segment_failed") = entropy_failed;
  if (!relative_failed.empty()) store.attr("relative_entropy_segment_failed") = relative_failed;
}

void init_profiler_step(py::module_&) {
  // Defaults: numpy.mean, 20, 0.2 and 1000.
  issues::define_step("ProfilerStep", kDoc,
                      {{"descriptive_metric", "descriptive_metric", import("numpy").attr("mean")},
                       {"index_threshold", "index_threshold", py::int_(20)},
                       {"limited_features_threshold", "limited_features_threshold",
                        py::float_(0.2)},
                       {"group_threshold", "group_threshold", py::int_(1000)}},
                      [](py::object self, py::object, py::object pipeline) {
                        // The log argument is not used.
                        run_profiler(self, pipeline);
                      });
}

}  // namespace
// After the module's own init, which binds Step into it.
KELO_MODULE_INIT(order::kSteps + 1, init_profiler_step);
}  // namespace kelo
