// kelo_core.metrics: accuracy and fairness metrics of a model's predictions.
//
// Every metric takes keyword arguments that default to None, ignores keywords it does not use
// and returns a one-entry dict keyed by its own name. The confusion-matrix metrics count in one
// native pass (kelo/confusion.hpp); the group comparisons recognise them and count both groups
// in that same pass instead of selecting rows. The individual-fairness metrics leave the
// neighbour search to scikit-learn (its tie order decides which rows are neighbours) and
// aggregate its result natively (kelo/neighbours.hpp).
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "kelo/checks.hpp"
#include "kelo/confusion.hpp"
#include "kelo/float_ops.hpp"
#include "kelo/neighbours.hpp"
#include "kelo_core/bind/common.hpp"
#include "kelo_core/bind/rows.hpp"
#include "kelo_core/metrics.hpp"

namespace kelo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kCounterfactual = "individual_fairness_cf";
constexpr std::size_t kNeighbours = 10;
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

// Counts for one metric called directly, comparing only with the outcome value the metric
// reads (a value it ignores never decides how the rows are compared).
core::ConfusionTable count_for(Kind kind, py::handle pred, py::handle label, py::handle positive,
                               py::handle negative) {
  const py::object none = py::none();
  const Rows p(pred, "pred");
  // demographic parity reads no labels: the predictions stand in for them
  const Rows l = kind == Kind::kDemographicParity ? p : Rows(label, "label");
  const bool reads_positive = kind == Kind::kTruePosRate || kind == Kind::kDemographicParity;
  const bool reads_negative = kind == Kind::kTrueNegRate;
  return confusion(p, l, nullptr, reads_positive ? positive : py::handle(none),
                   reads_negative ? negative : py::handle(none), none, none);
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

// Positions of the ten nearest rows of every row of `data` in the standardised feature
// space, nearest first (an n x 10 int64 array).
py::array_t<std::int64_t, py::array::c_style> neighbour_positions(py::handle data) {
  py::object scaler = import("sklearn.preprocessing").attr("StandardScaler")();
  scaler.attr("fit")(data);
  py::object scaled = scaler.attr("transform")(data);
  py::object search = import("sklearn.neighbors")
                          .attr("NearestNeighbors")("n_neighbors"_a = kNeighbours,
                                                    "algorithm"_a = "ball_tree");
  search.attr("fit")(scaled);
  py::tuple found = search.attr("kneighbors")(scaled);
  auto positions =
      py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(found[1]);
  if (!positions) throw py::error_already_set();
  return positions;
}

void require_rows(const Rows& rows, std::size_t n) {
  core::require_same_length(rows.size(), n, std::string(rows.what()) + " and data");
}

// ---- signatures ---------------------------------------------------------------------------

struct Param {
  const char* name;
  bool has_default;
};

// inspect.signature and the annotations of a bound metric function.
void describe(py::object fn, std::initializer_list<Param> params, bool var_positional,
              bool var_keyword, bool returns_dict, const char* doc) {
  py::module_ inspect = import("inspect");
  py::object P = inspect.attr("Parameter");
  py::list ps;
  for (const Param& p : params) {
    if (p.has_default) {
      ps.append(P(p.name, P.attr("POSITIONAL_OR_KEYWORD"), "default"_a = py::none()));
    } else {
      ps.append(P(p.name, P.attr("POSITIONAL_OR_KEYWORD")));
    }
  }
  if (var_positional) ps.append(P("args", P.attr("VAR_POSITIONAL")));
  if (var_keyword) ps.append(P("kwargs", P.attr("VAR_KEYWORD")));
  py::dict annotations;
  py::object empty = inspect.attr("Signature").attr("empty");
  if (returns_dict) annotations["return"] = builtins_attr("dict");
  fn.attr("__signature__") = inspect.attr("Signature")(
      ps, "return_annotation"_a = returns_dict ? builtins_attr("dict") : empty);
  fn.attr("__annotations__") = annotations;
  fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
}

// ---- the module ---------------------------------------------------------------------------

void init_metrics(py::module_&) {
  py::module_ m = module("metrics");
  m.doc() = "Accuracy and fairness metrics of a model's predictions, over all rows and per group.";
  // Imported when the module loads, as the individual-fairness metrics need them.
  m.attr("np") = import("numpy");
  m.attr("NearestNeighbors") = import("sklearn.neighbors").attr("NearestNeighbors");
  m.attr("StandardScaler") = import("sklearn.preprocessing").attr("StandardScaler");

  Builtins* b = &builtins();
  b->module = m;
  const auto none = py::none();

  py::object accuracy = def_function(
      m, "accuracy",
      [](py::object pred, py::object label, py::kwargs) {
        const auto t = count_for(Kind::kAccuracy, pred, label, py::none(), py::none());
        return one("accuracy", py::float_(core::accuracy(t, Group::kAll)));
      },
      py::arg("pred") = none, py::arg("label") = none);
  describe(accuracy, {{"pred", true}, {"label", true}}, false, true, true,
           "Accuracy = nr of correct predictions/ nr of predictions");
  b->accuracy = accuracy;

  py::object tpr = def_function(
      m, "true_pos_rate",
      [](py::object pred, py::object label, py::object positive, py::kwargs) {
        const auto t = count_for(Kind::kTruePosRate, pred, label, positive, py::none());
        return one("true_pos_rate", py::float_(core::true_pos_rate(t, Group::kAll)));
      },
      py::arg("pred") = none, py::arg("label") = none,
      py::arg("positive_outcome_label") = none);
  describe(tpr, {{"pred", true}, {"label", true}, {"positive_outcome_label", true}}, false,
           true, true,
           "True Positive Rate = all correctly predicted Positive outcome labels /\n"
           "all Positive outcome labels");
  b->true_pos_rate = tpr;

  py::object tnr = def_function(
      m, "true_neg_rate",
      [](py::object pred, py::object label, py::object negative, py::kwargs) {
        const auto t = count_for(Kind::kTrueNegRate, pred, label, py::none(), negative);
        return one("true_neg_rate", py::float_(core::true_neg_rate(t, Group::kAll)));
      },
      py::arg("pred") = none, py::arg("label") = none,
      py::arg("negative_outcome_label") = none);
  describe(tnr, {{"pred", true}, {"label", true}, {"negative_outcome_label", true}}, false,
           true, true,
           "True Negative Rate = all correctly predicted Negative outcome labels /\n"
           "all Negative outcome labels");
  b->true_neg_rate = tnr;

  py::object dp = def_function(
      m, "demographic_parity",
      [](py::object pred, py::object positive, py::kwargs) {
        const auto t =
            count_for(Kind::kDemographicParity, pred, py::none(), positive, py::none());
        return one("demographic_parity", py::float_(core::demographic_parity(t, Group::kAll)));
      },
      py::arg("pred") = none, py::arg("positive_outcome_label") = none);
  describe(dp, {{"pred", true}, {"positive_outcome_label", true}}, false, true, true,
           "Demographic parity = nr of predicted positive labels /\nnr of predictions");
  b->demographic_parity = dp;

  // The three delegating metrics look the rate up in the module when they are called.
  auto delegate = [m](const char* rate, const char* outcome_kw, py::object pred,
                      py::object label, py::object outcome) -> py::object {
    py::dict kw;
    kw["pred"] = pred;
    kw["label"] = label;
    kw[outcome_kw] = outcome;
    return m.attr(rate)(**kw)[rate];
  };
  const char* odds_doc =
      "Equal odds metric asks that both the true_pos_rate and true_neg_rate\nare equal\n";
  py::object odds_tpr = def_function(
      m, "equal_odds_tpr",
      [delegate](py::object pred, py::object label, py::object positive, py::kwargs) {
        return one("equal_odds_tpr",
                   delegate("true_pos_rate", "positive_outcome_label", pred, label, positive));
      },
      py::arg("pred") = none, py::arg("label") = none,
      py::arg("positive_outcome_label") = none);
  describe(odds_tpr, {{"pred", true}, {"label", true}, {"positive_outcome_label", true}}, false,
           true, true, (std::string(odds_doc) + "This function computes the true_pos_rate").c_str());
  b->equal_odds_tpr = odds_tpr;

  py::object odds_tnr = def_function(
      m, "equal_odds_tnr",
      [delegate](py::object pred, py::object label, py::object negative, py::kwargs) {
        return one("equal_odds_tnr",
                   delegate("true_neg_rate", "negative_outcome_label", pred, label, negative));
      },
      py::arg("pred") = none, py::arg("label") = none,
      py::arg("negative_outcome_label") = none);
  describe(odds_tnr, {{"pred", true}, {"label", true}, {"negative_outcome_label", true}}, false,
           true, true, (std::string(odds_doc) + "This function computes the true_neg_rate").c_str());
  b->equal_odds_tnr = odds_tnr;

  py::object opportunity = def_function(
      m, "equal_opportunity",
      [delegate](py::object pred, py::object label, py::object positive, py::kwargs) {
        return one("equal_opportunity",
                   delegate("true_pos_rate", "positive_outcome_label", pred, label, positive));
      },
      py::arg("pred") = none, py::arg("label") = none,
      py::arg("positive_outcome_label") = none);
  describe(opportunity, {{"pred", true}, {"label", true}, {"positive_outcome_label", true}},
           false, true, true, "Equal opportunity metric is the same as true_pos_rate");
  b->equal_opportunity = opportunity;

  // ---- group comparisons ----
  const std::initializer_list<Param> group_params = {
      {"metric", true},       {"pred", true},         {"label", true},
      {"protected", true},    {"data", true},         {"privileged", true},
      {"unprivileged", true}, {"positive_outcome_label", true},
      {"negative_outcome_label", true}};

  py::object diff = def_function(
      m, "metric_diff",
      [](py::object metric, py::object pred, py::object label, py::object protected_,
         py::object data, py::object privileged, py::object unprivileged, py::object positive,
         py::object negative, py::args, py::kwargs) {
        return MetricEvaluation({pred, label, protected_, data, privileged, unprivileged,
                                 positive, negative})
            .difference(metric);
      },
      py::arg("metric") = none, py::arg("pred") = none, py::arg("label") = none,
      py::arg("protected") = none, py::arg("data") = none, py::arg("privileged") = none,
      py::arg("unprivileged") = none, py::arg("positive_outcome_label") = none,
      py::arg("negative_outcome_label") = none);
  describe(diff, group_params, true, true, true,
           "The metric on the privileged rows minus the metric on the unprivileged rows\n"
           "(not-a-number when the unprivileged value is 0).");

  py::object prot = def_function(
      m, "metric_protected",
      [](py::object metric, py::object pred, py::object label, py::object protected_,
         py::object data, py::object privileged, py::object unprivileged, py::object positive,
         py::object negative, py::args, py::kwargs) {
        return MetricEvaluation({pred, label, protected_, data, privileged, unprivileged,
                                 positive, negative})
            .by_group(metric);
      },
      py::arg("metric"), py::arg("pred") = none, py::arg("label") = none,
      py::arg("protected") = none, py::arg("data") = none, py::arg("privileged") = none,
      py::arg("unprivileged") = none, py::arg("positive_outcome_label") = none,
      py::arg("negative_outcome_label") = none);
  {
    std::initializer_list<Param> params = {
        {"metric", false},      {"pred", true},         {"label", true},
        {"protected", true},    {"data", true},         {"privileged", true},
        {"unprivileged", true}, {"positive_outcome_label", true},
        {"negative_outcome_label", true}};
    describe(prot, params, true, true, true,
             "The metric on the privileged and on the unprivileged rows, side by side:\n"
             "(\"privileged\", value, \"unprivileged\", value).");
  }

  py::object changed = def_function(
      m, "predictions_changed",
      [](py::object predi, py::object predf, py::object positive, py::object negative) {
        const Rows before(predi, "predi"), after(predf, "predf");
        require_same_rows(before, after);
        std::vector<std::uint8_t> sb, sa;
        const core::RowValues b = before.codes(positive, negative, sb);
        const core::RowValues a = after.codes(positive, negative, sa);
        const core::MatchValue never = core::MatchValue::never();
        const auto c = core::count_prediction_changes(
            before.size(), b, a, match_value(positive).value_or(never),
            match_value(negative).value_or(never));
        py::dict d;
        d["pos_outcome_changed"] = py::int_(c.positive_to_negative);
        d["neg_outcome_changed"] = py::int_(c.negative_to_positive);
        d["all_outcome_changed"] = py::int_(c.changed);
        d["count_all_pos_changed"] = py::int_(c.net_positive);
        d["count_all_neg_changed"] = py::int_(c.net_negative);
        return d;
      },
      py::arg("predi"), py::arg("predf"), py::arg("positive_outcome_label"),
      py::arg("negative_outcome_label"));
  describe(changed,
           {{"predi", false}, {"predf", false}, {"positive_outcome_label", false},
            {"negative_outcome_label", false}},
           false, false, false,
           "Counts the rows whose prediction changed outcome between the baseline predictions\n"
           "predi and the new predictions predf.");

  // ---- individual fairness ----
  py::object consistency = def_function(
      m, "individual_fairness",
      [](py::object data, py::object pred, py::args, py::kwargs) {
        const auto positions = neighbour_positions(data);
        const auto n = static_cast<std::size_t>(positions.shape(0));
        const auto k = static_cast<std::size_t>(positions.shape(1));
        const Rows p(pred, "pred");
        require_rows(p, n);
        const py::array_t<double> values = p.as_double();
        double score;
        {
          py::gil_scoped_release nogil;
          score = core::neighbour_consistency(values.data(), n, positions.data(), k,
                                              kConsistencyNeighbours);
        }
        return one("individual_fairness", py::float_(core::round_half_even(score, 2)));
      },
      py::arg("data") = none, py::arg("pred") = none);
  describe(consistency, {{"data", true}, {"pred", true}}, true, true, true,
           "Consistency of the predictions: 1 minus the mean distance between each row's\n"
           "prediction and the mean prediction of its five nearest rows (itself included).");

  py::object counterfactual = def_function(
      m, kCounterfactual,
      [](py::object pred, py::object data, py::object protected_, py::object privileged,
         py::object unprivileged, py::object positive, py::object negative, py::args,
         py::kwargs) {
        const auto positions = neighbour_positions(data);
        const auto n = static_cast<std::size_t>(positions.shape(0));
        const auto k = static_cast<std::size_t>(positions.shape(1));
        const Rows p(pred, "pred"), g(protected_, "protected");
        require_rows(p, n);
        require_rows(g, n);
        std::vector<std::uint8_t> pc(n), gc(n), ps, gs;
        const core::RowValues pv = p.codes(positive, negative, ps);
        const core::RowValues gv = g.codes(privileged, unprivileged, gs);
        const core::MatchValue never = core::MatchValue::never();
        core::encode_matches(pv, n, match_value(positive).value_or(never),
                             match_value(negative).value_or(never), pc.data());
        core::encode_matches(gv, n, match_value(privileged).value_or(never),
                             match_value(unprivileged).value_or(never), gc.data());
        const auto c = core::counterfactual_counts(pc.data(), gc.data(), n, positions.data(), k);
        // No unprivileged row predicted negative: the share has no rows to count, NaN.
        const double share = core::ratio_or_nan(c.qualifying, c.examined);
        return one(kCounterfactual, py::float_(core::round_half_even(share, 2)));
      },
      py::arg("pred") = none, py::arg("data") = none, py::arg("protected") = none,
      py::arg("privileged") = none, py::arg("unprivileged") = none,
      py::arg("positive_outcome_label") = none, py::arg("negative_outcome_label") = none);
  describe(counterfactual,
           {{"pred", true}, {"data", true}, {"protected", true}, {"privileged", true},
            {"unprivileged", true}, {"positive_outcome_label", true},
            {"negative_outcome_label", true}},
           true, true, true,
           "This metric implements a counterfactual version:how many members of the "
           "unprivileged group with a negative outcome prediction,\n"
           "have among their nearest neighbor of the privileged group an instance that has a "
           "positive outcome prediction");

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

  py::dict labels;
  labels["accuracy"] = "Accuracy";
  labels["true_pos_rate"] = "True Positive Rate";
  labels["true_neg_rate"] = "True Negative Rate";
  labels["demographic_parity"] = "Demographic Parity";
  labels["equal_odds_tpr"] = "Equal Odds TPR";
  labels["equal_odds_tnr"] = "Equal Odds TNR";
  labels["equal_opportunity"] = "Equal Opportunity";
  m.attr("METRIC_LABELS") = labels;
}

}  // namespace
KELO_MODULE_INIT(order::kMetrics, init_metrics);
}  // namespace kelo
