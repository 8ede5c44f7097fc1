"""The repair steps of kelo_core.pipelines.steps, run inside a small stand-in for the debias
pipeline: a Pipeline on top of a data pipeline's store, offering random_seed, data_pipeline,
get_model() and get_identify_segment_all_labels()."""
import logging
import pickle

import numpy as np
import pytest

import kelo_core
from kelo_core import BiasParams, Dataset, Store
from kelo_core.metrics import true_pos_rate
from kelo_core.pipeline import Pipeline, PipelineState
from kelo_core.pipelines import steps as steps_module
from kelo_core.pipelines.steps import (CalculatePipelineChangeStatsStep,
                                       CalculateRepairedMetricsStep, DebiasPipelineKPIsStep,
                                       FitRepairedModelStep, ResampleBiasedSegmentsStep,
                                       ResampleCustomSegmentsStep, ResampleUnbiasedSegmentsStep,
                                       resample_group)
from test_data_pipeline import KpiProject

BIAS = BiasParams("sex", 1, 0, 1, 0)


@pytest.fixture
def stub(project):  # the conftest fixture lets stand-in projects run
    return KpiProject()


class FakeModel:
    """Records its fits; predicts `predictions` (or 1 for each row)."""

    def __init__(self, fitted=None, predictions=None):
        self.model_fitted = fitted
        self.fits = []
        self.predictions = predictions

    def fit(self, x, y):
        self.fits.append((x, y))
        self.model_fitted = "fitted"

    def predict(self, x):
        if self.predictions is not None:
            return self.predictions
        return np.ones(len(x), dtype=int)


class BaseHost(Pipeline):
    """A data pipeline stand-in: a store with the dataset and the empty result maps."""
    TYPE = "data"

    def __init__(self, dataset, model=None, metrics=None, kpis=None, **kw):
        self.store = Store()
        self.store.dataset = dataset
        self.store.bias_params = BIAS
        self.store.repaired_datasets = []
        for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
            setattr(self.store, key, {})
        self.store.kpis = dict(kpis or {})
        self.store.tags = ["data pipeline"]
        self.model = model if model is not None else FakeModel()
        self.metrics = metrics if metrics is not None else [true_pos_rate]
        super().__init__(record_to_db=False, **kw)

    def get_model(self):
        return self.model


class RepairHost(Pipeline):
    """The debias pipeline stand-in: reads through to the data pipeline's store, shares its
    model object and offers the members the repair steps use."""
    TYPE = "debias"

    def __init__(self, data_pipeline, steps, random_seed=4, **kw):
        self.random_seed = random_seed
        self.data_pipeline = data_pipeline
        self.model = data_pipeline.get_model()
        self.metrics = data_pipeline.metrics
        super().__init__(steps=steps, inherit_store=data_pipeline.store, record_to_db=False,
                         project=data_pipeline.project, **kw)

    def get_model(self):
        return self.model

    def get_identify_segment_all_labels(self):
        return self.store.all_segment_labels


def make_dataset(n=120, seed=0, valid=40):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.normal(size=n + valid), rng.integers(0, 3, n + valid)])
    p = (rng.random(n + valid) < 0.6).astype(int)
    y = (rng.random(n + valid) < 0.3 + 0.3 * p).astype(int)
    col = {"features_col": ["a", "b"], "cat_col": ["b"], "cont_col": ["a"]}
    return Dataset(x_train=x[:n], y_train=y[:n], protected_train=p[:n], x_valid=x[n:],
                   y_valid=y[n:], protected_valid=p[n:], col=col, name="initial")


def with_segments(base):
    """Three segments by the level of column b, the first flagged biased."""
    x = base.store.dataset.x_train
    base.store.segment_labels = {f"b={v}": x[:, 1] == v for v in (0, 1, 2)}
    base.store.all_segment_labels = ["b=0", "b=1", "b=2"]
    base.store.biased_segment_labels = ["b=0"]
    return base


def run(base, *steps, **kw):
    host = RepairHost(base, list(steps), **kw)
    host.run()
    return host


def expected_rows(dataset, masks, ratio=1, seed=4):
    parts = [resample_group(dataset.x_train[m], dataset.y_train[m], dataset.protected_train[m],
                            1, 0, 1, 0, ratio, seed) for m in masks]
    return [np.concatenate([p[i] for p in parts]) for i in range(3)], [p[3] for p in parts]


