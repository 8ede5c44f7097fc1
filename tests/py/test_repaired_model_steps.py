"""Fitting and measuring the repaired model, the changed predictions against the baseline and
the debias KPIs, inside the stand-in debias pipeline of test_repair_steps."""
import logging

import numpy as np
import pandas as pd
import pytest

from kelo_core import Dataset
from kelo_core.metrics import (accuracy, equal_opportunity, individual_fairness_cf,
                               predictions_changed, true_pos_rate)
from kelo_core.model import DefaultLogisticRegression
from kelo_core.pipeline import PipelineState
from kelo_core.pipelines.data_pipeline import DataPipeline
from kelo_core.pipelines.steps import (CalculatePipelineChangeStatsStep,
                                       CalculateRepairedMetricsStep, DebiasPipelineKPIsStep,
                                       FitRepairedModelStep, ResampleUnbiasedSegmentsStep)
from test_repair_steps import (BIAS, BaseHost, FakeModel, RepairHost, make_dataset, run,  # noqa
                               stub, with_segments)


def repaired(base, *names):
    """Appends repaired stand-ins (the base dataset renamed) to the data pipeline's list."""
    d = base.store.dataset
    for name in names:
        base.store.repaired_datasets.append(Dataset(
            x_train=d.x_train[:10], y_train=d.y_train[:10], protected_train=d.protected_train[:10],
            x_valid=d.x_valid, y_valid=d.y_valid, protected_valid=d.protected_valid, col=d.col,
            name=name))
    return base.store.repaired_datasets


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.levelno == level]


# ---- fitting ------------------------------------------------------------------------------

@pytest.mark.parametrize("fitted,refit,logged,fits", [
    (None, True, ["Fitting model"], 1),
    (None, False, ["Fitting model"], 1),
    ("old", True, ["Refitting model"], 1),
    ("old", False, [], 0),
])
def test_fit_or_refit_on_the_newest_repaired_dataset(stub, caplog, fitted, refit, logged, fits):
    model = FakeModel(fitted=fitted)
    base = BaseHost(make_dataset(), model=model, project=stub)
    newest = repaired(base, "a", "b", "c")[-1]
    with caplog.at_level(logging.INFO):
        host = run(base, FitRepairedModelStep(refit=refit))
    assert [m for m in messages(caplog, logging.INFO) if "model" in m] == logged
    assert len(model.fits) == fits
    if fits:
        assert model.fits[0][0] is newest.x_train and model.fits[0][1] is newest.y_train
    # a refit keeps the model's earlier predictions of the validation rows
    assert hasattr(host.store, "baseline_pred") == (fitted is not None and refit)


def test_a_repaired_dataset_is_chosen_by_position_or_id(stub):
    model = FakeModel()
    base = BaseHost(make_dataset(), model=model, project=stub)
    first, second, third = repaired(base, "a", "b", "c")
    run(base, FitRepairedModelStep(repaired_dataset_index=1),
        FitRepairedModelStep(repaired_dataset_id=first.id))
    assert [f[0] is d.x_train for f, d in zip(model.fits, (second, first))] == [True, True]
    host = run(base, FitRepairedModelStep(repaired_dataset_id="unknown"))
    assert host.state == PipelineState.FAILED


@pytest.mark.parametrize("drop,message", [
    (True, "No repaired datasets are available in the" + " " * 16 +
     "pipeline store for the FitRepairedModelStep"),
    (False, "There were no repaired datasets available"),
])
def test_fit_without_repaired_datasets_is_logged(stub, caplog, drop, message):
    base = BaseHost(make_dataset(), project=stub)
    if drop:
        del base.store.repaired_datasets
    host = run(base, FitRepairedModelStep())
    assert host.state == PipelineState.COMPLETE and messages(caplog, logging.ERROR) == [message]
    assert base.model.fits == []


