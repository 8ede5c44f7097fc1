"""kelo_core.pipelines.data_pipeline: construction checks, store keys, warnings, default steps,
getters, and whole runs recorded in the test session's database."""
import logging
import math
import pickle
import re

import numpy as np
import pandas as pd
import pytest

import kelo_core
from kelo_core import (BiasParams, DataPipeline, Dataset, DatasetLoader,
                       DefaultLogisticRegression, DefaultRandomForestClassifier, EncodeLabels,
                       Model, Project, Store, accuracy, dataset_loader_from_csv,
                       dataset_loader_from_pandas, demographic_parity, load_sample,
                       true_pos_rate)
from kelo_core import pipeline as pipeline_module
from kelo_core.db import models
from kelo_core.pipeline import PipelineState, Step
from kelo_core.pipelines.steps import (BinningStep, CalculateMetricsStep, DataPipelineKPIsStep,
                                       FitModelStep)

from conftest import StubProject

SEX = BiasParams("sex", "Male", "Female", ">50K", "<=50K")
SIMPLE = BiasParams("p", 1, 0, 1, 0)
LEAK = "Warning: potential data leak."
PROTECTED = "Kelo removed the column encoding the protected attribute values from the dataset."
NEEDS_DATA = "A DataPipeline object needs a Dataset or a Dataset Loader object to read data from"
NEEDS_BIAS = "A DataPipeline object needs bias parameters passed in the bias_params variable"


class KpiProject(StubProject):
    """A stand-in project whose runs are allowed and which keeps the KPI reports."""

    def __init__(self):
        super().__init__()
        self.reports = []

    def update_kpis(self, **kwargs):
        self.reports.append(kwargs)


@pytest.fixture
def stub(project):  # the conftest fixture subscribes the permission handler of stand-ins
    return KpiProject()


@pytest.fixture(scope="module")
def adult():
    return load_sample("adult").iloc[:800].reset_index(drop=True)


def small_dataset(rows=60, seed=0):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.normal(size=rows), rng.integers(0, 3, rows)]).astype(float)
    p = rng.integers(0, 2, rows)
    y = ((x[:, 0] + 0.7 * p + rng.normal(size=rows) * 0.3) > 0.3).astype(int)
    cut = rows * 2 // 3
    col = {"features_col": np.array(["a", "b"]), "cat_col": np.array(["b"]),
           "cont_col": np.array(["a"])}
    return Dataset(x_train=x[:cut], y_train=y[:cut], protected_train=p[:cut], x_valid=x[cut:],
                   y_valid=y[cut:], protected_valid=p[cut:], col=col)


def unrecorded(stub, **kwargs):
    kwargs.setdefault("dataset", small_dataset())
    kwargs.setdefault("bias_params", SIMPLE)
    return DataPipeline(project=stub, record_to_db=False, **kwargs)


def fast_model():
    return DefaultLogisticRegression()


# ---- construction ----------------------------------------------------------------------

@pytest.mark.parametrize("kwargs,message", [
    ({}, NEEDS_DATA),
    ({"dataset": None, "dataset_loader": None, "bias_params": SIMPLE}, NEEDS_DATA),
    ({"dataset_loader": 0, "dataset": []}, NEEDS_DATA),
    ({"dataset": "ds"}, NEEDS_BIAS),
    ({"dataset": "ds", "dataset_loader": "loader", "bias_params": ()}, NEEDS_BIAS),
])
def test_argument_checks_come_before_anything_else(monkeypatch, stub, kwargs, message):
    fired = []
    monkeypatch.setattr(pipeline_module, "handle_event", lambda *args: fired.append(args))
    store = Store()
    with pytest.raises(ValueError, match=re.escape(message)):
        DataPipeline(store=store, project=stub, **kwargs)
    assert fired == [] and store.get("dataset", None) is None


def test_an_unknown_keyword_is_refused_before_the_callers_store_is_written(stub):
    store = Store()
    with pytest.raises(TypeError, match="colour"):
        DataPipeline(dataset=small_dataset(), bias_params=SIMPLE, store=store, project=stub,
                     colour="red")
    assert store.get("dataset", None) is None and store.get("kpis", None) is None


def test_store_keys_from_a_dataset(stub, caplog):
    ds, store, model = small_dataset(), Store(), fast_model()
    with caplog.at_level(logging.WARNING):
        p = unrecorded(stub, dataset=ds, dataset_loader="the loader", model=model, store=store,
                       inherit_store=Store())
    assert p.store is store and store.dataset is ds and store.bias_params is SIMPLE
    assert store.get("encoder", "none") == "none"  # no encoder without a loader
    assert store.model is model and p.get_model() is model and p.dataset_loader == "the loader"
    assert store.repaired_datasets == [] and store.tags == ["data pipeline"]
    for key in ("computed_metrics", "protected_metrics", "diff_metrics", "kpis"):
        assert getattr(store, key) == {}
    assert re.fullmatch(r"DataPipeline\d{4}", p.name) and p.TYPE == "data" and not p.refit
    assert DataPipeline.__doc__ == "The Data Pipeline"
    assert DataPipeline.init_steps.__doc__ is None and DataPipeline.get_dataset.__doc__ is None
    assert [r.getMessage()[:len(PROTECTED)] for r in caplog.records] == [PROTECTED]


