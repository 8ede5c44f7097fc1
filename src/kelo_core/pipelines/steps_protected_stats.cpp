// kelo_core.pipelines.steps: ProtectedStatsStep, the comparison of the privileged and the
// unprivileged group inside every segment: sample volumes and sampling issues, each feature's
// correlation with the protected attribute (proxy) and the gap between the groups'
// correlations with the label, the bias-metric and volume flags, one issue list and its
// summary. Every segment is swept once in the core for all features; the tables are pandas'.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "kelo_core/bind/common.hpp"
#include "kelo_core/bind/rows.hpp"
#include "kelo_core/pipelines/issue_stats.hpp"

namespace kelo {
namespace {

// Docstring handed to issues::define_step at the end of the file as the step class's
// documentation; the defaults it quotes match the ones registered there.
constexpr const char* kDoc = R"( Statistics of the privileged and the unprivileged group per segment

For every segment of the store's segment dictionary the step counts the training rows per
outcome and group, computes the unprivileged-minus-privileged differences of their shares, the
correlation of every feature with the protected attribute and the difference between the two
groups' correlations of every feature with the label. Segments smaller than the group
threshold are left out of the published tables. Outputs: the sampling, proxy and correlation
tables with their JSON texts, and an issue list over six issue types (low group volume, sample
size, sample skew, limited features, correlation, proxy) with its summary.

Kept as the analysis defines them: a feature constant within a segment (or a segment with
fewer than two rows of a group) has an undefined correlation, and an undefined difference is
reported as a correlation issue; a "skewed_priv_sample" segment is not an issue.

:param sampling_threshold: the group-size score below which a group counts as small (80)
:param skew_threshold: the difference of the groups' positive shares above which a segment
    is skewed (0.2)
:param correlation_threshold: the difference of the groups' correlations with the label from
    which a feature is a correlation issue (0.2)
:param proxy_threshold: the absolute correlation with the protected attribute above which a
    feature is a proxy (0.5)
:param group_threshold: how many rows should be in the group so that it doesn't get deleted
    (1000)
)";

// The four volumes' sampling issues.
struct SampleIssues {
  // Becomes column sample_issue1: "missing_sample" when any of the four volumes is zero, otherwise
  // "no_issue".
  const char* missing;
  // Becomes sample_issue2: "low_unpriv_sample", "low_priv_sample", "no_issue" or "missing_sample".
  const char* low;
  // Becomes sample_issue3: which group's positive share is too low, or "no_issue" or
  // "missing_sample".
  const char* skew;
};

// Reads sampling_threshold and skew_threshold from the step object on every call, so changed
// attributes take effect on the next segment.
SampleIssues sample_issues(const core::GroupVolumes& v, py::handle self) {
  // An empty cell sets all three issues at once; it also keeps `priv` and `unpriv` nonzero for the
  // share divisions below.
  if (v.priv_pos == 0 || v.priv_neg == 0 || v.unpriv_pos == 0 || v.unpriv_neg == 0) {
    return {"missing_sample", "missing_sample", "missing_sample"};
  }
  const auto priv = static_cast<double>(v.priv_neg + v.priv_pos);
  const auto unpriv = static_cast<double>(v.unpriv_neg + v.unpriv_pos);
  const double total = unpriv + priv;
  py::object sampling = self.attr("sampling_threshold");
  const char* low = "no_issue";
  // The score is 100 at equal group sizes and runs from 0 to 200. With unpriv 300 and priv 700 the
  // unprivileged score is 100*(1-400/1000)=60, below 80, so "low_unpriv_sample". The privileged
  // score would be 140; at most one of the two scores can drop below 100, so the else-if loses
  // nothing.
  if (issues::compare(100 * (1 + (unpriv - priv) / total), Py_LT, sampling)) {
    low = "low_unpriv_sample";
  } else if (issues::compare(100 * (1 + (priv - unpriv) / total), Py_LT, sampling)) {
    low = "low_priv_sample";
  }
  const double share_priv = static_cast<double>(v.priv_pos) / priv;
  const double share_unpriv = static_cast<double>(v.unpriv_pos) / unpriv;
  py::object skew_threshold = self.attr("skew_threshold");
  const char* skew = "no_issue";
  if (issues::compare(share_unpriv - share_priv, Py_GT, skew_threshold)) {
    skew = "skewed_priv_sample";
  } else if (issues::compare(share_priv - share_unpriv, Py_GT, skew_threshold)) {
    skew = "skewed_unpriv_sample";
  }
  return {"no_issue", low, skew};
}

// Per segment, every feature's correlation with the protected attribute over the segment
// and with the label over each group's rows: natively in the core, or through numpy.corrcoef
// in Python for tables or values that are not numbers.
class SegmentCorrelations {
 public:
  // Holds `train` by reference, so the Training must outlive this object; segment_tables declares
  // `train` before `correlations` for that reason.
  SegmentCorrelations(const issues::Training& train, const py::array& y, const py::array& prot)
      : train_(train), y_(y), prot_(prot) {
    // The optional double copies are filled only for numeric tables. While they are empty,
    // operator() takes the numpy path.
    if (train.numeric()) {
      y_double_ = issues::as_double(y);
      prot_double_ = issues::as_double(prot);
    }
  }