def test_an_estimator_error_fails_the_run_after_the_message(stub, caplog):
    class Broken(FakeModel):
        def fit(self, x, y):
            raise RuntimeError("cannot fit")
    base = BaseHost(make_dataset(), model=Broken(), project=stub)
    repaired(base, "a")
    with caplog.at_level(logging.INFO):
        assert run(base, FitRepairedModelStep()).state == PipelineState.FAILED
    assert caplog.text.index("Fitting model") < caplog.text.index("cannot fit")


# ---- measuring ----------------------------------------------------------------------------

def test_repaired_metrics_by_family(stub, caplog):
    base = BaseHost(make_dataset(), model=FakeModel("fitted"), project=stub,
                    metrics=[true_pos_rate, accuracy, equal_opportunity, true_pos_rate])
    repaired(base, "a", "b")
    step = CalculateRepairedMetricsStep(step_metrics=[individual_fairness_cf, accuracy])
    with caplog.at_level(logging.INFO):
        host = run(base, step, step)
    name = host.name
    overall = base.store.computed_metrics[name]
    assert [list(m) for m in overall] == [["true_pos_rate"], ["accuracy"],
                                          ["individual_fairness_cf"]]
    assert [list(m) for m in base.store.diff_metrics[name]] == [["equal_opportunity"]]
    assert [list(m) for m in base.store.protected_metrics[name]] == \
        [["true_pos_rate"], ["accuracy"], ["equal_opportunity"]]
    assert messages(caplog, logging.INFO).count("Computed metrics for the repaired dataset") == 2
    np.testing.assert_array_equal(step.pred, np.ones(40, dtype=int))
    d = base.store.repaired_datasets[-1]
    assert overall[0]["true_pos_rate"] == true_pos_rate(
        pred=step.pred, label=d.y_valid, positive_outcome_label=1)["true_pos_rate"]


def test_repeated_metrics_are_kept_without_step_metrics_and_pred_is_reused(stub):
    model = FakeModel("fitted")
    base = BaseHost(make_dataset(), model=model, project=stub, metrics=[accuracy, accuracy])
    repaired(base, "a")
    kept = np.zeros(40, dtype=int)
    host = run(base, CalculateRepairedMetricsStep(pred=kept))
    assert len(base.store.computed_metrics[host.name]) == 2
    assert base.store.computed_metrics[host.name][0]["accuracy"] == accuracy(
        pred=kept, label=base.store.dataset.y_valid)["accuracy"]


@pytest.mark.parametrize("drop", [True, False])
def test_metrics_without_repaired_datasets_are_logged(stub, caplog, drop):
    base = BaseHost(make_dataset(), project=stub)
    if drop:
        del base.store.repaired_datasets
    step = CalculateRepairedMetricsStep()
    assert run(base, step).state == PipelineState.COMPLETE
    assert messages(caplog, logging.ERROR) == [
        " There is no repaired dataset available for CalculateRepairedMetricsStep"]
    assert step.pred is None and base.store.computed_metrics == {}


# ---- changed predictions ------------------------------------------------------------------

def test_change_stats_with_two_models(stub, caplog):
    valid = 40
    predi = np.array([1] * 20 + [0] * 20)
    predf = np.array([0] * 5 + [1] * 15 + [1] * 8 + [0] * 12)
    base = BaseHost(make_dataset(valid=valid), model=FakeModel("fitted", predi), project=stub)
    repaired(base, "a")
    host = RepairHost(base, [])
    host.model = FakeModel(None, predf)

    def other(**kw):
        return {"calls": 1}
    steps = [CalculatePipelineChangeStatsStep(baseline_pipeline=base),
             CalculatePipelineChangeStatsStep(baseline_pipeline=base,
                                              metrics=[predictions_changed, other])]
    assert steps[0].metrics == [predictions_changed]
    host.steps = steps[:1]
    with caplog.at_level(logging.INFO):
        host.run()
    assert host.store.compared_pred_metrics == {
        "pos_outcome_changed": 5, "neg_outcome_changed": 8, "all_outcome_changed": 13,
        "count_all_pos_changed": 3, "count_all_neg_changed": -3}
    assert messages(caplog, logging.INFO).count("Fitting model on the repaired dataset") == 1
    assert "compared_pred_metrics" not in vars(base.store)["_db"]
    host.steps = steps[1:]
    caplog.clear()
    with caplog.at_level(logging.INFO):
        host.run()
    assert host.store.compared_pred_metrics == {"calls": 1}
    assert messages(caplog, logging.INFO).count("Compare pipeline predictions") == 2


