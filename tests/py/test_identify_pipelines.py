"""The identification pipelines: IdentifyBiasSources and IdentifyFeatureLeakPipeline
(kelo_core.pipelines.identify_pipeline), their tree-based siblings
(kelo_core.pipelines.identify_pipeline_auto): construction, store set-up, warnings, model
adoption, getters, building from a debias run, and whole runs on small tables."""
import logging
import os
import pickle
import types
import warnings

import numpy as np
import pytest

import kelo_core
from kelo_core import (BiasParams, DataPipeline, Dataset, DefaultLogisticRegression,
                       DefaultRandomForestClassifier, IdentifyBiasSources,
                       IdentifyBiasSourcesAuto, IdentifyFeatureLeakPipeline,
                       IdentifyFeatureLeakPipelineAuto, Project, Store, accuracy,
                       true_pos_rate)
from kelo_core.pipeline import PipelineState
from kelo_core.pipelines import identify_pipeline
from kelo_core.pipelines import steps as steps_module
from kelo_core.pipelines.steps import (FitSegmentStep, GetGroupLabelStep,
                                       GetTreeSegmentLabelStep, RankBiasedSegmentsStep)
from test_data_pipeline import KpiProject

BIAS = BiasParams("p", 1, 0, 1, 0)
LEAK = "Warning: potential data leak."
REFIT = "the baseline model will be refitted"
ANALYSIS = all(hasattr(steps_module, n) for n in
               ("ProfilerStep", "ProtectedStatsStep", "TargetLeakageStep",
                "DemographicLeakageStep"))
needs_analysis = pytest.mark.skipif(not ANALYSIS, reason="issue-analysis steps not built")
BIAS_CLASSES = [IdentifyBiasSources, IdentifyBiasSourcesAuto]
LEAK_CLASSES = [IdentifyFeatureLeakPipeline, IdentifyFeatureLeakPipelineAuto]


def table(rows=90, seed=0):
    rng = np.random.default_rng(seed)
    p = rng.integers(0, 2, rows)
    lvl = rng.integers(0, 3, rows).astype(float)
    a = rng.normal(size=rows) + 0.5 * p
    y = ((a + 0.4 * lvl + rng.normal(scale=0.5, size=rows)) > 0.8).astype(int)
    x = np.column_stack([a, lvl])
    cut = rows * 2 // 3
    col = {"features_col": np.array(["a", "lvl"]), "cat_col": ["lvl"], "cont_col": ["a"]}
    return Dataset(x_train=x[:cut], y_train=y[:cut], protected_train=p[:cut], x_valid=x[cut:],
                   y_valid=y[cut:], protected_valid=p[cut:], col=col)


def data_pipeline(project, **kwargs):
    kwargs.setdefault("record_to_db", False)
    dp = DataPipeline(dataset=table(), bias_params=BIAS, model=DefaultLogisticRegression(),
                      project=project, **kwargs)
    dp.store.encoder = None
    return dp


def segment_steps(model):
    return [GetGroupLabelStep(cluster_labels=None, group_def=["feature_level"]),
            FitSegmentStep(model), RankBiasedSegmentsStep()]


# ---- construction -------------------------------------------------------------------------

@needs_analysis
@pytest.mark.parametrize("cls", BIAS_CLASSES)
def test_default_bias_source_steps(project, cls):
    extra = {"min_cluster_size": 500} if cls is IdentifyBiasSourcesAuto else {}
    p = cls(data_pipeline(project), fit_metrics=[], steps=[], project=project,
            record_to_db=False, cutoff=0.3, train_model_segment=True, **extra)
    first, fit, rank, profiler, stats = p.steps
    if cls is IdentifyBiasSources:
        assert type(first) is GetGroupLabelStep
        assert first.group_def == ["unsupervised", "feature_level"] and first.nr_groups is None
        group = 1000
    else:
        assert type(first) is GetTreeSegmentLabelStep
        assert (first.proxy_threshold, first.skew_threshold, first.correlation_threshold,
                first.group_threshold, first.max_tree_depth) == (0.5, 0.2, 0.2, 500, 5)
        group = 500
    assert fit.model is p.model and fit.fit_metrics is p.fit_metrics == [accuracy]
    assert fit.bias_metric is p.bias_metric is true_pos_rate and fit.train_model_segment
    assert rank.cutoff == 0.3
    assert profiler.descriptive_metric is np.mean and profiler.group_threshold == group
    assert (stats.sampling_threshold, stats.proxy_threshold, stats.group_threshold) == (80, 0.5, group)
    assert p.TYPE == "identify" and p.name.startswith("IdentifyPipeline")


