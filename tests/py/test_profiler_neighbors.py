"""ProfilerStep (segment statistics against the whole, the index, ranks, tables and entropy
failure lists; the native mean against numpy) and NearestNeighborsStep."""
import json
import logging
import pickle

import numpy as np
import pytest

from kelo_core.pipelines.steps import NearestNeighborsStep, ProfilerStep

from issue_data import dataset, pipeline, random_case

LOG = logging.getLogger("kelo_core.pipeline.test-profiler")


def python_mean(column):
    return np.mean(column)


@pytest.mark.parametrize("metric", [np.mean, python_mean], ids=["native", "python"])
@pytest.mark.parametrize("seg,whole_rest,index,comparison", [
    ([12.0, 12.0], [8.0, 8.0], 120, "within_avg_interval"),
    ([8.0, 8.0], [12.0, 12.0], 80, "within_avg_interval"),
    ([11.0, 11.0], [9.0, 9.0], 110, "within_avg_interval"),
    ([-1.0, -1.0], [7.0, 7.0], -33, "below_average"),
    ([0.25, 0.25], [-0.25, -0.25], 350, "above_average"),
    ([0.0, 0.0], [0.0, 0.0], 100, "within_avg_interval"),
])
def test_index_and_comparison(metric, seg, whole_rest, index, comparison):
    x = np.array(seg + whole_rest).reshape(-1, 1)
    mask = np.array([True, True, False, False])
    p = pipeline(dataset(x, [0, 1, 0, 1], [0, 0, 1, 1]), {"s": mask}, {"s": 0.0})
    ProfilerStep(metric, group_threshold=2).execute(LOG, p)
    row = p.store.profiler_dataframe_clean.iloc[0]
    assert row["feature_segment_index"] == index
    assert row["feature_index_ranking"] == abs(index - 100)
    assert row["comparison_with_average"] == comparison


def test_tables_ranks_and_top_five():
    # Three features; in "s" f0 and f2 deviate equally (ties share rank 1.5), f1 not at all.
    x = np.array([[2.0, 1, 4], [2, 1, 4], [1, 1, 2], [1, 1, 2]])
    segments = {"s": np.array([1, 1, 0, 0], bool), "all": np.ones(4, bool),
                "small": np.array([1, 0, 0, 0], bool)}
    p = pipeline(dataset(x, [0, 1, 0, 1], [0, 0, 1, 1]), segments,
                 {"s": 0.2, "all": 0.25, "only_metrics": 1.0})
    ProfilerStep(group_threshold=2).execute(LOG, p)
    clean = p.store.profiler_dataframe_clean
    assert list(clean.columns) == [
        "segment", "feature_name", "feature_all_statistic", "feature_segment_statistic",
        "feature_segment_index", "feature_index_ranking", "comparison_with_average",
        "group_volume", "rank_index", "equal_opp_diff", "limited_features_issue"]
    s = clean[clean["segment"] == "s"]
    assert list(s["rank_index"]) == [3.0, 1.5, 1.5]          # least deviating first
    assert list(s["feature_name"]) == ["f1", "f0", "f2"]
    assert set(clean["segment"]) == {"s", "all"}              # small and metric-only dropped
    assert set(clean.loc[clean["segment"] == "all", "limited_features_issue"]) == {
        "limited_features_issue"}
    assert set(s["limited_features_issue"]) == {"no_issue"}  # equal to the threshold
    top = json.loads(p.store.profiler_json_top5)
    assert [(r["segment"], r["feature_name"]) for r in top][:3] == [
        ("all", "f0"), ("all", "f1"), ("all", "f2")]
    assert list(p.store.profiler_dataframe_top5.columns) == [
        "segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
        "comparison_with_average", "group_volume"]
    assert [t[:2] for t in p.store.thresholds] == [
        ("ProfilerStep", "descriptive_metric"), ("ProfilerStep", "index_threshold"),
        ("ProfilerStep", "limited_features_threshold"), ("ProfilerStep", "group_threshold")]
    assert p.store.thresholds[0][2] is np.mean