@pytest.mark.parametrize("setup,message", [
    ("empty", "There are no repaired datasets to compare to the initial dataset"),
    ("no_baseline", "There is no dataset available for the baseline pipeline"),
    ("no_model", "The pipeline does not have an available model"),
    ("no_baseline_model", "There is no model available for the baseline pipeline"),
])
def test_change_stats_errors_that_are_logged(stub, caplog, setup, message):
    base = BaseHost(make_dataset(), model=FakeModel("fitted"), project=stub)
    if setup != "empty":
        repaired(base, "a")
    host = RepairHost(base, [CalculatePipelineChangeStatsStep(
        baseline_pipeline=None if setup == "no_baseline" else base)])
    if setup == "no_model":
        host.model = None
    if setup == "no_baseline_model":
        host.model = FakeModel("fitted")
        base.model = None
    host.run()
    assert host.state == PipelineState.COMPLETE
    assert messages(caplog, logging.ERROR) == [message]
    assert not hasattr(host.store, "compared_pred_metrics")


def test_change_stats_refuses_predictions_of_different_lengths(stub, caplog):
    base = BaseHost(make_dataset(), model=FakeModel("fitted", np.ones(40, int)), project=stub)
    repaired(base, "a")
    host = RepairHost(base, [CalculatePipelineChangeStatsStep(baseline_pipeline=base)])
    host.model = FakeModel("fitted", np.ones(39, int))
    host.run()
    assert host.state == PipelineState.FAILED
    assert "The two arrays with predictions cannot be compared" in caplog.text


def test_one_model_object_compares_with_its_predictions_before_the_repair(stub):
    """The debias pipeline shares the data pipeline's model: the repair refits that very
    object, and the comparison still measures the change the repair made."""
    dataset = make_dataset(n=300, valid=120, seed=2)
    dp = DataPipeline(dataset=dataset, bias_params=BIAS, model=DefaultLogisticRegression(),
                      project=stub, record_to_db=False)
    dp.run()
    assert dp.state == PipelineState.COMPLETE
    x = dataset.x_train
    dp.store.segment_labels = {"low": x[:, 0] < -0.5, "b=0": x[:, 1] == 0}
    dp.store.all_segment_labels = ["low", "b=0"]
    dp.store.biased_segment_labels = []
    before = dp.model.predict(dataset.x_valid)
    host = RepairHost(dp, [ResampleUnbiasedSegmentsStep(), FitRepairedModelStep(),
                           CalculatePipelineChangeStatsStep(baseline_pipeline=dp)])
    host.run()
    assert host.state == PipelineState.COMPLETE
    after = dp.model.predict(dataset.x_valid)
    assert (before != after).any()
    assert host.store.compared_pred_metrics == predictions_changed(
        predi=before, predf=after, positive_outcome_label=1, negative_outcome_label=0)
    assert host.store.compared_pred_metrics["all_outcome_changed"] > 0


def test_one_model_object_without_kept_predictions_compares_with_itself(stub):
    model = FakeModel(None, np.array([1, 0] * 20))
    base = BaseHost(make_dataset(), model=model, project=stub)
    repaired(base, "a")
    host = run(base, FitRepairedModelStep(), CalculatePipelineChangeStatsStep(baseline_pipeline=base))
    assert host.store.compared_pred_metrics["all_outcome_changed"] == 0
    assert len(model.fits) == 1


# ---- debias KPIs --------------------------------------------------------------------------