@needs_analysis
@pytest.mark.parametrize("cls", LEAK_CLASSES)
def test_default_feature_leak_steps_and_tag(project, cls):
    dp = data_pipeline(project)
    p = cls(dp, project=project, record_to_db=False)
    first, target, demographic = p.steps
    assert p.issue_metric is np.corrcoef
    assert target.issue_metric is demographic.issue_metric is np.corrcoef
    assert (target.issue_threshold, target.group_threshold) == (0.9, 1000)
    if cls is IdentifyFeatureLeakPipeline:
        assert first.group_def == ["cluster_level", "feature_level"]
        tag = "IdentifyDataLeakage"
    else:
        assert first.proxy_threshold == 0.6 and first.group_threshold == 1000
        tag = "IdentifyDataLeakageAuto"
    assert dp.store.tags == ["data pipeline", tag] and p.model is None
    assert p.name.startswith(cls.TYPE.title().replace("-", "") + "Pipeline")


@pytest.mark.parametrize("cls", BIAS_CLASSES)
def test_each_pipeline_gets_its_own_default_model(project, cls):
    a, b = (cls(steps=[object()], project=project, record_to_db=False, identify_model=0)
            for _ in range(2))
    assert isinstance(a.model, DefaultRandomForestClassifier) and a.model is not b.model
    assert a.bias_metric is true_pos_rate and a.random_seed == 4
    assert a.fit_metrics == [accuracy] and a.parent_id is None


@pytest.mark.parametrize("cls", BIAS_CLASSES + LEAK_CLASSES)
def test_store_reads_through_the_pipeline_built_upon(project, cls):
    dp = data_pipeline(project)
    p = cls(dp, steps=[object()], project=project, record_to_db=False)
    assert p.store.computed_metrics is dp.store.computed_metrics
    assert p.get_dataset() is dp.store.dataset and p.get_debias_params_all() is BIAS
    assert p.get_debias_params_by_key("protected") == "p"
    assert p.get_debias_params_by_key("nothing") is None
    with pytest.raises(AttributeError, match="issues_summary"):
        p.get_issues()
    given = Store()
    q = cls(dp, steps=[object()], store=given, project=project, record_to_db=False)
    assert q.store is given and given.computed_metrics == {}


@pytest.mark.parametrize("cls", BIAS_CLASSES + LEAK_CLASSES)
@pytest.mark.parametrize("kwargs", [{"parent_pipeline": None}, {"unknown": 1}])
def test_foreign_keywords_are_refused_before_the_store_is_touched(project, cls, kwargs):
    given = Store()
    with pytest.raises(TypeError):
        cls(steps=[object()], store=given, project=project, record_to_db=False, **kwargs)
    assert not hasattr(given, "computed_metrics")


@pytest.mark.parametrize("cls", BIAS_CLASSES)
def test_model_warnings_come_after_creation(project, cls, caplog):
    dp = data_pipeline(project)
    fitted = DefaultLogisticRegression()
    fitted.fit(dp.store.dataset.x_train, dp.store.dataset.y_train)
    with caplog.at_level(logging.WARNING):
        cls(dp, identify_model=fitted, steps=[object()], project=project, record_to_db=False)
        cls(dp, identify_model=dp.model, train_model_segment=True, steps=[object()],
            project=project, record_to_db=False)
        cls(dp, identify_model=dp.model, steps=[object()], project=project, record_to_db=False)
    messages = [r.getMessage() for r in caplog.records if r.name.startswith("kelo_core.pipeline.Identify")]
    assert [m[:len(LEAK)] == LEAK for m in messages] == [True, False]
    assert REFIT in messages[1]


# ---- runs ---------------------------------------------------------------------------------