@pytest.mark.parametrize("kind", ["float", "int", "bool"])
def test_native_mean_equals_numpy(kind):
    x, y, protected, masks = random_case(5, n=20000, features=3, nan=False)
    del masks["empty"]
    x = {"float": x, "int": np.round(x).astype(np.int32), "bool": x > 0}[kind]
    p = pipeline(dataset(x, y, protected), masks, {0: 0.0})
    ProfilerStep(group_threshold=0).execute(LOG, p)
    table = p.store.profiler_dataframe_clean
    for label, m in masks.items():
        rows = table[table["segment"] == label].set_index("feature_name")
        for i in range(x.shape[1]):
            s, a = x[m][:, i].mean(), x[:, i].mean()
            assert rows.loc["f%d" % i, "feature_segment_statistic"] == s
            assert rows.loc["f%d" % i, "feature_all_statistic"] == a
            assert rows.loc["f%d" % i, "feature_segment_index"] == int(
                100 * (1 + (s - a) / (a if a != 0 else 0.1)))


def test_text_columns_record_entropy_failures_with_own_metric():
    x = np.array([["a", 1], ["b", 2], ["c", 3]], dtype=object)
    p = pipeline(dataset(x, [0, 1, 0], [0, 1, 1]), {"s": np.array([1, 1, 0], bool)},
                 {"s": 0.0})
    p.store.entropy_segment_failed = "earlier"
    ProfilerStep(lambda c: float(len(c)), group_threshold=0).execute(LOG, p)
    # SciPy refuses object columns, numbers included; no segment entropy ever succeeded
    assert p.store.entropy_segment_failed == [("s", "f0"), ("s", "f1")]
    assert p.store.relative_entropy_segment_failed == [("s", "f0"), ("s", "f1")]


@pytest.mark.parametrize("segments,bias,error", [
    ({"s": np.zeros(4, bool)}, {"s": 0.0}, ValueError),       # mean of nothing: int(nan)
    ({"s": np.ones(4, bool)}, None, AttributeError),           # no segment_bias_metrics
    ({"s": np.ones(4, bool)}, {}, KeyError),                   # empty: no metric column
])
def test_failures_leave_no_tables(segments, bias, error):
    p = pipeline(dataset(np.ones((4, 1)), [0, 1, 0, 1], [0, 0, 1, 1]), segments, bias)
    with pytest.raises(error):
        ProfilerStep().execute(LOG, p)
    with pytest.raises(AttributeError):
        p.store.profiler_dataframe_clean
    assert len(p.store.thresholds) == 4


# ---- NearestNeighborsStep -----------------------------------------------------------------

def test_neighbours_always_ten_and_self_first():
    x = np.arange(10, dtype=float).reshape(-1, 1) ** 2
    p = pipeline(dataset(x, np.zeros(10), np.zeros(10)))
    step = NearestNeighborsStep(n_neighbors=5)
    step.execute(LOG, p)
    step.execute(LOG, p)
    found = p.store.nearest_neighbors
    assert list(found) == ["indxs", "distances"]
    assert found["indxs"].shape == found["distances"].shape == (10, 10)
    assert list(found["indxs"][:, 0]) == list(range(10)) and not found["distances"][:, 0].any()
    assert step.nr_neighbors == 5
    assert p.store.thresholds == [("NearestNeighborsStep", "scale_data", True)] * 2


@pytest.mark.parametrize("scale", [True, False])
def test_scaling_evens_out_column_spreads(scale):
    rng = np.random.default_rng(0)
    x = np.column_stack([rng.normal(size=30), rng.normal(size=30) * 1000])
    p = pipeline(dataset(x, np.zeros(30), np.zeros(30)))
    NearestNeighborsStep(scale_data=scale).execute(LOG, p)
    d = p.store.nearest_neighbors["distances"]
    assert bool(d.max() < 20) is scale


def test_neighbours_without_dataset_log_and_go_on(caplog):
    p = pipeline()
    with caplog.at_level(logging.ERROR):
        NearestNeighborsStep().execute(LOG, p)
    assert caplog.messages == [
        "No dataset available at pipeline.store.dataset                for NearestNeighborsStep"]
    with pytest.raises(AttributeError):
        p.store.nearest_neighbors


def test_profiler_and_neighbours_pickle():
    for step in (ProfilerStep(index_threshold=5), NearestNeighborsStep(3, False)):
        copy = pickle.loads(pickle.dumps(step))
        assert copy.__dict__ == step.__dict__
    assert pickle.loads(pickle.dumps(ProfilerStep())).descriptive_metric is np.mean