def assert_indices_equal(got, want):
    assert len(got) == len(want) == 4
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


# ---- resampling steps ---------------------------------------------------------------------

ALL_STEPS = [ResampleBiasedSegmentsStep, ResampleUnbiasedSegmentsStep, ResampleCustomSegmentsStep,
             FitRepairedModelStep, CalculateRepairedMetricsStep, CalculatePipelineChangeStatsStep,
             DebiasPipelineKPIsStep]


@pytest.mark.parametrize("cls", ALL_STEPS)
def test_steps_are_published_picklable_subclassable_classes(cls):
    assert getattr(kelo_core, cls.__name__) is cls and cls.__name__ in kelo_core.pipelines.__all__
    assert cls.__module__ == "kelo_core.pipelines.steps"
    sub = type("Sub", (cls,), {})
    step = sub()
    copy = pickle.loads(pickle.dumps(cls()))
    assert type(copy) is cls and vars(copy) == vars(cls()) and isinstance(step, cls)


@pytest.mark.parametrize("cls,args,attrs", [
    (ResampleBiasedSegmentsStep, (0.5, ["a"]), {"ratio_resample": 0.5, "feature_list": ["a"]}),
    (ResampleCustomSegmentsStep, (2, {"a": 1}), {"ratio_resample": 2, "segment_masks": {"a": 1}}),
    (FitRepairedModelStep, (1, 2, False),
     {"refit": False, "repaired_dataset_index": 1, "repaired_dataset_id": 2}),
    (CalculateRepairedMetricsStep, (1, 2, 3, 4),
     {"step_metrics": 4, "pred": 3, "repaired_dataset_index": 1, "repaired_dataset_id": 2}),
    (DebiasPipelineKPIsStep, (), {"type": "debias pipeline"}),
])
def test_constructor_settings(cls, args, attrs):
    step = cls(*args)
    assert vars(step) == attrs and list(vars(step)) == list(attrs)

@pytest.mark.parametrize("step_class,labels", [
    (ResampleBiasedSegmentsStep, ["b=0"]),
    (ResampleUnbiasedSegmentsStep, ["b=1", "b=2"]),
])
def test_resampling_steps_build_the_repaired_dataset(stub, step_class, labels):
    base = with_segments(BaseHost(make_dataset(), project=stub))
    step = step_class(ratio_resample=0.5)
    host = run(base, step, step)
    assert host.state == PipelineState.COMPLETE
    store, dataset = host.store, base.store.dataset
    name = step_class.__name__
    assert store.thresholds == [(name, "ratio_resample", 0.5)] * 2
    tag = {"ResampleBiasedSegmentsStep": "Repair - Resample biased groups",
           "ResampleUnbiasedSegmentsStep": "Repair - Resample unbiased groups"}[name]
    assert store.tags == ["data pipeline", tag, tag]
    assert step.feature_list == labels
    # the repaired datasets land in the data pipeline's list; both runs give the same rows
    first, second = base.store.repaired_datasets
    rows, indices = expected_rows(dataset, [store.segment_labels[s] for s in labels], 0.5)
    for repaired in (first, second):
        for got, want in zip((repaired.x_train, repaired.y_train, repaired.protected_train), rows):
            np.testing.assert_array_equal(got, want)
        assert repaired.x_valid is dataset.x_valid and repaired.col is dataset.col
        assert repaired.name == name and len(repaired.history) == len(dataset.history) + 1
    assert list(store.resampling_indx) == labels
    for label, want in zip(labels, indices):
        assert_indices_equal(store.resampling_indx[label], want)
    assert "resampling_indx" not in vars(base.store)["_db"]


def test_biased_step_keeps_the_stores_list_itself(stub):
    base = with_segments(BaseHost(make_dataset(), project=stub))
    step = ResampleBiasedSegmentsStep()
    run(base, step)
    assert step.feature_list is base.store.biased_segment_labels