def test_run_takes_the_parent_model_over(monkeypatch, caplog, tmp_path):
    project = Project("identify-adopt-" + tmp_path.name[-10:])
    dp = data_pipeline(project, record_to_db=True)
    model = DefaultLogisticRegression()
    p = IdentifyBiasSources(dp, identify_model=model, steps=segment_steps(model),
                            project=project)
    fired = []
    monkeypatch.setattr(identify_pipeline, "handle_event", lambda e, *a: fired.append((e, a)))
    with caplog.at_level(logging.INFO):
        p.run()
    assert p.model is dp.model and p.steps[1].model is model and model.model_fitted
    assert fired == [(kelo_core.db.events.Events.PIPELINE_MODIFIED, (p,))]
    assert "Using parent model" in [r.getMessage() for r in caplog.records]
    assert p.get_algorithm_class_name() == dp.get_algorithm_class_name()
    auto = IdentifyBiasSourcesAuto(dp, steps=[object()], project=project)
    assert auto.get_algorithm_class_name() == "RandomForest"
    assert p.state == PipelineState.COMPLETE
    assert isinstance(p.store.biased_segment_labels, list)
    assert list(p.store.segment_labels) == ["0__lvl", "1__lvl", "2__lvl"]
    assert pickle.loads(pickle.dumps(p)).steps[0].group_def == ["feature_level"]


@pytest.mark.parametrize("cls", BIAS_CLASSES + LEAK_CLASSES)
def test_an_unrecorded_pipeline_is_not_its_own_parent(project, cls):
    p = cls(data_pipeline(project), steps=[object()], project=project, record_to_db=False)
    assert p.parent is None
    expected = "RandomForest" if cls is IdentifyBiasSourcesAuto else None
    assert p.get_algorithm_class_name() == expected


def test_algorithm_lookup_ends_on_a_loop_of_parents(project):
    a = IdentifyBiasSources(steps=[object()], project=project, record_to_db=False)
    b = IdentifyBiasSources(steps=[object()], project=project, record_to_db=False)
    a.__class__ = type("Looping", (IdentifyBiasSources,), {"parent": property(lambda s: b)})
    b.__class__ = type("Looping", (IdentifyBiasSources,), {"parent": property(lambda s: a)})
    assert a.get_algorithm_class_name() is None


# ---- from a debias run ----------------------------------------------------------------------

@pytest.mark.parametrize("cls", BIAS_CLASSES)
def test_from_debias_pipeline_reads_the_latest_repaired_dataset(project, cls):
    dp = data_pipeline(project)
    debias = types.SimpleNamespace(store=Store(dp.store), data_pipeline=dp)
    debias.store.repaired_datasets = []
    with pytest.raises(IndexError):
        cls.from_debias_pipeline(debias, project=project, record_to_db=False, steps=[object()])
    first, second = table(seed=1), table(seed=2)
    debias.store.repaired_datasets = [first, second]
    kwargs = dict(project=project, record_to_db=False, steps=[object()])
    a = cls.from_debias_pipeline(debias, **kwargs)
    b = cls.from_debias_pipeline(debias, **kwargs)
    assert a.get_dataset() is second and a.get_debias_params_all() is BIAS
    assert a.model is not b.model and not a.model.model_fitted
    sub = type("Sub", (cls,), {}).from_debias_pipeline(debias, **kwargs)
    assert type(sub).__name__ == "Sub"


