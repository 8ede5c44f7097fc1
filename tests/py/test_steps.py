"""kelo_core.pipelines.steps: fitting, measuring, the data pipeline's KPIs, binning and the
module's namespace. The steps run against small stand-in pipelines: an object with the
members a step reads (name, id, store, model, get_model, project)."""
import decimal
import fractions
import logging
import math
import pickle
import types

import numpy as np
import pandas as pd
import pytest

import kelo_core
from kelo_core import BiasParams, Dataset, Store
from kelo_core.metrics import (accuracy, demographic_parity, equal_opportunity,
                               individual_fairness_cf, metric_diff, metric_protected,
                               true_pos_rate)
from kelo_core.pipeline import Step
from kelo_core.pipelines import steps as steps_module
from kelo_core.pipelines.steps import (BinningStep, CalculateMetricsStep, DataPipelineKPIsStep,
                                       FitModelStep, make_binned_dataset)

LOG = logging.getLogger("kelo_core.pipeline.test-steps")
BIAS = BiasParams("sex", 1, 0, 1, 0)
DEFAULT_LEVELS = [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]


# ---- stand-ins --------------------------------------------------------------------------

class FakeModel:
    """A model whose fit records its calls and whose predictions are fixed."""

    def __init__(self, fitted=None, predictions=None):
        self.model_fitted = fitted
        self.fits = []
        self.predictions = predictions
        self.predicted = []

    def fit(self, x, y):
        self.fits.append((x, y))
        self.model_fitted = "fitted"

    def predict(self, x):
        self.predicted.append(x)
        return self.predictions


class FakeProject:
    def __init__(self):
        self.calls = []

    def update_kpis(self, **kwargs):
        self.calls.append(kwargs)


def pipeline(model=None, store=None, name="P1", **extra):
    if store is None:
        store = Store()
        for key in ("computed_metrics", "protected_metrics", "diff_metrics", "kpis"):
            store.set_default(key, {})
    p = types.SimpleNamespace(name=name, id=-1, store=store, model=model,
                              project=FakeProject(), **extra)
    p.get_model = lambda: p.model
    return p


def dataset(x_train, x_valid, y_train=None, y_valid=None, p_train=None, p_valid=None, col=None,
            **kwargs):
    x_train, x_valid = np.asarray(x_train), np.asarray(x_valid)
    width = x_train.shape[1]
    names = ["f%d" % i for i in range(width)]
    col = col or {"features_col": names, "cat_col": [], "cont_col": names}

    def rows(values, n):
        return np.zeros(n, dtype=int) if values is None else np.asarray(values)
    return Dataset(x_train=x_train, y_train=rows(y_train, len(x_train)),
                   protected_train=rows(p_train, len(x_train)), x_valid=x_valid,
                   y_valid=rows(y_valid, len(x_valid)), protected_valid=rows(p_valid, len(x_valid)),
                   col=col, **kwargs)


def column(values):
    return np.asarray(values, dtype=float).reshape(-1, 1)


# ---- FitModelStep -----------------------------------------------------------------------

@pytest.mark.parametrize("fitted,refit,line", [
    (None, False, "Fitting model"),
    (None, True, "Fitting model"),
    ("fitted", True, "Refitting model"),
    ("fitted", False, None),
])
def test_fit_model_step_fits_unless_fitted_and_not_refitting(caplog, fitted, refit, line):
    model = FakeModel(fitted)
    x, y = np.ones((3, 2)), np.array([0, 1, 0])
    step = FitModelStep(x, y, refit=refit)
    with caplog.at_level(logging.INFO):
        assert step.execute(LOG, pipeline(model), extra="ignored") is None
    assert [r.getMessage() for r in caplog.records] == ([line] if line else [])
    assert model.fits == ([(x, y)] if line else [])


def test_fit_model_step_settings():
    step = FitModelStep("x", "y")
    assert (step.x, step.y, step.refit) == ("x", "y", True)
    assert step.__doc__ == "Step for training the model"
    with pytest.raises(TypeError):
        FitModelStep("x")


# ---- CalculateMetricsStep ---------------------------------------------------------------

