// kelo_core.metrics: accuracy and fairness metrics of a model's predictions.
//
// Every metric takes keyword arguments that default to None, ignores keywords it does not use
// and returns a one-entry dict keyed by its own name. The confusion-matrix metrics count in one
// native pass (kelo/confusion.hpp); the group comparisons recognise them and count both groups
// in that same pass instead of selecting rows. The individual-fairness metrics find the
// neighbours that scikit-learn's ball tree finds (metrics_neighbours.hpp) and aggregate them
// natively (kelo/neighbours.hpp).
#include <algorithm>
#include <cmath>
#include <memory>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelo/checks.hpp"
#include "kelo/confusion.hpp"
#include "kelo/float_ops.hpp"
#include "kelo/neighbours.hpp"
#include "kelo_core/bind/common.hpp"
#include "kelo_core/bind/rows.hpp"
#include "kelo_core/metrics.hpp"
#include "kelo_core/metrics_neighbours.hpp"

namespace kelo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kCounterfactual = "individual_fairness_cf";
constexpr std::size_t kConsistencyNeighbours = 5;

using core::Group;

py::dict one(const char* name, py::object value) {
  py::dict d;
  d[name] = std::move(value);
  return d;
}

// The confusion-matrix metrics as first bound, to recognise them. Borrowed handles: the
// functions live as long as the module, which lives as long as the process.
struct Builtins {
  py::handle module;
  py::handle accuracy, true_pos_rate, true_neg_rate, demographic_parity;
  py::handle equal_odds_tpr, equal_odds_tnr, equal_opportunity;
};
Builtins& builtins() {
  static Builtins b;
  return b;
}

// ---- the confusion-matrix metrics --------------------------------------------------------

enum class Kind { kAccuracy, kTruePosRate, kTrueNegRate, kDemographicParity };

double value_of(Kind kind, const core::ConfusionTable& t, Group g) {
  switch (kind) {
    case Kind::kAccuracy: return core::accuracy(t, g);
    case Kind::kTruePosRate: return core::true_pos_rate(t, g);
    case Kind::kTrueNegRate: return core::true_neg_rate(t, g);
    case Kind::kDemographicParity: return core::demographic_parity(t, g);
  }
  return kNaN;
}

// The value of one metric called directly, comparing only with the outcome value the metric
// reads (a value it ignores never decides how the rows are compared). Numeric rows count the
// one share the metric reads; anything else counts the whole table.
double direct_value(Kind kind, py::handle pred, py::handle label, py::handle outcome) {
  const py::object none = py::none();
  const Rows p(pred, "pred");
  // demographic parity reads no labels: the predictions stand in for them
  const Rows l = kind == Kind::kDemographicParity ? p : Rows(label, "label");
  require_same_rows(p, l);
  const auto key = match_value(outcome);
  if (kind != Kind::kAccuracy && key && p.numeric() && p.values().kind == l.values().kind) {
    auto count = [&] {
      return kind == Kind::kDemographicParity
                 ? core::rows_matching(p.values(), p.size(), *key)
                 : core::joint_matching(p.values(), l.values(), p.size(), *key);
    };
    core::ShareCounts c;
    if (p.size() < kReleaseLockFrom) {
      c = count();
    } else {
      py::gil_scoped_release nogil;
      c = count();
    }
    return core::ratio_or_nan(c.hits, c.of);
  }
  const bool reads_negative = kind == Kind::kTrueNegRate;
  const auto t = confusion(p, l, nullptr, reads_negative ? py::handle(none) : outcome,
                           reads_negative ? outcome : py::handle(none), none, none);
  return value_of(kind, t, Group::kAll);
}

// The built-in metric whose values `metric` gives, if it is one (the delegating metrics count
// only while the rate they delegate to is still the module's own).
std::optional<Kind> builtin_kind(py::handle metric) {
  const Builtins& b = builtins();
  if (metric.is(b.accuracy)) return Kind::kAccuracy;
  if (metric.is(b.true_pos_rate)) return Kind::kTruePosRate;
  if (metric.is(b.true_neg_rate)) return Kind::kTrueNegRate;
  if (metric.is(b.demographic_parity)) return Kind::kDemographicParity;
  auto still_own = [&](const char* name, py::handle own) {
    return py::object(b.module.attr(name)).ptr() == own.ptr();
  };
  if ((metric.is(b.equal_odds_tpr) || metric.is(b.equal_opportunity)) &&
      still_own("true_pos_rate", b.true_pos_rate)) {
    return Kind::kTruePosRate;
  }
  if (metric.is(b.equal_odds_tnr) && still_own("true_neg_rate", b.true_neg_rate)) {
    return Kind::kTrueNegRate;
  }
  return std::nullopt;
}

