"""Whole data -> debias -> evaluation runs on a slice of the Adult sample, recorded in the test
session's database: states, records, parent ids, KPIs and the project's final pipeline."""
import decimal
import fractions
import os
import subprocess
import sys
import uuid

import numpy as np
import pandas as pd
import pytest

import kelo_core
from kelo_core import (BiasParams, DataPipeline, DebiasPipeline, DefaultLogisticRegression,
                       EncodeLabels, EvaluateDebiasPipeline, Project, RepairResamplePipeline,
                       dataset_loader_from_pandas, load_sample)
from kelo_core.db import models
from kelo_core.pipeline import PipelineState

SEX = BiasParams("sex", "Male", "Female", ">50K", "<=50K")
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def adult():
    return load_sample("adult").iloc[:3000].reset_index(drop=True)


def whole_run(frame, record_to_db=True, **roles):
    loader = dataset_loader_from_pandas(frame, "income", bias_params=SEX,
                                        transforms=[EncodeLabels], **roles)
    data = DataPipeline(loader, model=DefaultLogisticRegression(), record_to_db=record_to_db)
    data.run()
    identify = kelo_core.IdentifyBiasSourcesAuto(pipeline=data, min_cluster_size=150,
                                                 record_to_db=record_to_db)
    repair = RepairResamplePipeline(pipeline=data, record_to_db=record_to_db)
    debias = DebiasPipeline(data, identify_pipeline=identify, repair_pipeline=repair,
                            record_to_db=record_to_db)
    debias.run()
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, record_to_db=record_to_db)
    evaluation.run()
    return data, identify, repair, debias, evaluation


def test_a_recorded_run_files_every_pipeline_and_keeps_the_debias_run_final(adult):
    project = Project("debias-%s" % uuid.uuid4().hex[:8])
    data, identify, repair, debias, evaluation = whole_run(adult)
    for p in (data, identify, repair, debias, evaluation):
        assert p.state is PipelineState.COMPLETE, p.name

    # parents: children built on the data pipeline keep its id
    assert debias.parent_id == identify.parent_id == repair.parent_id == data.id
    assert evaluation.parent_id == debias.id

    with models.get_session() as session:
        records = {p.name: session.get(models.PipelineRecord, p.id)
                   for p in (data, identify, repair, debias, evaluation)}
        assert [records[p.name].type for p in (data, identify, repair, debias, evaluation)] == [
            "data", "identify", "repair", "debias", "evaluate-debias"]
        assert records[evaluation.name].parent_id == debias.id
        kinds = {m.kind for m in records[evaluation.name].metrics}
        assert {"computed", "protected"} <= kinds  # filed under the evaluation's name
        project_record = session.get(models.ProjectRecord, project.id)
        # the inner identify-only debias run of the evaluation is not recorded and never final
        assert project_record.final_pipeline_id == debias.id
        entries = project_record.kpis["debias_pipeline_kpis"]
        assert [e["pipeline_id"] for e in entries] == [debias.id]

    repaired = debias.get_repaired_dataset()
    assert len(repaired.x_valid) == len(data.get_dataset().x_valid)
    assert debias.name in data.get_protected_metrics()
    assert set(debias.store.compared_pred_metrics) >= {"pos_outcome_changed",
                                                       "neg_outcome_changed"}
    assert len(evaluation.get_identify_segment_all_labels()) > 0
    for key in ("computed_metrics", "diff_metrics", "protected_metrics"):
        assert evaluation.name in getattr(evaluation.store, key)
    kpis = debias.get_kpis()
    assert kpis["nr_issues_tested"] == 6 * len(debias.get_identify_segment_all_labels())


def figures(run):
    """What a whole run measured and found, without the pipelines' names."""
    data, identify, _, debias, evaluation = run
    found = {key: getattr(identify.store, key)
             for key in ("profiler_dataframe_clean", "issues_dataframe_final")}
    return found, {
        "kpis": (data.store.kpis, debias.get_kpis()),
        "segments": debias.get_identify_segment_all_labels(),
        "changed": debias.store.compared_pred_metrics,
        "thresholds": {k: v.tolist() for k, v in data.store.feature_thresholds.items()},
        "metrics": [list(getattr(p.store, key).values()) for p in (data, evaluation)
                    for key in ("computed_metrics", "diff_metrics", "protected_metrics")],
    }


def by_turns(*kinds):
    """The column's values as objects, each made by the next of `kinds` in turn."""
    return lambda column: pd.Series([kinds[i % len(kinds)](v) for i, v in enumerate(column)],
                                    index=column.index, dtype=object)