PRED = np.array([1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 1])
LABEL = np.array([1, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1, 1])
GROUP = np.array([1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0])
KEYWORDS = dict(pred=PRED, label=LABEL, protected=GROUP, data=None, positive_outcome_label=1,
                negative_outcome_label=0, privileged=1, unprivileged=0)


@pytest.mark.parametrize("metrics,computed,grouped,diffs", [
    ([true_pos_rate], ["true_pos_rate"], ["true_pos_rate"], []),
    ([], [], [], []),
    ([equal_opportunity], [], ["equal_opportunity"], ["equal_opportunity"]),
    ([individual_fairness_cf], ["individual_fairness_cf"], [], []),
    ([demographic_parity], ["demographic_parity"], ["demographic_parity"],
     ["demographic_parity"]),
    ([accuracy, demographic_parity], ["accuracy", "demographic_parity"],
     ["accuracy", "demographic_parity"], ["demographic_parity"]),
])
def test_metric_families_follow_the_metric_names(caplog, metrics, computed, grouped, diffs):
    x = np.random.default_rng(1).normal(size=(len(PRED), 2))
    # without a metric the bias parameters are never read
    step = CalculateMetricsStep(x=x, pred=PRED, label=LABEL, protected=GROUP,
                                bias_params=BIAS if metrics else None, metrics=metrics)
    p = pipeline()
    with caplog.at_level(logging.INFO):
        step.execute(LOG, p, extra="ignored")
    assert caplog.records[-1].getMessage() == "Computed metrics for the initial dataset"
    store = p.store
    names = lambda results: [next(iter(r)) for r in results]  # noqa: E731
    assert names(store.computed_metrics["P1"]) == computed
    assert names(store.protected_metrics["P1"]) == grouped
    assert names(store.diff_metrics["P1"]) == diffs
    # Each element is what the metric function or the group comparison gives.
    for fn in metrics:
        name = fn.__name__
        if name in computed:
            expected = fn(**dict(KEYWORDS, data=x))
            assert store.computed_metrics["P1"][computed.index(name)] == expected
        if name in grouped:
            assert store.protected_metrics["P1"][grouped.index(name)] == metric_protected(
                fn, **dict(KEYWORDS, data=x))


def test_metric_step_writes_under_the_name_and_replaces_its_own_entries():
    store = Store()
    for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
        store.set_default(key, {})
    step = CalculateMetricsStep(pred=PRED, label=LABEL, protected=GROUP, bias_params=BIAS,
                                metrics=[accuracy, demographic_parity])
    for name in ("P1", "P1", "P2"):
        step.execute(LOG, pipeline(store=store, name=name))
    assert set(store.computed_metrics) == {"P1", "P2"}
    assert len(store.computed_metrics["P1"]) == 2 and len(store.diff_metrics["P1"]) == 1
    assert store.diff_metrics["P2"] == [metric_diff(demographic_parity, **KEYWORDS)]


def test_metric_step_predicts_once_and_keeps_the_predictions():
    model = FakeModel("fitted", predictions=PRED)
    step = CalculateMetricsStep(x=np.ones((12, 1)), label=LABEL, protected=GROUP, bias_params=BIAS)
    p = pipeline(model)
    step.execute(LOG, p)
    first = dict(p.store.computed_metrics)
    model.predictions = 1 - PRED  # a refitted model would predict otherwise
    step.execute(LOG, p)
    assert len(model.predicted) == 1 and step.pred is PRED
    assert p.store.computed_metrics == first
    # With predictions given the model is never read.
    CalculateMetricsStep(pred=PRED, label=LABEL, protected=GROUP, bias_params=BIAS).execute(
        LOG, pipeline(None))


def test_metric_step_default_metrics_are_one_shared_list():
    a, b = CalculateMetricsStep(), CalculateMetricsStep()
    assert a.metrics == [true_pos_rate] and a.metrics is b.metrics
    assert CalculateMetricsStep.__doc__ is None


