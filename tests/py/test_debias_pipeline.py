"""kelo_core.pipelines.repair_pipeline, debias_pipeline and evaluate_debias_pipeline:
construction (store chains, step lists, parent ids, keyword checks), the accessors and the
thresholds table, the evaluation step, and pickled forms. Whole recorded runs on real data are
in test_debias_run.py."""
import json
import logging
import pickle

import numpy as np
import pandas as pd
import pytest

from kelo_core import (DataPipeline, DebiasPipeline, DefaultLogisticRegression,
                       EvaluateDebiasPipeline, EvaluateSourcesBiasStep, RepairResamplePipeline,
                       Store, accuracy, true_pos_rate)
from kelo_core import pipeline as pipeline_module
from kelo_core.db.events import Events
from kelo_core.pipeline import Pipeline, PipelineState, Step

from test_data_pipeline import SIMPLE, KpiProject, small_dataset

NEEDS_DATA = ("The DebiasPipeline needs a DataPipeline object that stores the dataset to be "
              "evaluated")
NEEDS_DEBIAS = "The debias_pipeline parameter cannot be None"
LEAK = "Warning: potential data leak."
AUTO_DOC = 'Default place to generate "Keloai" default Debiase Pipeline'
IDENTIFY_KEYS = ["segment_labels", "all_segment_labels", "profiler_dataframe_clean",
                 "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean",
                 "corr_dataframe_clean", "issues_dataframe_final", "issues_summary"]
METRIC_MAPS = ["computed_metrics", "diff_metrics", "protected_metrics"]


@pytest.fixture
def stub(project):  # the conftest fixture subscribes the permission handler of stand-ins
    return KpiProject()


@pytest.fixture
def fired(monkeypatch):
    """The events the pipeline core fires, in order (handlers still run)."""
    seen = []
    real = pipeline_module.handle_event

    def spy(event, *args):
        seen.append(event)
        return real(event, *args)

    monkeypatch.setattr(pipeline_module, "handle_event", spy)
    return seen


def data_pipeline(stub, **kwargs):
    kwargs.setdefault("dataset", small_dataset())
    kwargs.setdefault("bias_params", SIMPLE)
    kwargs.setdefault("model", DefaultLogisticRegression())
    return DataPipeline(project=stub, record_to_db=False, **kwargs)


def debias(stub, data, **kwargs):
    return DebiasPipeline(data, project=stub, record_to_db=False, **kwargs)


class Note(Step):
    """Appends its tag to the store's "notes"."""

    def __init__(self, tag):
        self.tag = tag

    def execute(self, log, pipeline, **kwargs):
        pipeline.store.set_default("notes", [])
        pipeline.store.notes.append(self.tag)


