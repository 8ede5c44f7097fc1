"""TargetLeakageStep and DemographicLeakageStep: leakage rows per segment and feature, the
issue lists, issues_summary, registry triples and tags; the native corrcoef path against
numpy, a caller's own metric, errors and pickling."""
import logging
import pickle
import warnings

import numpy as np
import pytest

import kelo_core
from kelo_core import Store
from kelo_core.pipeline import Pipeline
from kelo_core.pipelines.steps import DemographicLeakageStep, TargetLeakageStep

from issue_data import corrcoef01, dataset, pipeline, random_case, same

LOG = logging.getLogger("kelo_core.pipeline.test-leakage")


def small():
    # f0 follows the label exactly, f1 is the label reversed except one row, f2 is constant.
    x = np.array([[0, 1, 5], [1, 0, 5], [0, 1, 5], [1, 0, 5], [1, 1, 5], [0, 1, 5]], float)
    y = np.array([0, 1, 0, 1, 1, 0])
    protected = np.array([0, 1, 0, 1, 1, 1])
    segments = {"all": np.ones(6, bool), "head": np.arange(6) < 4, "one": np.arange(6) == 0}
    return dataset(x, y, protected, names=["a", "b", "c"]), segments


def test_target_rows_issues_registry_and_tag():
    data, segments = small()
    p = pipeline(data, segments)
    step = TargetLeakageStep(issue_threshold=0.9, group_threshold=4)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        step.execute(LOG, p)
    rows = p.store.target_leakage_data
    assert [(r[0], r[1]) for r in rows] == [(s, f) for s in segments for f in "abc"]
    by_key = {(r[0], r[1]): r for r in rows}
    x, y = data.x_train, data.y_train
    assert by_key["all", "a"][2] == pytest.approx(1.0) == corrcoef01(x[:, 0], y)
    assert by_key["all", "a"][3:] == ("target_leakage_issue", 6, "no_issue")
    # four rows under a threshold of four: not large enough
    assert by_key["head", "b"][2:] == (-1.0, "target_leakage_issue", 4, "low_volume_group")
    for key in [("all", "c"), ("one", "a")]:  # constant feature, one-row segment
        assert np.isnan(by_key[key][2]) and by_key[key][3] == "no_issue"
    assert p.store.target_leakage_issues == [r for r in rows if r[3] == "target_leakage_issue"]
    assert p.store.thresholds == [("TargetLeakageStep", "group_threshold", 4),
                                  ("TargetLeakageStep", "issue_threshold", 0.9),
                                  ("TargetLeakageStep", "issue_metric", np.corrcoef)]
    assert p.tags == ["Identify Data Leakage - Target leakage"]


@pytest.mark.parametrize("value,threshold,issue", [
    (0.9, 0.9, False), (-0.95, 0.9, True), (np.nan, 0.0, False)])
def test_threshold_is_strict_on_the_absolute_value(value, threshold, issue):
    data, segments = small()
    p = pipeline(data, {"all": segments["all"]})
    TargetLeakageStep(lambda a, b: [[1, value]], issue_threshold=threshold).execute(LOG, p)
    row = p.store.target_leakage_data[0]
    assert same(row[2], value)
    assert (row[3] == "target_leakage_issue") is issue


def test_demographic_summary_joins_both_issue_lists_and_runs_append():
    data, segments = small()
    p = pipeline(data, segments)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        target = TargetLeakageStep(issue_threshold=0.5)
        target.execute(LOG, p)
        demographic = DemographicLeakageStep(issue_threshold=0.5)
        demographic.execute(LOG, p)
        demographic.execute(LOG, p)
    issues = p.store.demographic_leakage_issues
    assert issues and all(r[3] == "demograhic_leakage_issue" for r in issues)
    assert p.store.issues_summary == p.store.target_leakage_issues + issues
    assert [t[0] for t in p.store.thresholds] == ["TargetLeakageStep"] * 3 + [
        "DemographicLeakageStep"] * 6
    assert p.tags.count("Identify Data Leakage - Demographic leakage") == 2