std::string metric_name(py::handle metric) {
  return py::str(py::getattr(metric, "__name__")).cast<std::string>();
}

// The rows of `data` where mask holds, by position.
py::object select_rows(py::handle data, const py::array& mask) {
  if (py::hasattr(data, "iloc")) return data.attr("iloc")[mask];
  return import("numpy").attr("asarray")(data)[mask];
}

}  // namespace

// ---- evaluation of several metrics on one set of rows -------------------------------------

MetricEvaluation::MetricEvaluation(MetricInputs in) : in_(std::move(in)) {}
MetricEvaluation::~MetricEvaluation() = default;

const core::ConfusionTable& MetricEvaluation::table(bool with_group) {
  auto& slot = with_group ? grouped_ : all_rows_;
  if (!slot) {
    // A grouped table answers for all rows too.
    if (!with_group && grouped_) return *grouped_;
    const Rows pred(in_.pred, "pred"), label(in_.label, "label");
    if (with_group) {
      const Rows group(in_.protected_, "protected");
      slot = confusion(pred, label, &group, in_.positive, in_.negative, in_.privileged,
                       in_.unprivileged);
    } else {
      slot = confusion(pred, label, nullptr, in_.positive, in_.negative, py::none(), py::none());
    }
  }
  return *slot;
}

py::dict MetricEvaluation::overall(py::handle metric) {
  if (auto kind = builtin_kind(metric)) {
    return one(metric_name(metric).c_str(),
               py::float_(value_of(*kind, table(false), Group::kAll)));
  }
  return metric("pred"_a = in_.pred, "label"_a = in_.label, "protected"_a = in_.protected_,
                "data"_a = in_.data, "positive_outcome_label"_a = in_.positive,
                "negative_outcome_label"_a = in_.negative, "privileged"_a = in_.privileged,
                "unprivileged"_a = in_.unprivileged);
}

std::pair<py::object, py::object> MetricEvaluation::group_values(py::handle metric,
                                                                 const std::string& name) {
  if (auto kind = builtin_kind(metric)) {
    const core::ConfusionTable& t = table(true);
    return {py::float_(value_of(*kind, t, Group::kPrivileged)),
            py::float_(value_of(*kind, t, Group::kUnprivileged))};
  }
  // Any other metric is called on each group's rows, with the outcome labels (and the data,
  // when there is some) and nothing else.
  const Rows pred(in_.pred, "pred"), label(in_.label, "label"), group(in_.protected_, "protected");
  require_same_rows(pred, label);
  require_same_rows(pred, group);
  const std::vector<std::uint8_t> codes = group.code_bytes(in_.privileged, in_.unprivileged);
  auto evaluate = [&](std::uint8_t bit) -> py::object {
    py::array_t<bool> mask(static_cast<py::ssize_t>(codes.size()));
    auto m = mask.mutable_unchecked<1>();
    for (std::size_t i = 0; i < codes.size(); ++i) {
      m(static_cast<py::ssize_t>(i)) = (codes[i] & bit) != 0;
    }
    py::dict kw;
    kw["pred"] = pred.array()[mask];
    kw["label"] = label.array()[mask];
    kw["positive_outcome_label"] = in_.positive;
    kw["negative_outcome_label"] = in_.negative;
    if (!in_.data.is_none()) kw["data"] = select_rows(in_.data, mask);
    py::object result = metric(**kw);
    return result[py::str(name)];
  };
  py::object priv = evaluate(core::kMatchFirst);
  py::object unpriv = evaluate(core::kMatchSecond);
  return {priv, unpriv};
}

py::dict MetricEvaluation::by_group(py::handle metric) {
  const std::string name = metric_name(metric);
  if (name == kCounterfactual) {
    return one(kCounterfactual, py::make_tuple("privileged", kNaN, "unprivileged", kNaN));
  }
  auto [priv, unpriv] = group_values(metric, name);
  return one(name.c_str(), py::make_tuple("privileged", priv, "unprivileged", unpriv));
}

py::dict MetricEvaluation::difference(py::handle metric) {
  const std::string name = metric_name(metric);
  if (name == kCounterfactual) return one(kCounterfactual, py::float_(kNaN));
  auto [priv, unpriv] = group_values(metric, name);
  if (unpriv.equal(py::int_(0))) return one(name.c_str(), py::float_(kNaN));
  return one(name.c_str(), priv - unpriv);
}

