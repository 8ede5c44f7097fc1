// kelo_core.pipelines.steps: the leakage steps. For every segment and feature they measure the
// feature's association with the target (TargetLeakageStep) or with the protected attribute
// (DemographicLeakageStep) over the segment's training rows, and keep the rows above a
// threshold as issues. With the default metric, numpy.corrcoef, every segment is swept once in
// the core; any other metric is called through Python with the segment's slices.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "kelo_core/bind/common.hpp"
#include "kelo_core/pipelines/issue_stats.hpp"

namespace kelo {
namespace {

// Appended after each kind's own doc text by define_leakage_step, so both classes document the
// same three parameters.
constexpr const char* kParameters = R"(
:param issue_metric: callable of two arrays whose result's entry [0][1] is their association;
    by default numpy.corrcoef (a constant feature or a segment of fewer than two rows gives
    not-a-number, which is no issue)
:param issue_threshold: the absolute association above which a feature is an issue
:param group_threshold: the number of rows a segment must exceed to count as large enough
)";

// What the two twins differ in.
struct LeakageKind {
  // The Python class name, also the key under which the step's thresholds are registered in the
  // store.
  const char* class_name;
  const char* doc;
  const char* against;  // the dataset array the features are measured against
  // Written in the fourth field of a row whose feature is flagged; unflagged rows get "no_issue".
  const char* issue;
  // Passed to pipeline.add_tag before any segment is read.
  const char* tag;
  // The store attribute that receives every row, flagged or not.
  const char* data_key;
  // The store attribute that receives only the flagged rows; the demographic step reads the target
  // step's list back by this name.
  const char* issues_key;
  bool summarises;  // sets issues_summary to the target issues followed by its own
};

// Measures features against y_train and does not touch issues_summary.
constexpr LeakageKind kTarget{
    "TargetLeakageStep",
    R"( Assess whether features used by the model are highly correlated with the target.

For every segment of the store's segment dictionary and every feature, the association of the
feature with the target over the segment's training rows is recorded as a row (segment,
feature, value, issue, group volume, volume flag). Rows whose absolute value exceeds the issue
threshold are the step's issues, also in small segments.

)",
    "y_train",
    "target_leakage_issue",
    "Identify Data Leakage - Target leakage",
    "target_leakage_data",
    "target_leakage_issues",
    false};

// Measures features against protected_train and reads store.target_leakage_issues, so the target
// step must already have set it on the same store.
constexpr LeakageKind kDemographic{
    "DemographicLeakageStep",
    R"( Assess whether features used by the model are highly correlated with the demographic
feature, the protected attribute.

For every segment of the store's segment dictionary and every feature, the association of the
feature with the protected attribute over the segment's training rows is recorded as a row
(segment, feature, value, issue, group volume, volume flag). Rows whose absolute value exceeds
the issue threshold are the step's issues. The store's issues_summary becomes the target
leakage issues followed by these.

)",
    "protected_train",
    "demograhic_leakage_issue",
    "Identify Data Leakage - Demographic leakage",
    "demographic_leakage_data",
    "demographic_leakage_issues",
    true};