@needs_analysis
def test_from_a_finished_debias_run_both_pipelines_identify_the_repaired_rows(project, caplog):
    project = KpiProject()  # the project fixture's permission handler allows its runs too
    dp = data_pipeline(project)
    dp.run()
    identify = IdentifyBiasSourcesAuto(dp, identify_model=DefaultLogisticRegression(),
                                       min_cluster_size=20, project=project, record_to_db=False)
    repair = kelo_core.RepairResamplePipeline(dp, project=project, record_to_db=False)
    debias = kelo_core.DebiasPipeline(dp, identify_pipeline=identify, repair_pipeline=repair,
                                      project=project, record_to_db=False)
    debias.run()
    assert debias.state == PipelineState.COMPLETE
    repaired = debias.store.repaired_datasets[-1]
    original_rows = len(dp.store.dataset.x_train)
    assert len(repaired.x_train) != original_rows
    labels_before = list(debias.store.all_segment_labels)
    masks_before = dict(debias.store.segment_labels)
    for cls in BIAS_CLASSES:
        caplog.clear()
        again = cls.from_debias_pipeline(debias, identify_model=DefaultLogisticRegression(),
                                         project=project, record_to_db=False)
        with caplog.at_level(logging.WARNING):
            again.run()
        assert again.state == PipelineState.COMPLETE, caplog.text
        masks = again.store.segment_labels
        assert masks and all(len(m) == len(repaired.x_train) for m in masks.values())
        assert set(again.store.all_segment_labels) == set(masks)
        stale = [r.getMessage() for r in caplog.records if "describe other rows" in r.getMessage()]
        assert stale == [f"{len(masks_before)} segment labels in the store describe other rows "
                         f"(masks of {original_rows} rows, the dataset has "
                         f"{len(repaired.x_train)} training rows): they are not carried into "
                         "this run"]
        # the debias run's own segments stay as they were
        assert debias.store.all_segment_labels == labels_before
        assert debias.store.segment_labels.keys() == masks_before.keys()


# ---- whole runs with the issue analysis -------------------------------------------------------

@needs_analysis
def test_runs_raise_no_deprecation_of_the_packages_own_calls(project):
    """k-means clusters, feature levels and tree segments, with segments that have no issue
    of some kind: the steps' pandas and scikit-learn calls use the current idioms."""
    dp = data_pipeline(project)
    runs = [IdentifyBiasSources(dp, identify_model=DefaultLogisticRegression(),
                                group_def=["unsupervised", "feature_level"], nr_groups=3,
                                project=project, record_to_db=False),
            IdentifyBiasSourcesAuto(dp, identify_model=DefaultLogisticRegression(),
                                    min_cluster_size=20, project=project, record_to_db=False)]
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        for p in runs:
            p.run()
    assert [p.state for p in runs] == [PipelineState.COMPLETE] * 2
    # A warning about a call of the package is attributed to this test's frame; scikit-learn
    # attributes the future change of a default to itself.
    ours = [f"{w.category.__name__}: {w.message}" for w in seen
            if issubclass(w.category, (FutureWarning, DeprecationWarning))
            and (w.filename == __file__ or (issubclass(w.category, FutureWarning)
                                            and os.sep + "sklearn" + os.sep in w.filename))]
    assert ours == []


@needs_analysis
def test_bias_source_and_feature_leak_runs_fill_their_keys(project):
    dp = data_pipeline(project)
    runs = [IdentifyBiasSources(dp, identify_model=DefaultLogisticRegression(),
                                group_def=["feature_level"], project=project, record_to_db=False),
            IdentifyFeatureLeakPipeline(dp, project=project, record_to_db=False)]
    for p in runs:
        p.run()
        assert p.state == PipelineState.COMPLETE
    bias, leak = runs
    assert list(bias.store.segment_bias_metrics) == ["0__lvl", "1__lvl", "2__lvl"]
    assert list(bias.get_issues().columns)[:1] == ["issue"]
    target, demographic = leak.get_issues_all()
    assert [r[:2] for r in target] == [(s, f) for s in ["0__lvl", "1__lvl", "2__lvl"]
                                       for f in ["a", "lvl"]]
    assert leak.get_issues() == [r for r in target + demographic if r[3] != "no_issue"]


@needs_analysis
def test_tree_based_runs_fill_their_keys(project):
    dp = data_pipeline(project)
    bias = IdentifyBiasSourcesAuto(dp, identify_model=DefaultLogisticRegression(),
                                   min_cluster_size=20, project=project, record_to_db=False)
    leak = IdentifyFeatureLeakPipelineAuto(dp, project=project, record_to_db=False)
    for p in (bias, leak):
        p.run()
        assert p.state == PipelineState.COMPLETE
        assert p.store.segmentation_function == "tree_segmentation"
    assert set(bias.store.segment_bias_metrics) <= set(bias.store.segment_labels)
    assert list(leak.store.segment_labels) == ["All"]  # 60 rows: no segment of 1000
    assert len(leak.get_issues_all()[0]) == 2