def test_store_keys_from_a_loader(stub, adult):
    loader = dataset_loader_from_pandas(adult, "income", bias_params=SEX,
                                        transforms=[EncodeLabels])
    p = unrecorded(stub, dataset=None, dataset_loader=loader, bias_params=SIMPLE)
    assert p.store.dataset is loader.initial_dataset
    assert p.store.bias_params is loader.bias_params and p.store.encoder is loader.encoder
    assert p.get_debias_params_all() is loader.bias_params and p.get_dataset() is p.store.dataset


def test_default_model_and_metrics(stub):
    a, b = unrecorded(stub), unrecorded(stub, metrics=[])
    assert isinstance(a.get_model(), DefaultRandomForestClassifier) and a.store.model is None
    assert a.metrics == b.metrics == [true_pos_rate] and a.metrics is not b.metrics
    assert a.get_model_fit() is None
    assert a.get_model_architecture() is a.model.model_architecture
    assert a.get_debias_params_by_key("anything") is None and a.auto_debias() is None
    mine = [accuracy]
    assert unrecorded(stub, metrics=mine).metrics is mine


def test_a_fitted_model_is_warned_about(stub, caplog):
    ds = small_dataset()
    model = fast_model()
    model.fit(ds.x_train, ds.y_train)
    with caplog.at_level(logging.WARNING):
        unrecorded(stub, dataset=ds, model=model)
    messages = [r.getMessage() for r in caplog.records]
    assert [m[:len(LEAK)] for m in messages[:1]] == [LEAK] and messages[1].startswith(PROTECTED)


def test_result_mappings_held_by_a_parent_store_are_shared(stub):
    parent = Store()
    parent.computed_metrics = {}
    p = unrecorded(stub, store=Store(parent), steps=[], model=fast_model(),
                   metrics=[accuracy])
    p.run()
    assert p.state is PipelineState.COMPLETE
    assert list(parent.computed_metrics) == [p.name]
    assert p.get_metrics_for_pipeline() == parent.computed_metrics


# ---- default steps and runs ----------------------------------------------------------------

def test_default_steps_are_built_once_from_the_stores_dataset(stub):
    ds = small_dataset()
    p = unrecorded(stub, dataset=ds, model=fast_model(), metrics=[accuracy, demographic_parity],
                   refit=True)
    p.run()
    fit, metrics, kpis, binning = p.steps
    assert [type(s) for s in p.steps] == [FitModelStep, CalculateMetricsStep,
                                          DataPipelineKPIsStep, BinningStep]
    assert fit.x is ds.x_train and fit.y is ds.y_train and fit.refit is True
    assert metrics.x is ds.x_valid and metrics.label is ds.y_valid
    assert metrics.protected is ds.protected_valid and metrics.metrics is p.metrics
    assert metrics.bias_params is SIMPLE and binning.binning_quantiles[-1] == 0.9
    first = list(p.steps)
    p.store.dataset = small_dataset(seed=5)
    p.run()
    assert p.steps == first and all(a is b for a, b in zip(p.steps, first))
    assert len(stub.reports) == 2


def test_steps_given_by_the_caller_run_unchanged(stub):
    class Mark(Step):
        def execute(self, log, pipeline):
            pipeline.store.marked = True
    steps = [Mark()]
    p = unrecorded(stub, steps=steps)
    p.run()
    assert p.steps is steps and p.store.marked and p.store.computed_metrics == {}


def test_a_missing_dataset_fails_the_run_before_any_step(stub):
    p = unrecorded(stub)
    del p.store.dataset
    with pytest.raises(AttributeError, match="dataset"):
        p.run()
    assert p.state is PipelineState.IDLE and p.steps is None


def test_a_subclass_adds_a_first_step(stub):
    class First(Step):
        def execute(self, log, pipeline):
            pipeline.store.order = ["first"]

    class WithFirstStep(DataPipeline):
        TYPE = "infer-protected"

        def init_steps(self):
            super().init_steps()
            self.steps.insert(0, First())

    p = WithFirstStep(dataset=small_dataset(), bias_params=SIMPLE, model=fast_model(),
                      project=stub, record_to_db=False)
    p.run()
    assert p.state is PipelineState.COMPLETE and p.store.order == ["first"]
    assert p.name.startswith("InferProtectedPipeline")
    assert p.store.binned_dataset is not None


def test_an_empty_validation_split_gives_not_a_number_kpis(stub, adult):
    loader = dataset_loader_from_pandas(
        adult, "income", bias_params=SEX, transforms=[EncodeLabels],
        train_valid_test_splits=[list(range(600)), [], list(range(600, 800))])
    p = unrecorded(stub, dataset=None, dataset_loader=loader, model=fast_model())
    p.run()
    assert p.state is PipelineState.COMPLETE
    assert math.isnan(p.get_metrics_for_pipeline()[p.name][0]["true_pos_rate"])
    kpis = p.store.kpis
    assert all(math.isnan(kpis[k]) for k in ("percentage_fn_privileged",
                                             "percentage_fn_unprivileged",
                                             "diff_priv_unpriv_due_mislabel"))
    assert p.store.binned_dataset.x_valid.shape == (0, loader.initial_dataset.x_train.shape[1])