  struct Result {
    std::vector<double> to_protected, priv, unpriv;
  };

  // `group` is indexed by absolute training-row position. Bit 1 selects the rows whose
  // correlations go into `priv`, bit 2 the rows for `unpriv`. Each result vector has one entry per
  // feature name, in the order of train_.names().
  Result operator()(const issues::positions& rows, const std::vector<std::uint8_t>& group) {
    Result r;
    const std::size_t n = train_.names().size();
    r.to_protected.resize(n);
    r.priv.resize(n);
    r.unpriv.resize(n);
    if (y_double_ && prot_double_) {
      native(rows, group, r);
      return r;
    }
    // Fallback path: one numpy.corrcoef call per feature and row set, on the segment's column and
    // the matching label or protected values.
    py::object corrcoef = import("numpy").attr("corrcoef");
    auto python = [&](const issues::positions& at, const py::array& against,
                      std::vector<double>& out) {
      py::object segment = train_.segment(at);
      py::object values = issues::take(against, at);
      for (std::size_t i = 0; i < n; ++i) {
        out[i] = issues::entry01(corrcoef(train_.segment_column(segment, i), values))
                     .cast<double>();
      }
    };
    python(rows, prot_, r.to_protected);
    python(subset(rows, group, 1), y_, r.priv);
    python(subset(rows, group, 2), y_, r.unpriv);
    return r;
  }

 private:
  // The rows of `rows` whose group code has `bit`.
  static issues::positions subset(const issues::positions& rows,
                                  const std::vector<std::uint8_t>& codes, std::uint8_t bit) {
    std::vector<std::int64_t> kept;
    // Keeps the order of `rows`, so the subset lines up with the values issues::take gathers for
    // it.
    for (py::ssize_t k = 0; k < rows.size(); ++k) {
      if (codes[static_cast<std::size_t>(rows.data()[k])] & bit) kept.push_back(rows.data()[k]);
    }
    return issues::positions(static_cast<py::ssize_t>(kept.size()), kept.data());
  }

  void native(const issues::positions& rows, const std::vector<std::uint8_t>& group,
              Result& r) {
    const auto m = static_cast<std::size_t>(rows.size());
    const std::int64_t* at = rows.data();
    const double* y = y_double_->data();
    const double* prot = prot_double_->data();
    const core::Table table = train_.table();
    py::gil_scoped_release nogil;
    core::SegmentSweeper& sweep = train_.sweeper();
    // values_ and keep_ are members reused across segments and passes, so their capacity carries
    // over. values_ must be refilled in row order to pair each protected value with `at[k]`.
    values_.resize(m);
    for (std::size_t k = 0; k < m; ++k) values_[k] = prot[at[k]];
    sweep.corrcoefs(table, at, m, values_.data(), r.to_protected.data(),
                    r.to_protected.size());
    using Group = std::pair<std::uint8_t, std::vector<double>*>;
    // Two passes: bit 1 fills r.priv and bit 2 fills r.unpriv. Clearing both buffers first keeps
    // each kept row aligned with its label.
    for (const auto& [bit, out] : {Group{1, &r.priv}, Group{2, &r.unpriv}}) {
      keep_.clear();
      values_.clear();
      for (std::size_t k = 0; k < m; ++k) {
        if (group[static_cast<std::size_t>(at[k])] & bit) {
          keep_.push_back(at[k]);
          values_.push_back(y[at[k]]);
        }
      }
      sweep.corrcoefs(table, keep_.data(), keep_.size(), values_.data(), out->data(),
                      out->size());
    }
  }