BASELINES = {"diff_priv_unpriv_due_mislabel": 40.0, "nr_customers_mislabeled_due_bias": 10.0,
             "additional_good_customers_potential_gain": 20.0}


def kpi_dataset(fn_priv, fn_unpriv, pos_priv=100, pos_unpriv=50):
    """Validation rows: actual positives of both groups, predictions given separately."""
    y = np.ones(pos_priv + pos_unpriv, dtype=int)
    p = np.array([1] * pos_priv + [0] * pos_unpriv)
    pred = np.ones_like(y)
    pred[:fn_priv] = 0
    pred[pos_priv:pos_priv + fn_unpriv] = 0
    x = np.zeros((len(y), 2))
    return Dataset(x_train=x, y_train=y, protected_train=p, x_valid=x, y_valid=y,
                   protected_valid=p, col={"features_col": ["a", "b"]}), pred


def kpi_host(stub, fn_priv, fn_unpriv, baselines=BASELINES, fitted="fitted", **kw):
    dataset, pred = kpi_dataset(fn_priv, fn_unpriv, **kw)
    base = BaseHost(dataset, model=FakeModel(fitted, pred), project=stub, kpis=baselines)
    base.store.repaired_datasets.append(dataset)
    base.store.issues_summary = pd.DataFrame({"issue": ["a", "b", "c"], "features": ["f"] * 3,
                                              "segments": [["s1", "s2"], ["s1", "s2", "s3"],
                                                           ["s4"]]})
    base.store.nr_issues_tested = 6
    base.store.all_segment_labels = ["s1", "s2", "s3", "s4"]
    return base


@pytest.mark.parametrize("fn_priv,fn_unpriv,values,decreases", [
    # worked example
    (10, 15, [10.0, 30.0, 20.0, 3.0, 6.0], [50.0, 70.0, 70.0]),
    # the gap reversed: all clamped to the integer 0
    (20, 5, [20.0, 10.0, 0, 0, 0], [100.0, 100.0, 100.0]),
    # no unprivileged false negatives
    (10, 0, [10.0, 0.0, 0, 0.0, 0.0], [100.0, 100.0, 100.0]),
])
def test_debias_kpis(stub, fn_priv, fn_unpriv, values, decreases):
    base = kpi_host(stub, fn_priv, fn_unpriv)
    host = run(base, DebiasPipelineKPIsStep())
    assert host.state == PipelineState.COMPLETE
    keys = ["percentage_fn_privileged", "percentage_fn_unprivileged",
            "diff_priv_unpriv_due_mislabel", "nr_customers_mislabeled_due_bias",
            "additional_good_customers_potential_gain"]
    dkeys = ["decrease_in_diff_priv_unpriv_due_mislabel",
             "decrease_in_nr_customers_mislabeled_due_bias",
             "percentage_capture_additional_good_customers"]
    (report,) = stub.reports
    entry = report["debias_pipeline_kpis"]
    assert list(entry) == ["pipeline_id", "pipeline_name", "nr_issues_found",
                           "nr_issues_tested"] + keys + dkeys
    got = [entry[k] for k in keys + dkeys]
    assert got == values + decreases
    assert [type(v) for v in got] == [type(v) for v in values + decreases]
    assert entry["nr_issues_found"] == 6 and entry["nr_issues_tested"] == 24
    assert entry["pipeline_id"] == -1 and entry["pipeline_name"] == host.name
    assert list(report) == ["types_pipeline_run", "nr_pipelines_run", "nr_issues_found",
                            "nr_issues_tested", "debias_pipeline_kpis", "pipeline_object"]
    assert report["pipeline_object"] is host and report["types_pipeline_run"] is base.store.tags
    kpis = host.store.kpis
    assert [kpis[k] for k in keys + dkeys] == got
    assert kpis["nr_pipelines_run"] == 0 and kpis["types_pipeline_run"] == ["data pipeline"]