def test_a_frame_with_numbered_columns_runs_as_with_text_names(stub, adult):
    # Columns named 0, 1, ... (as a frame made from an array names them), of their own types:
    # the same figures as under the text forms of those names.
    numbered = adult.set_axis(range(len(adult.columns)), axis=1)
    income, sex = list(adult.columns).index("income"), list(adult.columns).index("sex")
    figures = []
    for frame, label, protected in [(numbered, income, sex),
                                    (numbered.set_axis([str(c) for c in numbered.columns],
                                                       axis=1), str(income), str(sex))]:
        loader = dataset_loader_from_pandas(frame, label, bias_params=SEX._replace(
            protected=protected), transforms=[EncodeLabels])
        p = unrecorded(stub, dataset=None, dataset_loader=loader, model=fast_model(),
                       metrics=[accuracy, true_pos_rate])
        p.run()
        assert p.state is PipelineState.COMPLETE
        figures.append((p.get_metrics_for_pipeline()[p.name], p.store.protected_metrics[p.name],
                        p.store.kpis,
                        {k: v.tolist() for k, v in p.store.feature_thresholds.items()}))
    assert figures[0] == figures[1]

# ---- whole runs, recorded ----------------------------------------------------------------

def adult_numbers(adult):
    """The Adult part as one numeric array: numeric columns, sex and income as 0/1."""
    frame = adult[["age", "education_num", "capital_gain", "hr_per_week"]].copy()
    frame["sex"] = (adult["sex"] == "Male").astype(int)
    frame["income"] = (adult["income"] == ">50K").astype(int)
    return frame


def frame_loader(adult, tmp_path):
    return dataset_loader_from_pandas(adult, "income", bias_params=SEX, transforms=[EncodeLabels])


def array_loader(adult, tmp_path):
    frame = adult_numbers(adult)
    return DatasetLoader(frame.to_numpy(), "income", list(frame.columns),
                         bias_params=BiasParams("sex", 1, 0, 1, 0))


def csv_loader(adult, tmp_path):
    path = tmp_path / "adult.csv"
    adult.to_csv(path, index=False, sep=";")
    return dataset_loader_from_csv(str(path), "income", bias_params=SEX,
                                   transforms=[EncodeLabels], sep=";")


def stored(pipeline_id):
    with models.get_session() as session:
        record = session.get(models.PipelineRecord, pipeline_id)
        return (record.state, [(m.kind, m.result) for m in record.metrics],
                record.pipeline_object, [d.label for d in record.datasets])


@pytest.mark.parametrize("make_loader", [frame_loader, array_loader, csv_loader])
def test_a_recorded_run_fits_measures_records_and_bins(adult, tmp_path, make_loader):
    project = Project("data-pipeline-" + make_loader.__name__ + "-" + tmp_path.name[-12:])
    loader = make_loader(adult, tmp_path)
    metrics = [accuracy, demographic_parity, true_pos_rate]
    p = DataPipeline(loader, metrics=metrics)
    assert p.id > 0 and p.project.id == project.id
    p.run()
    assert p.state is PipelineState.COMPLETE
    assert p.get_model_fit() is not None

    state, rows, restored, labels = stored(p.id)
    assert state is PipelineState.COMPLETE and labels == ["income"]
    kinds = [kind for kind, _ in rows]
    assert sorted(kinds) == ["computed"] * 3 + ["diff"] + ["protected"] * 3
    computed = p.get_metrics_for_pipeline()[p.name]
    assert [result for kind, result in rows if kind == "computed"] == computed
    assert 0 < computed[0]["accuracy"] <= 1

    [entry] = kelo_core.get_current_project().kpis["data_pipeline_kpis"]
    assert entry["pipeline_id"] == p.id and entry["pipeline_name"] == p.name
    assert entry["percentage_fn_privileged"] == p.store.kpis["percentage_fn_privileged"]

    binned = p.store.binned_dataset
    cont = list(loader.initial_dataset.col["cont_col"])
    assert list(p.store.feature_thresholds) == [c for c in loader.initial_dataset.col[
        "features_col"] if c in cont]
    assert binned.x_train.shape == loader.initial_dataset.x_train.shape

    # The pickled form kept in the record comes back with its metric functions.
    assert type(restored) is DataPipeline and restored.id == p.id
    assert all(a is b for a, b in zip(restored.metrics, metrics))
    assert restored.store.get("dataset", None) is None  # the data stays out of the record
    again = pickle.loads(pickle.dumps(p))
    assert again.steps[1].metrics[1] is demographic_parity
    assert again.store.feature_thresholds.keys() == p.store.feature_thresholds.keys()