# How `age` is held as objects: (its values, the dtype of the numeric table they stand for).
AGE_AS_OBJECTS = {
    "Python ints": (by_turns(int), "int64"),
    "numpy integers of mixed widths": (by_turns(np.int16, np.int64, np.uint8, np.int32), "int64"),
    "Decimal": (by_turns(decimal.Decimal), "float64"),
    "Fraction": (by_turns(fractions.Fraction), "float64"),
    "numpy floats": (by_turns(np.float32, np.float64, np.float16), "float64"),
    "every kind by turns": (by_turns(int, np.int32, decimal.Decimal, fractions.Fraction, float),
                            "float64"),
}


@pytest.fixture(scope="module")
def slice_runs(adult):
    """Whole runs of the 1,500-row slice given both role lists: run(make) runs the frame
    make(slice) makes; the runs with `age` in a numeric dtype, run(dtype=...), once each."""
    adult = adult.iloc[:1500]
    text = [c for c in adult.columns if adult[c].dtype == object]
    roles = {"cat_col": text, "cont_col": [c for c in adult.columns if c not in text]}
    numeric = {}

    def run(make=None, dtype=None):
        if make is not None:
            return whole_run(make(adult), record_to_db=False, **roles)
        if dtype not in numeric:
            numeric[dtype] = run(lambda frame: frame.assign(age=frame["age"].astype(dtype)))
        return numeric[dtype]
    return run


def check_same_figures(runs, numeric):
    assert [p.state for p in runs] == [PipelineState.COMPLETE] * 5
    (found, measured), (found_runs, measured_runs) = figures(numeric), figures(runs)
    assert measured_runs == measured and len(measured["segments"]) > 1
    for key, frame in found.items():
        pd.testing.assert_frame_equal(found_runs[key], frame, obj=key)


@pytest.mark.parametrize("form", list(AGE_AS_OBJECTS))
def test_an_object_column_of_numbers_gives_the_numeric_tables_figures(slice_runs, form):
    """Given roles, the loader hands on every column of a table with one `object` column as
    objects; the models, the issue statistics and the trees read them as the numbers they are,
    whatever kind of number each value is, so every pipeline gives the numeric table's figures."""
    make, dtype = AGE_AS_OBJECTS[form]
    objects = slice_runs(lambda frame: frame.assign(age=make(frame["age"])))
    assert objects[0].get_dataset().x_train.dtype == object
    check_same_figures(objects, slice_runs(dtype=dtype))


def test_a_frame_of_pandas_nullable_columns_given_both_lists_gives_the_plain_figures(slice_runs):
    """convert_dtypes() makes the numbers Int64 and the texts string columns: typed by the
    role lists, such a frame runs as the frame of numpy's dtypes does."""
    nullable = slice_runs(lambda frame: frame.convert_dtypes())
    check_same_figures(nullable, slice_runs(dtype="int64"))


def check_parent_walk_ends(frame_rows):
    """A recorded identify pipeline whose parent id is -1 (its debias pipeline was not
    recorded) is re-run inside the evaluation, where -1 names the inner, unrecorded debias
    pipeline: recording its run walks up a parent chain made of unrecorded pipelines."""
    frame = load_sample("adult").iloc[:frame_rows].reset_index(drop=True)
    loader = dataset_loader_from_pandas(frame, "income", bias_params=SEX,
                                        transforms=[EncodeLabels])
    data = DataPipeline(loader, model=DefaultLogisticRegression(), record_to_db=False)
    data.run()
    identify = kelo_core.IdentifyBiasSourcesAuto(min_cluster_size=150)  # recorded, no parent
    repair = RepairResamplePipeline(pipeline=data, record_to_db=False)
    debias = DebiasPipeline(data, identify_pipeline=identify, repair_pipeline=repair,
                            record_to_db=False)
    assert identify.parent_id == -1 and identify.id > 0
    debias.run()
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, record_to_db=False)
    evaluation.run()
    assert evaluation.state is PipelineState.COMPLETE, evaluation.state
    assert identify.state is PipelineState.COMPLETE
    print("walk ended")


def test_the_recorders_parent_walk_ends_on_unrecorded_pipelines(tmp_path):
    build_dir = os.path.dirname(os.path.dirname(kelo_core.__file__)) \
        if os.path.basename(os.path.dirname(kelo_core.__file__)) == "kelo_core" \
        else os.path.dirname(kelo_core.__file__)
    code = (f"import sys; sys.path[:0] = [{build_dir!r}, {HERE!r}]; "
            "import test_debias_run as t; t.check_parent_walk_ends(2000)")
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, timeout=300)  # a walk that never ends fails here
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert "walk ended" in done.stdout