def test_a_replaced_resample_group_is_called_per_segment(stub, monkeypatch):
    base = with_segments(BaseHost(make_dataset(), project=stub))
    run(base, ResampleUnbiasedSegmentsStep())
    calls = []

    def spy(*args):
        calls.append(args)
        return resample_group(*args)
    monkeypatch.setattr(steps_module, "resample_group", spy)
    run(base, ResampleUnbiasedSegmentsStep())
    assert [len(c[0]) for c in calls] == [int(m.sum()) for m in
                                          (base.store.segment_labels["b=1"],
                                           base.store.segment_labels["b=2"])]
    assert calls[0][3:] == (1, 0, 1, 0, 1, 4)
    fused, per_segment = base.store.repaired_datasets
    np.testing.assert_array_equal(fused.x_train, per_segment.x_train)
    np.testing.assert_array_equal(fused.protected_train, per_segment.protected_train)


def test_masks_of_other_kinds_select_as_numpy_selects(stub):
    base = with_segments(BaseHost(make_dataset(), project=stub))
    masks = base.store.segment_labels
    run(base, ResampleUnbiasedSegmentsStep(feature_list=["b=1", "b=2"]))
    base.store.segment_labels = {k: list(v) for k, v in masks.items()}   # lists of booleans
    run(base, ResampleUnbiasedSegmentsStep(feature_list=["b=1", "b=2"]))
    a, b = base.store.repaired_datasets
    np.testing.assert_array_equal(a.x_train, b.x_train)


def test_overlapping_segments_repeat_rows_and_other_rows_are_absent(stub):
    base = BaseHost(make_dataset(n=60), project=stub)
    x = base.store.dataset.x_train
    base.store.segment_labels = {"low": x[:, 0] < 0, "b=0": x[:, 1] == 0}
    run(base, ResampleBiasedSegmentsStep(feature_list=["low", "b=0", "low"], ratio_resample=0))
    masks = [base.store.segment_labels[k] for k in ("low", "b=0", "low")]
    rows, _ = expected_rows(base.store.dataset, masks, 0)
    np.testing.assert_array_equal(base.store.repaired_datasets[0].x_train, rows[0])
    outside = ~(masks[0] | masks[1])
    assert not set(map(tuple, x[outside])) & set(map(tuple, rows[0]))


@pytest.mark.parametrize("step,drop,message", [
    (ResampleBiasedSegmentsStep, "biased_segment_labels",
     "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels "
     "during step ResampleBiasedSegmentsStep"),
    (ResampleUnbiasedSegmentsStep, "all_segment_labels",
     "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and "
     "a list of biased segments from pipeline.store.biased_segment_labels during step "
     "ResampleUnbiasedSegmentsStep"),
])
def test_missing_segment_lists_are_logged_and_the_run_goes_on(stub, caplog, step, drop, message):
    base = with_segments(BaseHost(make_dataset(), project=stub))
    delattr(base.store, drop)
    s = step()
    with caplog.at_level(logging.INFO):
        host = run(base, s)
    assert host.state == PipelineState.COMPLETE and s.feature_list is None
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == [message] and errors[0].exc_info
    assert base.store.repaired_datasets == [] and host.store.thresholds[0][0] == step.__name__


@pytest.mark.parametrize("step,message", [
    (ResampleBiasedSegmentsStep,
     "Failed to resample segment during" + " " * 20 + "ResampleBiasedSegmentsStep because "
     "there is no mask" + " " * 20 + "to define it in pipeline.store.segment_labels[seg]"),
    (ResampleUnbiasedSegmentsStep,
     "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask "
     "to define it in pipeline.store.segment_labels[seg]"),
])
def test_without_masks_every_label_is_logged_then_joining_fails(stub, caplog, step, message):
    base = with_segments(BaseHost(make_dataset(), project=stub))
    del base.store.segment_labels
    host = run(base, step(feature_list=["b=1", "b=2"]))
    assert [r.getMessage() for r in caplog.records if r.getMessage().startswith("Failed")] == \
        [message, message]
    assert host.state == PipelineState.FAILED
    assert ("ValueError: " + step.__name__ + " has no segment to resample: none of its 2 listed "
            "segments has a mask, the store holds no segment_labels") in caplog.text


UNBIASED, BIASED = ResampleUnbiasedSegmentsStep, ResampleBiasedSegmentsStep