MetricEvaluation::Families MetricEvaluation::families(py::handle metrics) {
  Families f;
  for (py::handle metric : metrics) {
    auto named = [&](std::initializer_list<const char*> names) {
      const std::string name = metric_name(metric);
      for (const char* n : names) {
        if (name == n) return true;
      }
      return false;
    };
    if (!named({"equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"})) {
      f.overall.append(overall(metric));
    }
    if (!named({kCounterfactual})) f.by_group.append(by_group(metric));
    if (!named({"accuracy", "true_pos_rate", "true_neg_rate", kCounterfactual})) {
      f.difference.append(difference(metric));
    }
  }
  return f;
}

namespace {

// ---- individual fairness ------------------------------------------------------------------

void require_rows(const Rows& rows, std::size_t n) {
  core::require_same_length(rows.size(), n, std::string(rows.what()) + " and data");
}

// ---- signatures ---------------------------------------------------------------------------

// One metric's parameters, stated once: the binding reads its arguments with it and
// inspect.signature shows it.
struct Param {
  const char* name;
  bool has_default;  // the default is None
};
struct Signature {
  const char* name;
  std::vector<Param> params;  // positional-or-keyword, in order
  bool var_positional;        // *args (ignored)
  bool var_keyword;           // **kwargs (ignored)
  bool returns_dict;
};

using Arguments = std::vector<py::object>;

// The signature in the binding helpers' terms, so a call binds by Python's rules with
// Python's own error texts.
bind_detail::Signature binding_of(const Signature& sig) {
  bind_detail::Signature b;
  b.name = sig.name;
  for (const Param& p : sig.params) {
    b.names.emplace_back(p.name);
    b.defaults.push_back(p.has_default ? py::object(py::none()) : py::object());
  }
  b.positional = sig.params.size();
  b.varargs = sig.var_positional;
  b.varkwargs = sig.var_keyword;
  return b;
}

// inspect.signature, the annotations and the documentation of a bound metric function.
void describe(py::object fn, const Signature& sig, const std::string& doc) {
  py::module_ inspect = import("inspect");
  py::object P = inspect.attr("Parameter");
  py::list ps;
  for (const Param& p : sig.params) {
    if (p.has_default) {
      ps.append(P(p.name, P.attr("POSITIONAL_OR_KEYWORD"), "default"_a = py::none()));
    } else {
      ps.append(P(p.name, P.attr("POSITIONAL_OR_KEYWORD")));
    }
  }
  if (sig.var_positional) ps.append(P("args", P.attr("VAR_POSITIONAL")));
  if (sig.var_keyword) ps.append(P("kwargs", P.attr("VAR_KEYWORD")));
  py::dict annotations;
  py::object empty = inspect.attr("Signature").attr("empty");
  if (sig.returns_dict) annotations["return"] = builtins_attr("dict");
  fn.attr("__signature__") = inspect.attr("Signature")(
      ps, "return_annotation"_a = sig.returns_dict ? builtins_attr("dict") : empty);
  fn.attr("__annotations__") = annotations;
  fn.attr("__doc__") = py::str(doc);
}

// Binds a metric function of `m` whose arguments `sig` states; body(arguments) in the order
// of the signature's parameters. Metrics are called often on short columns: the call goes
// through the vector-call path.
template <class Body>
py::object def_metric(py::module_ m, const Signature& sig, const std::string& doc, Body body) {
  py::object fn = def_vector_function(
      m, binding_of(sig), [body](const Arguments& a) { return py::object(body(a)); });
  describe(fn, sig, doc);
  return fn;
}

// ---- the metric table ---------------------------------------------------------------------

constexpr const char* kPositive = "positive_outcome_label";
constexpr const char* kNegative = "negative_outcome_label";
constexpr const char* kOddsDoc =
    "Equal odds metric asks that both the true_pos_rate and true_neg_rate\nare equal\n";

// The confusion-matrix metrics. Each reads the predictions, the labels unless it counts
// predictions only, and one outcome value; a delegating metric returns the value of the
// module's rate of that name at call time.
struct ConfusionMetric {
  const char* name;
  Kind kind;
  bool reads_label;
  const char* outcome;  // the outcome keyword it reads, or nullptr
  const char* rate;     // the module's rate it delegates to, or nullptr
  py::handle Builtins::*slot;
  const char* label;  // the metric's name in tables (METRIC_LABELS)
  std::string doc;
};

const ConfusionMetric kConfusionMetrics[] = {
    {"accuracy", Kind::kAccuracy, true, nullptr, nullptr, &Builtins::accuracy, "Accuracy",
     "Accuracy = nr of correct predictions/ nr of predictions"},
    {"true_pos_rate", Kind::kTruePosRate, true, kPositive, nullptr, &Builtins::true_pos_rate, "True Positive Rate",
     "True Positive Rate = all correctly predicted Positive outcome labels /\n"
     "all Positive outcome labels"},
    {"true_neg_rate", Kind::kTrueNegRate, true, kNegative, nullptr, &Builtins::true_neg_rate, "True Negative Rate",
     "True Negative Rate = all correctly predicted Negative outcome labels /\n"
     "all Negative outcome labels"},
    {"demographic_parity", Kind::kDemographicParity, false, kPositive, nullptr,
     &Builtins::demographic_parity, "Demographic Parity",
     "Demographic parity = nr of predicted positive labels /\nnr of predictions"},
    {"equal_odds_tpr", Kind::kTruePosRate, true, kPositive, "true_pos_rate",
     &Builtins::equal_odds_tpr, "Equal Odds TPR",
     std::string(kOddsDoc) + "This function computes the true_pos_rate"},
    {"equal_odds_tnr", Kind::kTrueNegRate, true, kNegative, "true_neg_rate",
     &Builtins::equal_odds_tnr, "Equal Odds TNR",
     std::string(kOddsDoc) + "This function computes the true_neg_rate"},
    {"equal_opportunity", Kind::kTruePosRate, true, kPositive, "true_pos_rate",
     &Builtins::equal_opportunity, "Equal Opportunity", "Equal opportunity metric is the same as true_pos_rate"},
};

py::object def_confusion_metric(py::module_ m, const ConfusionMetric& row) {
  Signature sig{row.name, {{"pred", true}}, false, true, true};
  if (row.reads_label) sig.params.push_back({"label", true});
  if (row.outcome) sig.params.push_back({row.outcome, true});
  return def_metric(m, sig, row.doc, [m, row](const Arguments& a) -> py::object {
    const py::object pred = a[0];
    const py::object label = row.reads_label ? a[1] : py::object(py::none());
    const py::object outcome = row.outcome ? a.back() : py::object(py::none());
    if (row.rate) {
      py::dict kw;
      kw["pred"] = pred;
      kw["label"] = label;
      kw[row.outcome] = outcome;
      return one(row.name, m.attr(row.rate)(**kw)[row.rate]);
    }
    return one(row.name, py::float_(direct_value(row.kind, pred, label, outcome)));
  });
}

// The bias values every group comparison reads, after its own leading parameters.
std::vector<Param> group_params(std::vector<Param> leading) {
  for (const char* name : {"pred", "label", "protected", "data", "privileged", "unprivileged",
                           kPositive, kNegative}) {
    leading.push_back({name, true});
  }
  return leading;
}

MetricInputs inputs_from(const Arguments& a, std::size_t first) {
  return MetricInputs{a[first],     a[first + 1], a[first + 2], a[first + 3],
                      a[first + 4], a[first + 5], a[first + 6], a[first + 7]};
}

// ---- the module ---------------------------------------------------------------------------

void init_metrics(py::module_&) {
  py::module_ m = module("metrics");
  m.doc() = "Accuracy and fairness metrics of a model's predictions, over all rows and per group.";
  m.attr("np") = import("numpy");
  // The individual-fairness metrics' classes, imported when first read.
  lazy_attr(m, "NearestNeighbors", "sklearn.neighbors");
  lazy_attr(m, "StandardScaler", "sklearn.preprocessing");

  Builtins* b = &builtins();
  b->module = m;
  py::dict labels;
  for (const ConfusionMetric& row : kConfusionMetrics) {
    b->*row.slot = def_confusion_metric(m, row);
    labels[row.name] = row.label;
  }
  m.attr("METRIC_LABELS") = labels;

  // ---- group comparisons ----
  def_metric(m, {"metric_diff", group_params({{"metric", true}}), true, true, true},
             "The metric on the privileged rows minus the metric on the unprivileged rows\n"
             "(not-a-number when the unprivileged value is 0).",
             [](const Arguments& a) { return MetricEvaluation(inputs_from(a, 1)).difference(a[0]); });
  def_metric(m, {"metric_protected", group_params({{"metric", false}}), true, true, true},
             "The metric on the privileged and on the unprivileged rows, side by side:\n"
             "(\"privileged\", value, \"unprivileged\", value).",
             [](const Arguments& a) { return MetricEvaluation(inputs_from(a, 1)).by_group(a[0]); });

  def_metric(
      m,
      {"predictions_changed",
       {{"predi", false}, {"predf", false}, {kPositive, false}, {kNegative, false}},
       false, false, false},
      "Counts the rows whose prediction changed outcome between the baseline predictions\n"
      "predi and the new predictions predf.",
      [](const Arguments& a) {
        const py::object &positive = a[2], &negative = a[3];
        const Rows before(a[0], "predi"), after(a[1], "predf");
        require_same_rows(before, after);
        std::vector<std::uint8_t> sb, sa;
        const core::RowValues bv = before.codes(positive, negative, sb);
        const core::RowValues av = after.codes(positive, negative, sa);
        const core::MatchValue never = core::MatchValue::never();
        const auto c = core::count_prediction_changes(
            before.size(), bv, av, match_value(positive).value_or(never),
            match_value(negative).value_or(never));
        py::dict d;
        d["pos_outcome_changed"] = py::int_(c.positive_to_negative);
        d["neg_outcome_changed"] = py::int_(c.negative_to_positive);
        d["all_outcome_changed"] = py::int_(c.changed);
        d["count_all_pos_changed"] = py::int_(c.net_positive);
        d["count_all_neg_changed"] = py::int_(c.net_negative);
        return d;
      });

  // ---- individual fairness ----
  def_metric(
      m, {"individual_fairness", {{"data", true}, {"pred", true}}, true, true, true},
      "Consistency of the predictions: 1 minus the mean distance between each row's\n"
      "prediction and the mean prediction of its five nearest rows (itself included).",
      [](const Arguments& a) {
        const auto positions = find_neighbours(a[0]).positions;
        const auto n = static_cast<std::size_t>(positions.shape(0));
        const auto k = static_cast<std::size_t>(positions.shape(1));
        const Rows p(a[1], "pred");
        require_rows(p, n);
        const py::array_t<double> values = p.as_double();
        double score;
        {
          py::gil_scoped_release nogil;
          score = core::neighbour_consistency(values.data(), n, positions.data(), k,
                                              kConsistencyNeighbours);
        }
        return one("individual_fairness", py::float_(core::round_half_even(score, 2)));
      });

  def_metric(
      m,
      {kCounterfactual,
       {{"pred", true}, {"data", true}, {"protected", true}, {"privileged", true},
        {"unprivileged", true}, {kPositive, true}, {kNegative, true}},
       true, true, true},
      "This metric implements a counterfactual version:how many members of the "
      "unprivileged group with a negative outcome prediction,\n"
      "have among their nearest neighbor of the privileged group an instance that has a "
      "positive outcome prediction",
      [](const Arguments& a) {
        const py::object &positive = a[5], &negative = a[6];
        const auto positions = find_neighbours(a[1]).positions;
        const auto n = static_cast<std::size_t>(positions.shape(0));
        const auto k = static_cast<std::size_t>(positions.shape(1));
        const Rows p(a[0], "pred"), g(a[2], "protected");
        require_rows(p, n);
        require_rows(g, n);
        std::vector<std::uint8_t> pc(n), gc(n), ps, gs;
        const core::RowValues pv = p.codes(positive, negative, ps);
        const core::RowValues gv = g.codes(a[3], a[4], gs);
        const core::MatchValue never = core::MatchValue::never();
        core::encode_matches(pv, n, match_value(positive).value_or(never),
                             match_value(negative).value_or(never), pc.data());
        core::encode_matches(gv, n, match_value(a[3]).value_or(never),
                             match_value(a[4]).value_or(never), gc.data());
        const auto c = core::counterfactual_counts(pc.data(), gc.data(), n, positions.data(), k);
        // No unprivileged row predicted negative: the share has no rows to count, NaN.
        const double share = core::ratio_or_nan(c.qualifying, c.examined);
        return one(kCounterfactual, py::float_(core::round_half_even(share, 2)));
      });

  // The metric step's three result lists in one evaluation (one confusion count for all the
  // module's confusion-matrix metrics); internal.
  def_function(
      m, "_metric_families",
      [](py::object metrics, py::object pred, py::object label, py::object protected_,
         py::object data, py::object privileged, py::object unprivileged, py::object positive,
         py::object negative) {
        auto f = MetricEvaluation({pred, label, protected_, data, privileged, unprivileged,
                                   positive, negative})
                     .families(metrics);
        return py::make_tuple(f.overall, f.by_group, f.difference);
      },
      py::arg("metrics"), py::kw_only(), py::arg("pred"), py::arg("label"),
      py::arg("protected"), py::arg("data"), py::arg("privileged"), py::arg("unprivileged"),
      py::arg("positive_outcome_label"), py::arg("negative_outcome_label"));

}

}  // namespace
KELO_MODULE_INIT(order::kMetrics, init_metrics);
}  // namespace kelo