def test_a_zero_baseline_gives_no_decrease(stub):
    host = run(kpi_host(stub, 10, 15, baselines=dict(BASELINES,
                                                     diff_priv_unpriv_due_mislabel=0)),
               DebiasPipelineKPIsStep())
    assert host.store.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 0
    assert type(host.store.kpis["decrease_in_diff_priv_unpriv_due_mislabel"]) is int


def test_the_data_pipelines_kpis_stay_and_a_second_run_reports_the_same(stub):
    base = kpi_host(stub, 10, 15)
    before = dict(base.store.kpis)
    first = run(base, DebiasPipelineKPIsStep())
    second = run(base, DebiasPipelineKPIsStep())
    assert base.store.kpis == before
    a, b = (r["debias_pipeline_kpis"] for r in stub.reports)
    assert {k: v for k, v in a.items() if k != "pipeline_name"} == \
        {k: v for k, v in b.items() if k != "pipeline_name"}
    assert first.store.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 50.0
    assert second.store.kpis["diff_priv_unpriv_due_mislabel"] == 20.0
    # the debias store's map starts from what it saw: the baseline keys are there too
    assert first.store.kpis["nr_customers_mislabeled_due_bias"] == 3.0


@pytest.mark.parametrize("stages,told", [
    ({"identify_pipeline": "identify", "repair_pipeline": "repair"},
     "There is no repaired dataset: the repair produced nothing, so no debias KPIs are "
     "reported"),
    ({"identify_pipeline": "identify", "repair_pipeline": None},
     "There is no repaired dataset: this debias pipeline only identifies bias sources (it has "
     "no repair stage), so no debias KPIs are reported"),
    ({}, "There is no repaired dataset in the pipeline's store, so no debias KPIs are reported"),
])
def test_without_a_repaired_dataset_nothing_is_reported(stub, caplog, stages, told):
    base = kpi_host(stub, 10, 15)
    base.store.repaired_datasets.clear()
    host = RepairHost(base, [DebiasPipelineKPIsStep()])
    for name, stage in stages.items():
        setattr(host, name, stage)
    host.run()
    assert host.state == PipelineState.COMPLETE and stub.reports == []
    assert [m for m in messages(caplog, logging.WARNING) if "repaired" in m] == [told]
    assert "percentage_fn_privileged" not in host.store.kpis
    assert host.store.kpis["nr_issues_found"] == 6


def test_without_issues_summary_the_step_does_nothing(stub, caplog):
    base = kpi_host(stub, 10, 15)
    del base.store.issues_summary
    with caplog.at_level(logging.DEBUG, logger="kelo_core"):
        host = run(base, DebiasPipelineKPIsStep())
    assert stub.reports == [] and "nr_issues_found" not in host.store.kpis
    assert not [r for r in caplog.records if "KPI" in r.getMessage()]


def test_an_unfitted_model_is_fitted_and_a_missing_model_is_logged(stub, caplog):
    base = kpi_host(stub, 10, 15, fitted=None)
    with caplog.at_level(logging.INFO):
        run(base, DebiasPipelineKPIsStep())
    assert "Fitting model on the repaired dataset" in messages(caplog, logging.INFO)
    assert len(base.model.fits) == 1 and len(stub.reports) == 1

    base = kpi_host(stub, 10, 15)
    base.model = None
    host = run(base, DebiasPipelineKPIsStep())
    assert host.state == PipelineState.COMPLETE
    assert "The pipeline does not have an available model" in messages(caplog, logging.ERROR)
    assert len(stub.reports) == 1 and "percentage_fn_privileged" not in host.store.kpis


@pytest.mark.parametrize("change,error", [
    (lambda s: setattr(s, "issues_summary", [("a", "b")]), "TypeError"),
    (lambda s: s.kpis.pop("diff_priv_unpriv_due_mislabel"), "KeyError"),
])
def test_debias_kpi_errors_fail_the_run(stub, caplog, change, error):
    base = kpi_host(stub, 10, 15)
    change(base.store)
    assert run(base, DebiasPipelineKPIsStep()).state == PipelineState.FAILED
    assert error in caplog.text and stub.reports == []