  const issues::Training& train_;
  py::array y_, prot_;
  std::optional<issues::darray> y_double_, prot_double_;
  std::vector<double> values_;
  std::vector<std::int64_t> keep_;
};

// Unfiltered per-segment DataFrames. Filtering by group volume happens afterwards, in
// run_protected_stats.
struct Tables {
  py::object sampling, proxy, corr;
};

// Phases 2 to 4: one sweep per segment for the sampling, proxy and correlation rows.
Tables segment_tables(py::handle self, py::object store) {
  py::list sampling_rows, proxy_rows, corr_rows;
  py::object segment_labels = store.attr("segment_labels");
  // Built lazily on the first segment, so with no segments the dataset is never read and the three
  // tables come out empty but with their columns.
  std::optional<issues::Training> train;
  std::optional<SegmentCorrelations> correlations;
  std::vector<std::uint8_t> outcome, group;
  py::object np = import("numpy");
  for (py::handle label : segment_labels) {
    py::object mask = segment_labels[label];
    if (!train) {
      py::object dataset = store.attr("dataset");
      py::object bias = store.attr("bias_params");
      train.emplace(dataset);
      py::array y = issues::per_row(dataset.attr("y_train"), train->rows());
      py::array prot = issues::per_row(dataset.attr("protected_train"), train->rows());
      // Byte codes per training row for outcome and group. Both arrays span all training rows, as
      // SegmentCorrelations::subset and native require.
      outcome = Rows(y, "y_train").code_bytes(bias.attr("positive_outcome_label"),
                                              bias.attr("negative_outcome_label"));
      group = Rows(prot, "protected_train").code_bytes(bias.attr("privileged"),
                                                       bias.attr("unprivileged"));
      correlations.emplace(*train, y, prot);
    }
    const issues::positions rows = issues::selected_rows(mask, train->rows());
    const auto m = static_cast<std::size_t>(rows.size());
    // The segment's row count goes into every row of all three tables as group_volume; at_least
    // and the volume flag later test it against group_threshold.
    py::int_ volume(m);

    const core::GroupVolumes v = core::group_volumes(outcome.data(), group.data(), rows.data(), m);
    const SampleIssues s = sample_issues(v, self);
    sampling_rows.append(py::make_tuple(label, v.priv_pos, v.priv_neg, v.unpriv_pos,
                                        v.unpriv_neg, s.missing, s.low, s.skew, volume));

    const SegmentCorrelations::Result c = (*correlations)(rows, group);
    const std::vector<double>& to_protected = c.to_protected;
    const std::vector<double>& priv = c.priv;
    const std::vector<double>& unpriv = c.unpriv;
    py::object proxy_threshold = self.attr("proxy_threshold");
    py::object correlation_threshold = self.attr("correlation_threshold");
    // One proxy row and one correlation row per feature per segment, whatever the segment's size.
    for (std::size_t i = 0; i < to_protected.size(); ++i) {
      py::object name = train->names()[i];
      const double r = to_protected[i];
      // Uses the absolute correlation, so -0.6 and 0.6 are both proxies under the 0.5 default.
      const bool is_proxy = issues::compare(std::fabs(r), Py_GT, proxy_threshold);
      proxy_rows.append(py::make_tuple(label, name, r, is_proxy ? "proxy_issue" : "no_issue",
                                       volume));
      const double diff = std::fabs(unpriv[i] - priv[i]);
      // The test is "below", so a difference equal to the threshold counts as an issue. An
      // undefined (NaN) difference fails the less-than test and so lands in correlation_issue, as
      // the docstring describes. Example: priv 0.35 and unpriv 0.10 give 0.25, which is an issue.
      const bool below = issues::compare(diff, Py_LT, correlation_threshold);
      corr_rows.append(py::make_tuple(label, name, priv[i], unpriv[i], diff,
                                      below ? "no_issue" : "correlation_issue", volume));
    }
  }

  py::object pd = import("pandas");
  Tables t;
  t.sampling = pd.attr("DataFrame")(
      sampling_rows, "columns"_a = issues::names({"segment", "vol_priv_pos", "vol_priv_neg",
                                          "vol_unpriv_pos", "vol_unpriv_neg", "sample_issue1",
                                          "sample_issue2", "sample_issue3", "group_volume"}));
  t.proxy = pd.attr("DataFrame")(
      proxy_rows,
      "columns"_a = issues::names({"segment", "feature_name", "correlation", "proxy_issue",
                           "group_volume"}));
  t.corr = pd.attr("DataFrame")(
      corr_rows, "columns"_a = issues::names({"segment", "feature_name", "corr_privileged",
                                      "corr_unprivileged", "correlation_difference",
                                      "correlation_issue", "group_volume"}));
  return t;
}

// Keeps rows whose group_volume is at least `threshold`; segments exactly at 1000 stay.
py::object at_least(py::object table, py::handle threshold) {
  return table.attr("loc")[table[py::str("group_volume")].attr("__ge__")(threshold)];
}

// Ranks `value` within each segment (largest first) into `rank`, then sorts.
py::object ranked(py::object table, const char* value, const char* rank, bool ascending) {
  // Ranks the signed value within each segment, with rank 1 going to the largest. Both directions
  // of the sort that follows use the same descending rank.
  table[py::str(rank)] =
      table.attr("groupby")(issues::names({"segment"}))[py::str(value)].attr("rank")("ascending"_a = false);
  return table.attr("sort_values")(issues::names({"segment", rank}), "ascending"_a = ascending);
}

// The issue rows of one column: `columns` of `source`, renamed, filtered on "issue".
py::object issue_rows(py::object source, py::list columns, py::dict rename, const char* keep,
                      bool equal) {
  py::object t = source[columns].attr("rename")("columns"_a = rename);
  py::object issue = t[py::str("issue")];
  // `equal` selects rows whose issue equals `keep`; only the skew kind uses it, so
  // "skewed_priv_sample" never enters the issue list.
  py::object test = equal ? issue.attr("__eq__")(keep) : issue.attr("__ne__")(keep);
  return t.attr("loc")[test];
}

// Per segment and issue value, the list of flagged feature names.
py::object feature_lists(py::object table, const char* issue_column) {
  // Rows whose issue column reads "no_issue" are dropped after grouping, so only segments with a
  // flagged feature get a Features list.
  py::object lists = table.attr("groupby")(issues::names({"segment", issue_column}))[py::str("feature_name")]
                         .attr("agg")(builtins_attr("list"))
                         .attr("reset_index")("name"_a = "Features");
  return lists.attr("loc")[lists[py::str(issue_column)].attr("__ne__")("no_issue")];
}

// The outer merge of the issue rows of one more kind on (segment, issue). While no row of
// `left` has an issue yet (its issue column holds only missing values), pandas fills the merged
// key column through an Index made of those values, whose numeric dtype inference it has
// deprecated; the merged column comes out the same either way (its dtype is the keys' common
// one), so that one warning is not shown.
py::object merge_issue_rows(py::object left, py::object right) {
  auto merge = [&]() -> py::object {
    return left.attr("merge")(right, "how"_a = "outer",
                              "left_on"_a = issues::names({"segment", "issue"}),
                              "right_on"_a = issues::names({"segment", "issue"}));
  };
  // Once any issue value is present, the merge runs without the warning filter.
  if (truthy(left[py::str("issue")].attr("notna")().attr("any")())) return merge();
  py::module_ warnings = import("warnings");
  return with_context(warnings.attr("catch_warnings")(), [&](py::object) {
    warnings.attr("filterwarnings")(
        "ignore", "message"_a = "In a future version, the Index constructor will not infer",
        "category"_a = py::handle(PyExc_FutureWarning));
    return merge();
  });
}

void run_protected_stats(py::object self, py::object pipeline) {
  // All six thresholds, including limited_features_threshold, are recorded in the store under the
  // step's name before any table is built.
  issues::register_thresholds(pipeline.attr("store"), "ProtectedStatsStep", self,
                              {"group_threshold", "sampling_threshold", "skew_threshold",
                               "correlation_threshold", "limited_features_threshold",
                               "proxy_threshold"});
  py::object np = import("numpy"), pd = import("pandas");
  Tables t = segment_tables(self, pipeline.attr("store"));

  // The clean tables and their JSON use the volume filter; the issue list below uses the
  // unfiltered t.sampling, corr and proxy.
  py::object sampling_clean = at_least(t.sampling, self.attr("group_threshold"));
  py::object sampling_json = sampling_clean.attr("to_json")("orient"_a = "split");
  py::object proxy = ranked(t.proxy, "correlation", "rank_proxy", true);
  py::object proxy_clean = at_least(proxy, self.attr("group_threshold"));
  py::object proxy_json = proxy_clean.attr("to_json")("orient"_a = "split");
  py::object corr = ranked(t.corr, "correlation_difference", "rank_corr_diff", false);
  py::object corr_clean = at_least(corr, self.attr("group_threshold"));
  py::object corr_json = corr_clean.attr("to_json")("orient"_a = "split");

  // Bias-metric and volume flags.
  py::object bias = pd.attr("DataFrame").attr("from_dict")(
      pipeline.attr("store").attr("segment_bias_metrics"), "orient"_a = "index");
  // from_dict with orient "index" turns each key of segment_bias_metrics into a row. Column 0 is
  // renamed to equal_opp_diff, so each value is expected to yield that column.
  bias[py::str("segment")] = bias.attr("index");
  py::dict to_metric;
  to_metric[py::int_(0)] = "equal_opp_diff";
  bias = bias.attr("rename")("columns"_a = to_metric);
  bias[py::str("limited_features_issue")] = np.attr("where")(
      bias[py::str("equal_opp_diff")].attr("__gt__")(self.attr("limited_features_threshold")),
      "limited_features_issue", "no_issue");
  // `sampling` is the same DataFrame as t.sampling, so the new column is added to it.
  // sampling_clean was taken by .loc earlier and does not receive it.
  py::object sampling = t.sampling;
  sampling[py::str("group_volume_issue")] = np.attr("where")(
      sampling[py::str("group_volume")].attr("__ge__")(self.attr("group_threshold")),
      "no_volume_issue", "low_volume_group");

  // The issue list: one table per kind of issue, merged on (segment, issue).
  auto renamed = [](std::initializer_list<std::pair<const char*, const char*>> pairs) {
    py::dict d;
    for (const auto& [from, to] : pairs) d[py::str(from)] = to;
    return d;
  };
  // Merge order of the issue kinds after the low-sample rows: skew, volume, limited features,
  // correlation, proxy.
  const py::object parts[] = {
      issue_rows(sampling, issues::names({"segment", "sample_issue3"}),
                 renamed({{"sample_issue3", "issue"}}), "skewed_unpriv_sample", true),
      issue_rows(sampling, issues::names({"segment", "group_volume_issue"}),
                 renamed({{"group_volume_issue", "issue"}}), "no_issue", false),
      issue_rows(bias, issues::names({"segment", "limited_features_issue"}),
                 renamed({{"limited_features_issue", "issue"}}), "no_issue", false),
      issue_rows(feature_lists(corr, "correlation_issue"),
                 issues::names({"segment", "correlation_issue", "Features"}),
                 renamed({{"correlation_issue", "issue"}, {"Features", "Features_correlation"}}),
                 "no_issue", false),
      issue_rows(feature_lists(proxy, "proxy_issue"),
                 issues::names({"segment", "proxy_issue", "Features"}),
                 renamed({{"proxy_issue", "issue"}, {"Features", "Features_proxy"}}),
                 "no_issue", false),
  };
  py::object low = issue_rows(sampling, issues::names({"segment", "sample_issue2"}),
                              renamed({{"sample_issue2", "issue"}}), "no_issue", false);
  // Starting from every segment with an outer merge keeps segments that have no issue at all, with
  // a missing issue value.
  py::object merged = sampling[issues::names({"segment"})].attr("merge")(
      low, "how"_a = "outer", "left_on"_a = issues::names({"segment"}), "right_on"_a = issues::names({"segment"}));
  for (const py::object& part : parts) merged = merge_issue_rows(merged, part);
  // Proxy and correlation rows carry different issue keys, so at most one of the two lists is set
  // on a row; rows of other kinds get a missing value.
  merged[py::str("features")] =
      np.attr("where")(merged[py::str("Features_proxy")].attr("isnull")(),
                       merged[py::str("Features_correlation")], merged[py::str("Features_proxy")]);
  py::object final_list = merged[issues::names({"segment", "issue", "features"})].attr("sort_values")(
      issues::names({"segment", "issue"}), "ascending"_a = true);
  py::object issues_json = final_list.attr("to_json")("orient"_a = "split");

  // The summary: per issue and feature the segments concerned, segments with a missing
  // group or too few rows set apart in two rows of their own.
  py::object init = final_list.attr("merge")(
      sampling[issues::names({"group_volume_issue", "segment", "sample_issue1"})], "how"_a = "outer",
      "left_on"_a = issues::names({"segment"}), "right_on"_a = issues::names({"segment"}));
  py::object kept = init[py::str("sample_issue1")].attr("__ne__")("missing_sample").attr(
      "__and__")(init[py::str("group_volume_issue")].attr("__ne__")("low_volume_group"));
  py::object exploded = init.attr("loc")[kept].attr("explode")("features");
  // Rows without features get the string "N/A". Otherwise pandas' groupby would drop their missing
  // keys and lose issues such as skew or limited features.
  exploded[py::str("features")] = np.attr("where")(
      exploded[py::str("features")].attr("isnull")(), "N/A", exploded[py::str("features")]);
  py::object grouped = exploded[issues::names({"segment", "issue", "features"})]
                           .attr("groupby")(issues::names({"issue", "features"}))[py::str("segment")]
                           .attr("agg")(builtins_attr("list"))
                           .attr("reset_index")("name"_a = "segments");
  py::object issue_col = final_list[py::str("issue")];
  // Gathers the missing-sample and low-volume segments into one row per issue value.
  py::object missing = final_list.attr("loc")[issue_col.attr("__eq__")("missing_sample").attr(
      "__or__")(issue_col.attr("__eq__")("low_volume_group"))];
  py::object missing_rows = missing.attr("groupby")(issues::names({"issue"}))[py::str("segment")]
                                .attr("agg")(builtins_attr("list"))
                                .attr("reset_index")("name"_a = "segments");
  py::object joined = pd.attr("concat")(py::make_tuple(grouped, missing_rows));
  py::object summary =
      joined.attr("loc")[joined[py::str("issue")].attr("__ne__")("no_volume_issue")];
  py::object summary_json = summary.attr("to_json")("orient"_a = "records");

  // Written last, in this order, so a failure above leaves none of them.
  const std::pair<const char*, py::object> results[] = {
      {"nr_issues_tested", py::int_(6)},
      {"sampling_dataframe_clean", sampling_clean},
      {"sampling_json", sampling_json},
      {"proxy_dataframe_clean", proxy_clean},
      {"proxy_json", proxy_json},
      {"corr_dataframe_clean", corr_clean},
      {"corr_json", corr_json},
      {"issues_dataframe_final", final_list},
      {"issues_json", issues_json},
      {"issues_summary", summary},
      {"issues__summary_json", summary_json},
  };
  py::object store = pipeline.attr("store");
  // The store is written only after every table and JSON text exists, so an exception above leaves
  // the store's earlier values in place.
  for (const auto& [key, value] : results) store.attr(key) = value;
}

void init_protected_stats_step(py::module_&) {
  // Each triple gives the constructor argument name, the attribute name and the default. These
  // attributes are what run_protected_stats reads through self.attr.
  issues::define_step("ProtectedStatsStep", kDoc,
                      {{"sampling_threshold", "sampling_threshold", py::int_(80)},
                       {"skew_threshold", "skew_threshold", py::float_(0.2)},
                       {"limited_features_threshold", "limited_features_threshold",
                        py::float_(0.2)},
                       {"correlation_threshold", "correlation_threshold", py::float_(0.2)},
                       {"proxy_threshold", "proxy_threshold", py::float_(0.5)},
                       {"group_threshold", "group_threshold", py::int_(1000)}},
                      [](py::object self, py::object, py::object pipeline) {
                        // The middle argument, the log, is not used by this step.
                        run_protected_stats(self, pipeline);
                      });
}

}  // namespace
// After the module's own init, which binds Step into it.
KELO_MODULE_INIT(order::kSteps + 1, init_protected_stats_step);
}  // namespace kelo