def test_metric_step_writes_through_the_parent_and_stops_at_a_missing_mapping(caplog):
    parent = Store()
    parent.computed_metrics = {}
    child = Store(parent)
    step = CalculateMetricsStep(pred=PRED, label=LABEL, protected=GROUP, bias_params=BIAS)
    with caplog.at_level(logging.INFO), pytest.raises(AttributeError, match="protected_metrics"):
        step.execute(LOG, pipeline(store=child))
    assert list(parent.computed_metrics) == ["P1"]
    assert "Computed metrics" not in caplog.text


def test_metric_step_failures_leave_the_store_alone():
    def broken(**kwargs):
        raise RuntimeError("metric failed")
    p = pipeline()
    step = CalculateMetricsStep(pred=PRED, label=LABEL, protected=GROUP, bias_params=BIAS,
                                metrics=[accuracy, broken])
    with pytest.raises(RuntimeError, match="metric failed"):
        step.execute(LOG, p)
    assert p.store.computed_metrics == {}
    for rows in (12, 0):  # no model to predict with, even for no rows
        with pytest.raises(AttributeError):
            CalculateMetricsStep(x=np.ones((rows, 1)), label=LABEL[:rows],
                                 protected=GROUP[:rows], bias_params=BIAS).execute(
                LOG, pipeline(None))


# ---- DataPipelineKPIsStep ---------------------------------------------------------------

def kpi_rows(groups):
    """Validation rows from (group, label, prediction, count) tuples."""
    group, label, pred = [], [], []
    for g, y, p, n in groups:
        group += [g] * n
        label += [y] * n
        pred += [p] * n
    return np.array(group), np.array(label), np.array(pred)


def kpi_pipeline(groups, tags=("data pipeline",), fitted="fitted"):
    group, label, pred = kpi_rows(groups)
    x_valid = np.zeros((len(label), 1))
    ds = dataset(np.zeros((2, 1)), x_valid, y_train=[0, 1], y_valid=label, p_valid=group)
    p = pipeline(FakeModel(fitted, predictions=pred))
    p.store.dataset, p.store.bias_params, p.store.tags = ds, BIAS, list(tags)
    return p


KPI_KEYS = ["percentage_fn_privileged", "percentage_fn_unprivileged",
            "diff_priv_unpriv_due_mislabel", "nr_customers_mislabeled_due_bias",
            "additional_good_customers_potential_gain"]