def test_demographic_without_target_issues_fails_after_storing_its_lists():
    data, segments = small()
    p = pipeline(data, {"all": segments["all"]})
    with pytest.raises(AttributeError, match="target_leakage_issues"):
        DemographicLeakageStep().execute(LOG, p)
    assert len(p.store.demographic_leakage_data) == 3
    with pytest.raises(AttributeError):
        p.store.issues_summary


def test_empty_segment_dictionary_reads_no_dataset():
    p = pipeline(None, {})
    TargetLeakageStep().execute(LOG, p)
    DemographicLeakageStep().execute(LOG, p)
    assert p.store.target_leakage_data == [] and p.store.issues_summary == []
    assert len(p.store.thresholds) == 6 and len(p.tags) == 2


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("cls,against", [(TargetLeakageStep, "y"),
                                         (DemographicLeakageStep, "p")])
@pytest.mark.parametrize("kind", ["float", "int"])
def test_native_corrcoef_equals_numpy(seed, cls, against, kind):
    x, y, protected, masks = random_case(seed)
    if kind == "int":
        x = np.round(np.nan_to_num(x)).astype(np.int64)
    p = pipeline(dataset(x, y, protected), masks)
    p.store.target_leakage_issues = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cls().execute(LOG, p)
        other = y if against == "y" else protected
        expected = [corrcoef01(x[m][:, i], other[m]) for m in masks.values()
                    for i in range(x.shape[1])]
    key = "target_leakage_data" if against == "y" else "demographic_leakage_data"
    got = [r[2] for r in getattr(p.store, key)]
    assert all(same(g, e) for g, e in zip(got, expected)), list(zip(got, expected))
    assert len(got) == len(expected)


def test_own_metric_gets_the_segment_slices():
    data, segments = small()
    calls = []

    def metric(a, b):
        calls.append((a.tolist(), b.tolist()))
        return np.array([[1.0, 0.95], [0.95, 1.0]])
    p = pipeline(data, {"head": segments["head"]})
    TargetLeakageStep(metric).execute(LOG, p)
    x = data.x_train
    assert calls == [(x[:4, i].tolist(), data.y_train[:4].tolist()) for i in range(3)]
    assert [r[3] for r in p.store.target_leakage_issues] == ["target_leakage_issue"] * 3


@pytest.mark.parametrize("change,message", [
    (lambda d, s: s.update(bad=np.ones(5, bool)),
     "boolean index did not match indexed array along dimension 0; dimension is 6 but "
     "corresponding boolean dimension is 5"),
    (lambda d, s: d.col.update(features_col=["a", "b", "c", "d"]),
     "index 3 is out of bounds for axis 1 with size 3"),
])
def test_wrong_lengths_raise_numpy_index_errors(change, message):
    data, segments = small()
    change(data, segments)
    with pytest.raises(IndexError, match=message):
        TargetLeakageStep().execute(LOG, pipeline(data, segments))


def test_label_column_of_another_length_raises_index_error():
    # A Dataset refuses arrays of different lengths: the stored dataset here is one whose
    # fields were set without its checks.
    x = np.zeros((4, 2))
    data = kelo_core.Dataset.__new__(kelo_core.Dataset)
    vars(data).update(vars(dataset(x, np.zeros(4), np.zeros(4))), y_train=np.zeros(3))
    p = pipeline(data, {"s": np.ones(4, bool)})
    with pytest.raises(IndexError, match="dimension is 3 but corresponding boolean dimension is 4"):
        TargetLeakageStep().execute(LOG, p)


class Mine(TargetLeakageStep):
    pass


def test_steps_are_subclassable_and_pickle_with_a_pipeline(project):
    steps = [Mine(issue_threshold=0.5), DemographicLeakageStep(group_threshold=10)]
    p = Pipeline("leak", steps=steps, project=project, record_to_db=False)
    copy = pickle.loads(pickle.dumps(p))
    assert [type(s).__name__ for s in copy.steps] == ["Mine", "DemographicLeakageStep"]
    assert copy.steps[0].issue_metric is np.corrcoef
    assert copy.steps[1].__dict__ == steps[1].__dict__
    assert TargetLeakageStep.__module__ == "kelo_core.pipelines.steps"
    assert kelo_core.TargetLeakageStep is TargetLeakageStep