// Registers the thresholds and tag, then for each segment computes one association per feature and
// builds one row per feature. The store attributes are written only after the last segment, so an
// empty segment dictionary leaves both lists empty.
void run_leakage(const LeakageKind& kind, py::object self, py::object pipeline) {
  py::object store = pipeline.attr("store");
  issues::register_thresholds(store, kind.class_name, self,
                              {"group_threshold", "issue_threshold", "issue_metric"});
  pipeline.attr("add_tag")(kind.tag);

  py::object np = import("numpy");
  py::object metric = self.attr("issue_metric");
  // An identity test: only the numpy.corrcoef object itself takes the native sweep, and any
  // wrapper around it goes through Python.
  const bool native_metric = metric.is(np.attr("corrcoef"));
  py::str issue_name(kind.issue), no_issue("no_issue"), low_volume("low_volume_group");

  py::list data, found;
  py::object segment_labels = store.attr("segment_labels");
  // The dataset is read at the first segment (an empty dictionary reads none).
  std::optional<issues::Training> train;
  py::array against;
  std::optional<issues::darray> against_double;
  std::vector<double> against_rows, values;
  // Iterates the keys of the segment dictionary; each key's value is the row mask.
  for (py::handle label : segment_labels) {
    py::object mask = segment_labels[label];
    if (!train) {
      py::object dataset = store.attr("dataset");
      train.emplace(dataset);
      // The compared array is read once and reused for every segment.
      against = issues::per_row(dataset.attr(kind.against), train->rows());
      // The native sweep needs both the default metric and a numeric table; otherwise
      // against_double stays empty and every segment takes the Python branch.
      if (native_metric && train->numeric()) against_double = issues::as_double(against);
    }
    const issues::positions rows = issues::selected_rows(mask, train->rows());
    const auto m = static_cast<std::size_t>(rows.size());
    py::int_ volume(m);
    // Strictly greater: with the default 1000, a segment of exactly 1000 rows is marked
    // low_volume_group.
    const bool large = issues::compare(static_cast<double>(m), Py_GT,
                                       self.attr("group_threshold"));
    const std::size_t n = train->names().size();

    // The associations of all features: natively in one sweep, or through Python.
    std::vector<py::object> results(n);
    std::vector<char> flagged(n);
    py::object threshold = self.attr("issue_threshold");
    if (against_double) {
      // Gathers the segment's compared values into a contiguous buffer that is reused across
      // segments, hence resize rather than a new vector.
      against_rows.resize(m);
      const double* a = against_double->data();
      for (std::size_t k = 0; k < m; ++k) against_rows[k] = a[rows.data()[k]];
      values.resize(n);
      {
        // Only C++ buffers are touched during the sweep, so the GIL can be released and taken back
        // at the end of the block.
        py::gil_scoped_release nogil;
        train->sweeper().corrcoefs(train->table(), rows.data(), m, against_rows.data(),
                                   values.data(), values.size());
      }
      for (std::size_t i = 0; i < n; ++i) {
        results[i] = py::float_(values[i]);
        // For example -0.95 gives 0.95 > 0.9 and is flagged; a NaN from a constant feature is not
        // greater than anything, so it is never flagged.
        flagged[i] = issues::compare(std::fabs(values[i]), Py_GT, threshold);
      }
    } else {
      py::object segment = train->segment(rows);
      py::object against_segment = issues::take(against, rows);
      for (std::size_t i = 0; i < n; ++i) {
        // The metric's result is reduced to its [0][1] entry, the cross term of a 2×2 matrix such
        // as corrcoef's.
        results[i] = issues::entry01(metric(train->segment_column(segment, i), against_segment));
        // The comparison is done in Python on the metric's own result type.
        flagged[i] = np.attr("absolute")(results[i]) > threshold;
      }
    }

    for (std::size_t i = 0; i < n; ++i) {
      // Field order: segment label, feature name, value, issue label, row count, volume flag; the
      // flag is "no_issue" for large segments.
      py::tuple row = py::make_tuple(label, train->names()[i], results[i],
                                     flagged[i] ? issue_name : no_issue, volume,
                                     large ? no_issue : low_volume);
      data.append(row);
      // The same tuple object goes into both lists.
      if (flagged[i]) found.append(row);
    }
  }
  store.attr(kind.data_key) = data;
  store.attr(kind.issues_key) = found;
  if (kind.summarises) {
    // Copies the target step's issues first, so the summary lists target rows before demographic
    // ones.
    py::list summary(store.attr("target_leakage_issues"));
    py::list joined;
    for (py::handle row : summary) joined.append(row);
    for (py::handle row : found) joined.append(row);
    store.attr("issues_summary") = joined;
  }
}

// Binding the kind as a template argument gives each class its own plain execute function; the log
// argument is ignored.
template <const LeakageKind& kind>
void execute_leakage(py::object self, py::object, py::object pipeline) {
  run_leakage(kind, self, pipeline);
}

template <const LeakageKind& kind>
void define_leakage_step() {
  // Each triple maps a constructor keyword to the attribute it is kept in, with its default:
  // corrcoef, 0.9 and 1000.
  issues::define_step(kind.class_name, std::string(kind.doc) + kParameters,
                      {{"issue_metric", "issue_metric", import("numpy").attr("corrcoef")},
                       {"issue_threshold", "issue_threshold", py::float_(0.9)},
                       {"group_threshold", "group_threshold", py::int_(1000)}},
                      execute_leakage<kind>);
}

void init_leakage_steps(py::module_&) {
  define_leakage_step<kTarget>();
  define_leakage_step<kDemographic>();
}

}  // namespace
// After the module's own init, which binds Step into it.
KELO_MODULE_INIT(order::kSteps + 1, init_leakage_steps);
}  // namespace kelo