def same(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b and type(a) is type(b) and math.copysign(1, a) == math.copysign(1, b)


@pytest.mark.parametrize("groups,expected", [
    # 10 of 40 privileged and 15 of 30 unprivileged actual positives predicted negative
    ([(1, 1, 0, 10), (1, 1, 1, 30), (0, 1, 0, 15), (0, 1, 1, 15), (0, 0, 0, 5)],
     [25.0, 50.0, 25.0, 3.75, 12.5]),
    # the unprivileged rate is the lower one: clamped to the integer 0
    ([(1, 1, 0, 20), (1, 1, 1, 20), (0, 1, 0, 3), (0, 1, 1, 27)], [50.0, 10.0, 0, 0, 0]),
    # no unprivileged false negatives: a negative zero stays
    ([(1, 1, 0, 5), (1, 1, 1, 35), (0, 1, 1, 30)], [12.5, 0.0, 0, -0.0, -0.0]),
    # equal rates: floating-point zeros
    ([(1, 1, 0, 10), (1, 1, 1, 30), (0, 1, 0, 5), (0, 1, 1, 15)], [25.0, 25.0, 0.0, 0.0, 0.0]),
    # a group without actual positives
    ([(1, 0, 0, 10), (0, 1, 0, 3), (0, 1, 1, 7)], [math.nan, 30.0, math.nan, math.nan, math.nan]),
    ([(1, 1, 0, 2), (1, 1, 1, 2), (0, 0, 1, 4)], [50.0, math.nan, math.nan, math.nan, math.nan]),
    # rows of another group and labels other than the negative one count as described
    ([(1, 1, 0, 1), (1, 1, 2, 1), (2, 1, 0, 9), (0, 1, 0, 1), (0, 1, 1, 1)],
     [50.0, 50.0, 0.0, 0.0, 0.0]),
    # an empty validation split
    ([], [math.nan] * 5),
])
def test_kpis_of_the_validation_rows(groups, expected):
    p = kpi_pipeline(groups)
    DataPipelineKPIsStep().execute(LOG, p)
    kpis = p.store.kpis
    assert [k for k in kpis] == ["nr_pipelines_run", "types_pipeline_run"] + KPI_KEYS + [
        "decrease_in_diff_priv_unpriv_due_mislabel",
        "decrease_in_nr_customers_mislabeled_due_bias",
        "percentage_capture_additional_good_customers"]
    for key, value in zip(KPI_KEYS, expected):
        assert same(kpis[key], value), (key, kpis[key], value)
    [call] = p.project.calls
    entry = call["data_pipeline_kpis"]
    assert list(entry)[:4] == ["pipeline_id", "pipeline_name", "nr_issues_tested",
                               "nr_issues_found"]
    assert entry["pipeline_id"] == -1 and entry["pipeline_name"] == "P1"
    assert list(entry)[4:] == list(kpis)[2:]
    assert all(same(entry[k], kpis[k]) for k in KPI_KEYS)
    assert call["nr_pipelines_run"] == 1
    if not groups:
        assert p.model.predicted == []  # nothing to ask the estimator


def test_kpi_step_reports_the_tags_and_fits_an_unfitted_model(caplog):
    p = kpi_pipeline([(1, 1, 0, 1), (0, 1, 0, 1)], tags=["data pipeline", "x", "data pipeline"],
                     fitted=None)
    step = DataPipelineKPIsStep()
    assert step.type == "data pipeline"
    with caplog.at_level(logging.INFO):
        step.execute(LOG, p)
    assert "Fitting model on the baseline pipeline dataset" in caplog.text
    assert len(p.model.fits) == 1
    assert sorted(p.store.kpis["types_pipeline_run"]) == ["data pipeline", "x"]
    assert p.project.calls[0]["types_pipeline_run"] is p.store.tags
    assert p.store.kpis["nr_pipelines_run"] == 1


@pytest.mark.parametrize("missing,message", [
    ("dataset", "There is no dataset available for the baseline pipeline"),
    ("get_model", "There is no model available for the baseline pipeline"),
])
def test_kpi_step_logs_a_missing_dataset_or_model_and_returns(caplog, missing, message):
    p = kpi_pipeline([(1, 1, 0, 1)])
    if missing == "dataset":
        p.store = Store()
        p.store.kpis, p.store.tags = {}, ["data pipeline"]
    else:
        del p.get_model
    DataPipelineKPIsStep().execute(LOG, p)
    [record] = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert record.getMessage() == message and record.exc_info[0] is AttributeError
    assert p.project.calls == []
    assert list(p.store.kpis) == ["nr_pipelines_run", "types_pipeline_run"]


def test_kpi_step_takes_exactly_the_logger_and_the_pipeline():
    with pytest.raises(TypeError):
        DataPipelineKPIsStep().execute(LOG, pipeline(), extra=1)
    with pytest.raises(TypeError):
        DataPipelineKPIsStep("anything")
    p = kpi_pipeline([(1, 1, 0, 1)])
    del p.store.tags
    with pytest.raises(AttributeError, match="tags"):
        DataPipelineKPIsStep().execute(LOG, p)


# ---- BinningStep --------------------------------------------------------------------------

def binned(x_train, x_valid, step=None, **kwargs):
    p = pipeline()
    p.store.dataset = dataset(x_train, x_valid, **kwargs)
    (step or BinningStep()).execute(LOG, p)
    return p.store


def test_binning_levels():
    a, b = BinningStep(), BinningStep()
    assert a.binning_quantiles == DEFAULT_LEVELS and a.binning_quantiles is not b.binning_quantiles
    assert type(a.binning_quantiles[0]) is int
    for empty in (None, []):
        assert BinningStep(empty).binning_quantiles == DEFAULT_LEVELS
    assert BinningStep.__doc__.startswith(" Bin the dataset")
    with pytest.raises(ValueError):
        BinningStep(np.array([0.1, 0.5]))


@pytest.mark.parametrize("train,valid,levels,thresholds,train_bins,valid_bins", [
    (range(1, 12), [0.5, 1, 1.5, 10.5, 100], None, list(range(1, 11)),
     [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10], [0, 0, 1, 10, 10]),
    ([1] * 10 + [2], [1.5], None, [1] * 10, [0] * 10 + [10], [10]),
    ([3] * 5, [3, 4], None, [3] * 10, [0] * 5, [0, 10]),
    ([1, 2, 3, 4], [2.5], [0.5], [2.5], [0, 0, 1, 1], [0]),
    # missing values: thresholds from the values present, missing stays missing
    ([np.nan, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11], [np.nan, 11], None, list(range(1, 11)),
     [np.nan, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10], [np.nan, 10]),
])
def test_binning_matches_numpy(train, valid, levels, thresholds, train_bins, valid_bins):
    train, valid = column(list(train)), column(valid)
    store = binned(train, valid, BinningStep(levels))
    t = store.feature_thresholds["f0"]
    assert t.dtype == np.float64 and t.tolist() == thresholds
    out = store.binned_dataset
    np.testing.assert_array_equal(out.x_train[:, 0], train_bins)
    np.testing.assert_array_equal(out.x_valid[:, 0], valid_bins)
    present = ~np.isnan(train[:, 0])
    if present.all():  # the plain numpy reading of the same rule
        q = np.quantile(train[:, 0], BinningStep(levels).binning_quantiles)
        np.testing.assert_array_equal(t, q)
        np.testing.assert_array_equal(out.x_valid[:, 0], np.digitize(valid[:, 0], q, right=True))


def test_binning_reads_objects_that_are_all_numbers_as_those_numbers():
    # A column of Decimals, Fractions and numpy integers, a signaling NaN among them, bins as
    # the float column of those numbers, the NaN missing.
    kinds = [decimal.Decimal, fractions.Fraction, np.int16, int]
    train = [np.nan] + list(range(1, 12))
    objects = [decimal.Decimal("sNaN")] + [kinds[v % 4](v) for v in range(1, 12)]
    valid = [None, fractions.Fraction(21, 2), np.uint8(3)]
    numbers = binned(column(train), column([np.nan, 10.5, 3]))
    store = binned(np.array(objects, dtype=object).reshape(-1, 1),
                   np.array(valid, dtype=object).reshape(-1, 1))
    np.testing.assert_array_equal(store.feature_thresholds["f0"],
                                  numbers.feature_thresholds["f0"])
    for part in ("x_train", "x_valid"):
        np.testing.assert_array_equal(getattr(store.binned_dataset, part),
                                      getattr(numbers.binned_dataset, part))


def test_binning_copies_other_columns_and_keeps_the_source():
    rng = np.random.default_rng(3)
    x_train = np.column_stack([rng.normal(size=50), rng.integers(0, 4, 50), rng.normal(size=50)])
    x_valid = np.column_stack([rng.normal(size=20), rng.integers(0, 4, 20), rng.normal(size=20)])
    col = {"features_col": ["a", "c", "b"], "cat_col": ["c"], "cont_col": ["b", "a", "zzz"]}
    source = dataset(x_train, x_valid, col=col, y_train=np.arange(50), name="source")
    source_train = x_train.copy()
    p = pipeline()
    p.store.dataset = source
    BinningStep().execute(LOG, p)
    out = p.store.binned_dataset
    assert list(p.store.feature_thresholds) == ["a", "b"]
    assert out.x_train.dtype == np.float64 and out.x_train.shape == (50, 3)
    np.testing.assert_array_equal(out.x_train[:, 1], x_train[:, 1])
    np.testing.assert_array_equal(out.x_valid[:, 1], x_valid[:, 1])
    assert set(np.unique(out.x_train[:, [0, 2]])) <= set(range(11))
    assert out.y_train is source.y_train and out.protected_valid is source.protected_valid
    assert out.col is source.col and out.name is None
    assert out.history[:-1] == source.history and len(out.history) == len(source.history) + 1
    assert out.id != source.id and not out.x_train.flags.writeable
    np.testing.assert_array_equal(source.x_train, source_train)


def test_binning_of_frames_of_integers():
    frame = pd.DataFrame({"age": [20, 30, 40, 50], "n": [1, 2, 3, 4]})
    store = binned(frame.to_numpy(), frame.to_numpy()[:2],
                   col={"features_col": ["age", "n"], "cat_col": ["n"], "cont_col": ["age"]})
    np.testing.assert_array_equal(store.binned_dataset.x_train, [[0, 1], [4, 2], [7, 3], [10, 4]])


def test_binning_without_continuous_columns(caplog):
    store = binned(column([1, 2]), column([3]),
                   col={"features_col": ["f0"], "cat_col": ["f0"], "cont_col": []})
    assert store.feature_thresholds == {}
    np.testing.assert_array_equal(store.binned_dataset.x_train, [[1.0], [2.0]])
    with caplog.at_level(logging.INFO):
        store = binned(column([1, 2]), column([3]),
                       col={"features_col": ["f0"], "cat_col": [], "cont_col": None})
    assert "Nothing to bin, all columns have continuous data" in caplog.text
    assert store.get("binned_dataset", None) is None
    assert store.get("feature_thresholds", None) is None


@pytest.mark.parametrize("levels,col,error", [
    ([0.5, 1.5], None, ValueError),
    ([0.9, 0.1, 0.5], None, ValueError),  # thresholds that are not monotonic
    (None, {"features_col": ["f0", "f1"], "cat_col": [], "cont_col": ["f0"]}, IndexError),
    (None, {"features_col": ["f0"], "cat_col": []}, KeyError),
])
def test_binning_failures_leave_the_store_as_it_was(levels, col, error):
    p = pipeline()
    p.store.dataset = dataset(column(range(10)), column([1]), col=col)
    p.store.binned_dataset = "before"
    with pytest.raises(error):
        BinningStep(levels).execute(LOG, p)
    assert p.store.binned_dataset == "before" and p.store.get("feature_thresholds", None) is None
    with pytest.raises(TypeError):
        BinningStep().execute(LOG, p, extra=1)


def test_make_binned_dataset():
    parent = dataset(column([1, 2]), column([3]), name="parent")
    args = [np.ones((2, 1)), np.array([0, 1]), np.array([1, 1]), np.ones((1, 1)), np.array([1]),
            np.array([0]), parent.col, "binned"]
    out = make_binned_dataset(parent, *args)
    assert out.x_train is args[0] and out.protected_valid is args[5] and out.name == "binned"
    assert out.history[:-1] == parent.history
    assert make_binned_dataset.__doc__ == " create a binned dataset"
    assert pickle.loads(pickle.dumps(make_binned_dataset)) is make_binned_dataset


# ---- the module ---------------------------------------------------------------------------

def test_module_namespace_and_published_names():
    for name in ("Logger", "Callable", "List", "np", "KMeans", "entropy", "NearestNeighbors",
                 "StandardScaler", "pd", "accuracy", "metric_diff", "predictions_changed",
                 "true_pos_rate", "metric_protected", "Model", "Step", "Dataset",
                 "flag_biased_groups", "split_dataset"):
        assert hasattr(steps_module, name), name
    assert steps_module.np is np and steps_module.pd is pd and steps_module.Step is Step
    for cls in (FitModelStep, CalculateMetricsStep, DataPipelineKPIsStep, BinningStep):
        assert cls.__bases__ == (Step,) and cls.__module__ == "kelo_core.pipelines.steps"
        assert getattr(kelo_core, cls.__name__) is cls
        assert getattr(kelo_core.pipelines, cls.__name__) is cls
        assert repr(cls.__new__(cls)) == "<Step: %s>" % cls.__name__
    assert kelo_core.make_binned_dataset is make_binned_dataset


def test_steps_pickle_with_their_settings():
    step = CalculateMetricsStep(pred=PRED, label=LABEL, metrics=[accuracy, true_pos_rate])
    again = pickle.loads(pickle.dumps(step))
    assert type(again) is CalculateMetricsStep and again.metrics[0] is accuracy
    np.testing.assert_array_equal(again.pred, PRED)
    assert pickle.loads(pickle.dumps(BinningStep([0.5]))).binning_quantiles == [0.5]