class Segments(Step):
    """A stand-in identification: two segments over the training rows and every table."""

    def execute(self, log, pipeline, **kwargs):
        store = pipeline.store
        rows = len(store.dataset.x_train)
        first = np.zeros(rows, dtype=bool)
        first[: rows // 3] = True
        store.segment_labels = {"low": first, "high": ~first}
        store.all_segment_labels = ["low", "high"]
        store.biased_segment_labels = ["low"]
        for key in IDENTIFY_KEYS[2:]:
            setattr(store, key, pd.DataFrame({"rows": [rows]}))
        store.set_default("thresholds", [])
        store.thresholds.append(("ProfilerStep", "group_threshold", 10))


def identify(stub, **kwargs):
    return Pipeline(steps=[Segments()], project=stub, record_to_db=False, **kwargs)


# ---- the resampling repair pipeline ------------------------------------------------------

def test_repair_pipeline_reads_through_its_parent(stub):
    data = data_pipeline(stub)
    repair = RepairResamplePipeline(data, steps=[Note("r")], project=stub, record_to_db=False)
    assert type(repair).TYPE == "repair" and repair.name.startswith("RepairPipeline")
    assert (repair.parent_id, repair.random_seed, repair.debias_metrics, repair.model) == (
        -1, 4, None, None)
    assert repair.get_dataset() is data.store.dataset
    for key in METRIC_MAPS:  # the parent's mappings, not new ones
        assert getattr(repair.store, key) is getattr(data.store, key)
        assert key not in repair.store._db
    first, second = repair.get_debias_params_all(), repair.get_debias_params_all()
    assert first == [] and first is not second
    assert repair.get_debias_params_by_key("protected") is None and repair.auto_debias() is None
    assert RepairResamplePipeline.auto_debias.__doc__ == AUTO_DOC

    own = Store()
    alone = RepairResamplePipeline(data, steps=[Note("r")], store=own, project=stub,
                                   record_to_db=False)
    assert alone.store is own and own._parent_store is None and alone.parent_id == -1
    assert sorted(own._db) == sorted(METRIC_MAPS)


@pytest.mark.parametrize("steps", [None, []])
def test_repair_pipeline_default_step(stub, steps):
    repair = RepairResamplePipeline(steps=steps, project=stub, record_to_db=False)
    (step,) = repair.steps
    assert type(step).__name__ == "ResampleUnbiasedSegmentsStep" and step.ratio_resample == 1
    assert repair.parent_id is None and repair.store._parent_store is None
    with pytest.raises(AttributeError, match="dataset"):
        repair.get_dataset()


# ---- keyword and argument checks ---------------------------------------------------------

@pytest.mark.parametrize("cls", [RepairResamplePipeline, DebiasPipeline,
                                 EvaluateDebiasPipeline])
@pytest.mark.parametrize("keyword, refusal", [
    ("parent_pipeline", "got multiple values for keyword argument"),  # the constructor passes it
    ("colour", "got an unexpected keyword argument")])
def test_forwarded_keywords_are_checked_before_any_event(stub, fired, cls, keyword, refusal):
    data = data_pipeline(stub)
    first = {RepairResamplePipeline: {"pipeline": data, "steps": [Note("r")]},
             DebiasPipeline: {"data_pipeline": data, "steps": []},
             EvaluateDebiasPipeline: {"debias_pipeline": debias(stub, data, steps=[])}}[cls]
    before = list(fired)
    with pytest.raises(TypeError, match=r"^__init__\(\) %s '%s'$" % (refusal, keyword)):
        cls(project=stub, **first, **{keyword: None})
    assert fired == before


@pytest.mark.parametrize("call,message", [
    (lambda: DebiasPipeline(), NEEDS_DATA),
    (lambda: DebiasPipeline(data_pipeline=None, steps=[]), NEEDS_DATA),
    (lambda: EvaluateDebiasPipeline(), NEEDS_DEBIAS),
])
def test_a_missing_pipeline_is_refused_before_anything(fired, call, message):
    with pytest.raises(ValueError, match="^%s$" % message):
        call()
    assert fired == []


def test_a_debias_pipeline_given_by_position_lands_in_data_pipeline(stub, fired):
    deb = debias(stub, data_pipeline(stub), steps=[])
    before = len(fired)
    with pytest.raises(ValueError, match=NEEDS_DEBIAS):
        EvaluateDebiasPipeline(deb)
    assert len(fired) == before


# ---- the debias pipeline -----------------------------------------------------------------

def test_debias_store_chain_tag_and_defaults(stub):
    data = data_pipeline(stub)
    deb = debias(stub, data, steps=[Note("a"), Note("b")])
    assert type(deb).TYPE == "debias" and deb.name.startswith("DebiasPipeline")
    assert deb.model is data.model and deb.get_model() is data.model
    assert deb.metrics == [true_pos_rate] and deb.random_seed == 4
    assert (deb.data_pipeline, deb.identify_pipeline, deb.repair_pipeline) == (data, None, None)
    assert deb.parent_id == data.id == -1
    assert deb.store._parent_store is data.store
    assert data.store.tags[-1] == "debias pipeline"
    assert deb.store.repaired_datasets is data.store.repaired_datasets
    assert sorted(deb.store._db) == ["compared_pred_metrics", "thresholds"]
    assert deb.store.thresholds == [] and deb.store.compared_pred_metrics == {}
    assert deb.init_steps() is None and deb.auto_debias() is None
    assert deb.get_debias_params_by_key("protected") is None

    deb.run()  # the caller's list runs unchanged
    assert deb.state is PipelineState.COMPLETE and deb.store.notes == ["a", "b"]


def test_debias_with_a_callers_store_and_metrics(stub):
    data = data_pipeline(stub)
    own, metrics = Store(), [accuracy]
    deb = debias(stub, data, store=own, metrics=metrics, steps=[])
    assert deb.store is own and own._parent_store is None and deb.metrics is metrics
    assert sorted(own._db) == sorted(["repaired_datasets", "thresholds", "computed_metrics",
                                      "protected_metrics", "diff_metrics",
                                      "compared_pred_metrics", "tags"])
    assert own.repaired_datasets is not data.store.repaired_datasets
    assert debias(stub, data, metrics=[], steps=[]).metrics == [true_pos_rate]


def test_debias_without_steps_fails_in_its_step_loop(stub, caplog):
    deb = debias(stub, data_pipeline(stub))
    assert deb.steps is None
    with caplog.at_level(logging.ERROR):
        deb.run()
    assert deb.state is PipelineState.FAILED and "Execution failed." in caplog.text


def test_the_leak_warning_follows_the_models_fit(stub, caplog):
    data = data_pipeline(stub)
    with caplog.at_level(logging.WARNING):
        debias(stub, data, steps=[])
    assert LEAK not in caplog.text
    data.run()
    with caplog.at_level(logging.WARNING):
        debias(stub, data, steps=[])
    assert caplog.text.count(LEAK) == 1


def test_step_lists_follow_the_children(stub):
    data = data_pipeline(stub)
    ident, repair = identify(stub), RepairResamplePipeline(data, project=stub,
                                                           record_to_db=False)
    names = lambda deb: [type(s).__name__ for s in deb.steps]  # noqa: E731
    both = debias(stub, data, identify_pipeline=ident, repair_pipeline=repair,
                  steps=[Note("ignored")])
    assert both.steps[:2] == [ident, repair]
    assert names(both)[2:] == ["FitRepairedModelStep", "CalculateRepairedMetricsStep",
                               "CalculatePipelineChangeStatsStep", "DebiasPipelineKPIsStep"]
    assert both.steps[4].baseline_pipeline is data
    only_repair = debias(stub, data, repair_pipeline=repair)
    assert names(only_repair)[1:] == ["FitRepairedModelStep", "CalculateRepairedMetricsStep",
                                      "CalculatePipelineChangeStatsStep"]
    only_identify = debias(stub, data, identify_pipeline=ident, refit=True)
    fit, measure = only_identify.steps[1:3]
    dataset = data.store.dataset
    assert names(only_identify)[1:] == ["FitModelStep", "CalculateMetricsStep",
                                        "DebiasPipelineKPIsStep"]
    assert (fit.x is dataset.x_train, fit.y is dataset.y_train, fit.refit) == (True, True, True)
    assert measure.x is dataset.x_valid and measure.protected is dataset.protected_valid
    assert measure.bias_params is SIMPLE and measure.metrics is only_identify.metrics

    # children without a parent id take the debias pipeline's; an unrecorded one has -1
    assert ident.parent_id == -1 and repair.parent_id == data.id
    with pytest.raises(AttributeError, match="dataset"):
        debias(stub, data, identify_pipeline=identify(stub), store=Store())


# ---- accessors ---------------------------------------------------------------------------

@pytest.fixture
def filled(stub):
    """A debias pipeline whose store chain holds every key the accessors read."""
    data = data_pipeline(stub)
    deb = debias(stub, data, steps=[Segments()])
    deb.run()
    deb.store.kpis["nr_issues_found"] = 3
    return deb


@pytest.mark.parametrize("method,key", [
    ("get_debias_params_all", "bias_params"), ("get_dataset", "dataset"),
    ("get_profiler", "profiler_dataframe_clean"), ("get_profiler_top5", "profiler_dataframe_top5"),
    ("get_issues_summary", "issues_summary"), ("get_issues_list", "issues_dataframe_final"),
    ("get_sampling_summary", "sampling_dataframe_clean"),
    ("get_proxy_summary", "proxy_dataframe_clean"), ("get_corr_summary", "corr_dataframe_clean"),
    ("get_kpis", "kpis"), ("get_identify_segment_all_labels", "all_segment_labels"),
])
def test_store_accessors_return_the_stored_object(filled, method, key):
    assert getattr(filled, method)() is getattr(filled.store, key)


def test_store_accessors_let_a_missing_key_through(stub):
    deb = debias(stub, data_pipeline(stub), steps=[])
    for method, key in [("get_profiler", "profiler_dataframe_clean"),
                        ("get_issues_list", "issues_dataframe_final")]:
        with pytest.raises(AttributeError, match=key):
            getattr(deb, method)()
    with pytest.raises(IndexError):
        deb.get_repaired_dataset()


def test_model_accessors_and_the_first_repaired_dataset(filled):
    model = filled.get_model()
    assert filled.get_model_architecture() is model.model_architecture
    assert filled.get_model_fit() is None
    model.fit(filled.store.dataset.x_train, filled.store.dataset.y_train)
    assert filled.get_model_fit() is model.model_fitted is not None
    first, second = small_dataset(seed=1), small_dataset(seed=2)
    filled.store.repaired_datasets.extend([first, second])
    assert filled.get_repaired_dataset() is first


def test_segment_accessors(filled):
    labels = filled.get_identify_segment_all_labels()
    labels.append("extra")  # the stored list itself
    assert filled.store.all_segment_labels[-1] == "extra"
    x, y, p = filled.get_identify_segment_by_label("low")
    mask = filled.store.segment_labels["low"]
    dataset = filled.store.dataset
    assert np.array_equal(x, dataset.x_train[mask]) and np.array_equal(y, dataset.y_train[mask])
    assert np.array_equal(p, dataset.protected_train[mask]) and len(x) == mask.sum()
    with pytest.raises(ValueError, match="^3 not in the segments definedby the identify method$"):
        filled.get_identify_segment_by_label(3)
    with pytest.raises(KeyError, match="extra"):  # listed, without a mask
        filled.get_identify_segment_by_label("extra")
    del filled.store.segment_labels
    with pytest.raises(AttributeError, match="^There is no mask available") as caught:
        filled.get_identify_segment_by_label("low")
    assert isinstance(caught.value.__context__, AttributeError)
    del filled.store.all_segment_labels
    with pytest.raises(AttributeError, match="^there is no mask available") as caught:
        filled.get_identify_segment_all_labels()
    assert "all_segment_labels" in str(caught.value.__context__)
    with pytest.raises(AttributeError, match="^all_segment_labels$"):
        filled.get_identify_segment_by_label("low")


def test_thresholds_table_keeps_distinct_analysis_thresholds(stub):
    deb = debias(stub, data_pipeline(stub), steps=[])
    deb.store.thresholds.extend([
        ("ProfilerStep", "descriptive_metric", "mean"),
        ("ProfilerStep", "group_threshold", 30), ("ProtectedStatsStep", "group_threshold", 30),
        ("ProfilerStep", "limited_features_threshold", 0.1),
        ("ProtectedStatsStep", "limited_features_threshold", 0.2),
        ("RankBiasedSegmentsStep", "cutoff", 0.4),
        ("ResampleUnbiasedSegmentsStep", "ratio_resample", 1),
        ("ProtectedStatsStep", "proxy_threshold", 0.5),
    ])
    pd.set_option("max_colwidth", 20)
    table = deb.get_thresholds()
    assert pd.get_option("max_colwidth") == 200
    assert list(table.columns) == ["threshold", "value", "definition"]
    assert list(table.index) == list(range(len(table)))
    rows = sorted(zip(table.threshold, table.value))
    assert rows == [("group_threshold", 30), ("limited_features_threshold", 0.1),
                    ("limited_features_threshold", 0.2), ("proxy_threshold", 0.5)]
    definitions = dict(zip(table.threshold, table.definition))
    assert definitions["group_threshold"].startswith("integer, used in IdentifyBiasSources")
    deb.store.thresholds.extend(list(deb.store.thresholds))  # a second identification run
    assert len(deb.get_thresholds()) == len(table)

    as_json = json.loads(deb.get_thresholds_json())
    assert as_json["columns"] == ["threshold", "value", "definition"]
    assert len(as_json["data"]) == len(table)

    empty = debias(stub, data_pipeline(stub), steps=[])
    assert len(empty.get_thresholds()) == 0
    assert list(empty.get_thresholds().columns) == ["threshold", "value", "definition"]
    assert json.loads(empty.get_thresholds_json())["data"] == []
    assert json.loads(empty.get_thresholds_json())["columns"] == ["threshold", "value",
                                                                  "definition"]
    empty.store.thresholds.append(("ProfilerStep", "group_threshold"))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        empty.get_thresholds()


def test_method_help_texts(stub):
    assert DebiasPipeline.__doc__ == (
        " The DebiasPipeline calculates metrics on the Repaired datasets")
    assert DebiasPipeline.__init__.__doc__.splitlines()[1] == (
        "        :param data_pipeline: source of the initial dataset, used as a baseline")
    assert DebiasPipeline.get_thresholds.__doc__ == "Returns a user friendly dataframe"
    assert DebiasPipeline.get_profiler.__doc__ is None
    assert EvaluateSourcesBiasStep.__doc__ == " Apply an identify method on a repaired dataset"
    assert EvaluateDebiasPipeline.auto_debias.__doc__ == AUTO_DOC
    assert RepairResamplePipeline.__doc__ is None


def test_methods_in_declaration_order_and_the_modules_step_classes():
    from kelo_core.pipelines import debias_pipeline, steps
    declared = [name for name, value in vars(DebiasPipeline).items() if callable(value)]
    assert declared == [
        "__init__", "init_steps", "get_debias_params_by_key", "get_debias_params_all",
        "get_dataset", "get_repaired_dataset", "get_model_architecture", "get_model_fit",
        "get_model", "auto_debias", "get_thresholds", "get_thresholds_json", "get_profiler",
        "get_profiler_top5", "get_issues_summary", "get_issues_list", "get_sampling_summary",
        "get_proxy_summary", "get_corr_summary", "get_kpis", "get_identify_segment_all_labels",
        "get_identify_segment_by_label"]
    step_classes = [name for name, value in vars(steps).items()
                    if isinstance(value, type) and issubclass(value, Step) and value is not Step
                    and not name.startswith("_")]
    assert "GetTreeSegmentLabelStep" in step_classes
    for name in step_classes:
        assert getattr(debias_pipeline, name) is getattr(steps, name)


# ---- the evaluation pipeline -------------------------------------------------------------

def test_evaluation_construction(stub):
    data = data_pipeline(stub)
    ident = identify(stub)
    deb = debias(stub, data, steps=[Segments()])
    deb.identify_pipeline = ident
    deb.run()
    ev = EvaluateDebiasPipeline(debias_pipeline=deb, project=stub, record_to_db=False)
    assert type(ev).TYPE == "evaluate-debias" and ev.name.startswith("EvaluateDebiasPipeline")
    assert (ev.debias_pipeline, ev.data_pipeline, ev.identify_pipeline) == (deb, data, ident)
    assert ev.parent_id == deb.id == -1 and ev.random_seed == 4 and ev.model is None
    (step,) = ev.steps
    assert type(step) is EvaluateSourcesBiasStep
    assert ev.store._parent_store is None
    assert [type(ev.store.get(k, None)) for k in IDENTIFY_KEYS] == [list] * len(IDENTIFY_KEYS)
    assert ev.store.compared_pred_metrics == {} and ev.store.repaired_datasets == []
    assert ev.init_steps() is None and ev.auto_debias() is None

    # after repair: the constructor's empty lists; before repair: the debias run's tables
    assert ev.get_issues_list_after_repair() == []
    for stem in ["get_issues_list", "get_corr_summary", "get_proxy_summary", "get_profiler",
                 "get_profiler_top5", "get_issues_summary"]:
        before = getattr(ev, stem + "_before_repair")()
        assert before is getattr(deb, stem)()
    assert ev.get_identify_segment_labels() == [] and ev.get_identify_segment_all_labels() == []
    with pytest.raises(ValueError, match="low not in the segments"):  # only the debias run's
        ev.get_identify_segment_by_label("low")
    del ev.store.all_segment_labels
    with pytest.raises(AttributeError, match="^there is no mask available for the segment$"):
        ev.get_identify_segment_all_labels()
    for method in ["get_dataset", "get_debias_params_all"]:
        with pytest.raises(AttributeError):
            getattr(ev, method)()

    # given pipelines and a caller's store with a parent win
    other_data, other_ident = data_pipeline(stub), identify(stub)
    parent = Store()
    parent.issues_summary = "kept"
    own = Store(parent_store=parent)
    ev2 = EvaluateDebiasPipeline(other_data, deb, other_ident, store=own, project=stub,
                                 record_to_db=False)
    assert (ev2.data_pipeline, ev2.identify_pipeline, ev2.store) == (other_data, other_ident, own)
    assert ev2.get_issues_summary_after_repair() == "kept" and "issues_summary" not in own._db


def test_evaluation_step_reruns_identification_on_the_first_repaired_dataset(stub, caplog):
    data = data_pipeline(stub)
    deb = debias(stub, data, steps=[Segments()])
    deb.identify_pipeline = identify(stub)
    deb.run()
    first, later = small_dataset(rows=120, seed=3), small_dataset(seed=4)
    data.store.repaired_datasets.extend([first, later])
    deb.store.encoder = None  # present (a loader's encoder may be None): it is passed on
    ev = EvaluateDebiasPipeline(debias_pipeline=deb, project=stub, record_to_db=False)
    ev.run()
    assert ev.state is PipelineState.COMPLETE
    masks = ev.get_identify_segment_labels()
    assert len(masks["low"]) == len(first.x_train) == 80
    assert ev.get_identify_segment_by_label  # its rows need a dataset in the own store
    ident_store = deb.identify_pipeline.store  # the identify pipeline kept the inner store
    for key in IDENTIFY_KEYS:
        assert getattr(ev.store, key) is getattr(ident_store, key)
    assert ident_store.encoder is None
    assert ev.get_profiler_top5_after_repair() is ident_store.profiler_dataframe_top5
    assert ev.store.repaired_datasets == []
    for key in METRIC_MAPS:
        results = getattr(ev.store, key)
        assert len(results) == 2 and ev.name in results
        assert [n for n in results if n != ev.name][0].startswith("DataPipeline")
    assert ev.store.compared_pred_metrics == {}

    previous = ev.store.computed_metrics
    ev.run()  # a second run replaces the copies
    assert ev.store.computed_metrics is not previous and len(ev.store.computed_metrics) == 2


class SegmentsAndIssues(Segments):
    """The stand-in identification, with an issue table the debias KPI step can count."""

    def execute(self, log, pipeline, **kwargs):
        super().execute(log, pipeline)
        pipeline.store.issues_summary = pd.DataFrame({"issue": ["proxy_issue"],
                                                      "segments": [["low"]]})
        pipeline.store.nr_issues_tested = 6


def test_the_evaluations_identification_says_whose_it_is_at_info(stub, caplog):
    # It has no repair stage by design: no warning that reads as a failed repair.
    data = data_pipeline(stub)
    deb = debias(stub, data, steps=[Segments()])
    deb.identify_pipeline = Pipeline(steps=[SegmentsAndIssues()], project=stub,
                                     record_to_db=False)
    deb.run()
    data.store.repaired_datasets.append(small_dataset(seed=3))
    ev = EvaluateDebiasPipeline(debias_pipeline=deb, project=stub, record_to_db=False)
    with caplog.at_level(logging.INFO, logger="kelo_core"):
        ev.run()
    assert ev.state is PipelineState.COMPLETE
    told = [r for r in caplog.records if "repaired" in r.getMessage()]
    assert [r.levelno for r in told] == [logging.INFO]
    assert told[0].getMessage() == (
        "No debias KPIs from this pipeline: it is the identification that the evaluation "
        "pipeline " + ev.name + " runs again on the repaired training rows, which has no "
        "repair stage by design, so there is no repaired dataset to measure here")
    assert told[0].name.startswith("kelo_core.pipeline.DebiasPipeline")


def test_evaluation_keeps_the_result_when_both_pipelines_share_a_name(stub, monkeypatch):
    data = data_pipeline(stub)
    deb = debias(stub, data, steps=[Segments()])
    deb.identify_pipeline = identify(stub)
    deb.run()
    data.store.repaired_datasets.append(small_dataset(seed=5))
    monkeypatch.setattr(DebiasPipeline, "default_pipeline_name", lambda self: "Same")
    ev = EvaluateDebiasPipeline(debias_pipeline=deb, name="Same", project=stub,
                                record_to_db=False)
    ev.run()
    assert ev.state is PipelineState.COMPLETE
    assert all("Same" in getattr(ev.store, key) for key in METRIC_MAPS)


@pytest.mark.parametrize("prepare,missing", [
    (lambda deb: None, None),  # no repaired dataset: fails before building anything
    (lambda deb: setattr(deb, "identify_pipeline", None), "segment_labels"),
])
def test_evaluation_failures_mark_the_pipeline_failed(stub, caplog, fired, prepare, missing):
    data = data_pipeline(stub)
    deb = debias(stub, data, steps=[])
    prepare(deb)
    if missing:
        data.store.repaired_datasets.append(small_dataset(seed=6))
    ev = EvaluateDebiasPipeline(debias_pipeline=deb, project=stub, record_to_db=False)
    created = fired.count(Events.PIPELINE_CREATED)
    with caplog.at_level(logging.ERROR):
        ev.run()
    assert ev.state is PipelineState.FAILED and "Execution failed." in caplog.text
    if missing is None:
        assert fired.count(Events.PIPELINE_CREATED) == created
        assert "list index out of range" in caplog.text
    else:
        assert missing in caplog.text


# ---- pickled forms -----------------------------------------------------------------------

def test_pickled_forms_keep_the_pipelines_without_heavy_keys(stub):
    data = data_pipeline(stub)
    data.run()
    deb = debias(stub, data, steps=[Segments()])
    deb.run()
    data.store.repaired_datasets.append(small_dataset(seed=7))
    repair = RepairResamplePipeline(data, steps=[Note("r")], project=stub, record_to_db=False)
    ev = EvaluateDebiasPipeline(debias_pipeline=deb, project=stub, record_to_db=False)
    for original in (repair, deb, ev):
        copy = pickle.loads(pickle.dumps(original))
        assert type(copy) is type(original) and copy.name == original.name
        assert copy.log.name == original.log.name
    copy = pickle.loads(pickle.dumps(ev))
    restored = copy.debias_pipeline
    assert restored.model is restored.data_pipeline.model  # one model object, pickled once
    assert restored.get_model_fit() is not None
    assert "dataset" not in restored.data_pipeline.store._db
    assert list(restored.store.thresholds) == list(deb.store.thresholds)
    assert type(copy).__module__ == "kelo_core.pipelines.evaluate_debias_pipeline"