@pytest.mark.parametrize("step,feature_list,biased,error", [
    (UNBIASED, ["nope"], None, "KeyError"),                       # a label without a mask
    (UNBIASED, [], None,                                           # used as given
     "ValueError: ResampleUnbiasedSegmentsStep has no segment to resample: its feature_list is "
     "empty"),
    (UNBIASED, None, ["b=0", "b=1", "b=2"],
     "ValueError: ResampleUnbiasedSegmentsStep has no segment to resample: the identification "
     "flagged every segment as biased"),
    (BIASED, None, [],
     "ValueError: ResampleBiasedSegmentsStep has no segment to resample: the identification "
     "flagged no segment as biased"),
])
def test_resampling_failures_fail_the_run(stub, caplog, step, feature_list, biased, error):
    base = with_segments(BaseHost(make_dataset(), project=stub))
    if biased is not None:
        base.store.biased_segment_labels = biased
    host = run(base, step(feature_list=feature_list))
    assert host.state == PipelineState.FAILED and error in caplog.text
    assert "concatenate" not in caplog.text
    assert base.store.repaired_datasets == [] and not hasattr(host.store, "resampling_indx")


def test_a_mask_of_another_length_fails_the_biased_step(stub, caplog):
    base = with_segments(BaseHost(make_dataset(), project=stub))
    base.store.segment_labels["b=0"] = base.store.segment_labels["b=0"][:-1]
    assert run(base, ResampleBiasedSegmentsStep()).state == PipelineState.FAILED
    assert "IndexError" in caplog.text


def test_the_repaired_list_is_created_when_missing(stub):
    base = with_segments(BaseHost(make_dataset(), project=stub))
    del base.store.repaired_datasets
    host = run(base, ResampleBiasedSegmentsStep())
    assert len(host.store.repaired_datasets) == 1


# ---- custom masks -------------------------------------------------------------------------

MASK_LENGTH = "Length of mask for segment is shorter than the length of the training dataset"


def test_custom_masks(stub, caplog):
    base = BaseHost(make_dataset(n=80), project=stub)
    x = base.store.dataset.x_train
    masks = {"short": np.ones(79, bool), "high": x[:, 0] > 0, "long": np.ones(81, bool),
             7: x[:, 1] == 2, "none": np.zeros(80, bool)}
    step = ResampleCustomSegmentsStep(0.5, masks)
    with caplog.at_level(logging.WARNING):
        host = run(base, step)
    assert [r.getMessage() for r in caplog.records] == [MASK_LENGTH, MASK_LENGTH]
    assert list(host.store.resampling_indx) == ["high", 7, "none"]
    assert all(len(a) == 0 for a in host.store.resampling_indx["none"])
    rows, _ = expected_rows(base.store.dataset, [masks["high"], masks[7]], 0.5)
    repaired = base.store.repaired_datasets[0]
    np.testing.assert_array_equal(repaired.x_train, rows[0])
    assert repaired.name == "ResampleCustomSegmentsStep"
    assert host.store.thresholds == [("ResampleCustomSegmentsStep", "ratio_resample", 0.5)]
    assert host.store.tags[-1] == "Repair - Resample user-defined groups"
    assert step.segment_masks is masks


@pytest.mark.parametrize("masks,warnings", [({}, 0), ({"a": [True], "b": [False, True]}, 2)])
def test_custom_step_without_usable_masks_adds_nothing(stub, caplog, masks, warnings):
    base = BaseHost(make_dataset(), project=stub)
    host = run(base, ResampleCustomSegmentsStep(segment_masks=masks))
    assert host.state == PipelineState.COMPLETE
    assert caplog.text.count(MASK_LENGTH) == warnings
    assert base.store.repaired_datasets == [] and not hasattr(host.store, "resampling_indx")
    assert len(host.store.thresholds) == 1


def test_one_custom_mask_is_its_own_repaired_set(stub, monkeypatch):
    base = BaseHost(make_dataset(), project=stub)
    mask = base.store.dataset.x_train[:, 0] > 0
    result = resample_group(*(a[mask] for a in (base.store.dataset.x_train,
                                               base.store.dataset.y_train,
                                               base.store.dataset.protected_train)),
                            1, 0, 1, 0, 1, 4)
    monkeypatch.setattr(steps_module, "resample_group", lambda *a: result)
    run(base, ResampleCustomSegmentsStep(segment_masks={"m": mask}))
    assert base.store.repaired_datasets[0].x_train is result[0]


def test_custom_step_without_masks_fails(stub):
    assert run(BaseHost(make_dataset(), project=stub),
               ResampleCustomSegmentsStep()).state == PipelineState.FAILED
