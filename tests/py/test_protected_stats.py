"""ProtectedStatsStep: sampling volumes and issues, the proxy and correlation tables, the issue
list and summary, what it stores, the native correlations against numpy and its errors."""
import json
import logging
import pickle
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from kelo_core.pipelines.steps import ProtectedStatsStep

from issue_data import corrcoef01, dataset, pipeline, random_case, same

LOG = logging.getLogger("kelo_core.pipeline.test-protected-stats")
STORED = ["nr_issues_tested", "sampling_dataframe_clean", "sampling_json",
          "proxy_dataframe_clean", "proxy_json", "corr_dataframe_clean", "corr_json",
          "issues_dataframe_final", "issues_json", "issues_summary", "issues__summary_json"]


def run(step, p):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        step.execute(LOG, p)
    return p.store


def from_volumes(pp, pn, up, un, seed=0):
    """One segment holding the four group-and-outcome volumes (label 1 positive, group 1
    privileged), with one random feature."""
    y = [1] * pp + [0] * pn + [1] * up + [0] * un
    protected = [1] * (pp + pn) + [0] * (up + un)
    x = np.random.default_rng(seed).normal(size=(len(y), 1))
    return dataset(x, y, protected), {"s": np.ones(len(y), bool)}


@pytest.mark.parametrize("volumes,settings,issues", [
    ((30, 70, 10, 20), {}, ("no_issue", "low_unpriv_sample", "no_issue")),   # score 46.15
    ((15, 15, 10, 10), {}, ("no_issue", "no_issue", "no_issue")),            # 2 : 3 is 80.0
    ((5, 5, 15, 15), {}, ("no_issue", "low_priv_sample", "no_issue")),       # score 50
    ((60, 40, 20, 30), {}, ("no_issue", "low_unpriv_sample", "no_issue")),   # 0.1999...96
    ((3, 1, 1, 1), {}, ("no_issue", "low_unpriv_sample", "skewed_unpriv_sample")),
    ((3, 1, 1, 1), {"skew_threshold": 0.25}, ("no_issue", "low_unpriv_sample", "no_issue")),
    ((1, 3, 3, 1), {}, ("no_issue", "no_issue", "skewed_priv_sample")),
    ((5, 5, 5, 5), {"sampling_threshold": 150},
     ("no_issue", "low_unpriv_sample", "no_issue")),
    ((0, 5, 3, 3), {}, ("missing_sample",) * 3),
])
def test_sampling_issues(volumes, settings, issues):
    data, segments = from_volumes(*volumes)
    store = run(ProtectedStatsStep(group_threshold=1, **settings),
                pipeline(data, segments, {"s": 0.0}))
    row = store.sampling_dataframe_clean.iloc[0]
    assert tuple(row[["vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg"]]) \
        == volumes
    assert tuple(row[["sample_issue1", "sample_issue2", "sample_issue3"]]) == issues
    assert row["group_volume"] == sum(volumes)


def two_segments():
    """Six rows per group. In "a" (all twelve rows) f0 gives the group away (proxy), f1 is
    constant and f2 follows the label in one group only; "b" is two rows."""
    protected = np.array([1] * 6 + [0] * 6)
    y = np.array([1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1])
    f0 = protected + np.linspace(0, 0.1, 12)
    f2 = np.where(protected == 1, y, 0.3) + np.linspace(0, 0.01, 12)
    x = np.column_stack([f0, np.full(12, 2.0), f2])
    segments = {"b": np.isin(np.arange(12), [0, 7]), "a": np.ones(12, bool)}
    return dataset(x, y, protected, names=["f0", "f1", "f2"]), segments


def test_tables_list_summary_and_store_writes():
    data, segments = two_segments()
    store = run(ProtectedStatsStep(group_threshold=12),
                pipeline(data, segments, {"a": 0.5, "b": 0.1}))
    assert store.nr_issues_tested == 6
    assert list(store.sampling_dataframe_clean["segment"]) == ["a"]

    proxy = store.proxy_dataframe_clean
    assert list(proxy.columns) == ["segment", "feature_name", "correlation", "proxy_issue",
                                   "group_volume", "rank_proxy"]
    assert list(proxy["feature_name"]) == ["f0", "f2", "f1"]   # highest first, NaN last
    assert list(proxy["proxy_issue"]) == ["proxy_issue", "no_issue", "no_issue"]
    assert list(proxy.index) == [3, 5, 4]                       # "b" rows 0-2 dropped
    corr = store.corr_dataframe_clean
    assert list(corr["feature_name"])[-1] == "f1"               # NaN rank sorts last
    flat = corr.set_index("feature_name").loc["f1"]
    assert np.isnan(flat["correlation_difference"]) and flat["correlation_issue"] == \
        "correlation_issue"
    assert json.loads(store.corr_json)["index"] == list(corr.index)

    final = store.issues_dataframe_final
    assert list(final.columns) == ["segment", "issue", "features"]
    rows = {(s, i): f for s, i, f in final.itertuples(index=False)
            if isinstance(i, str)}
    assert sorted(rows["a", "correlation_issue"]) == ["f1", "f2"]
    assert rows["a", "proxy_issue"] == ["f0"]
    assert ("a", "limited_features_issue") in rows and ("a", "no_volume_issue") in rows
    assert rows["b", "missing_sample"] is None or np.isnan(rows["b", "missing_sample"])

    summary = json.loads(store.issues__summary_json)
    by_issue = {(e["issue"], e["features"]): e["segments"] for e in summary}
    assert by_issue[("proxy_issue", "f0")] == ["a"]
    assert by_issue[("limited_features_issue", "N/A")] == ["a"]
    assert by_issue[("missing_sample", None)] == ["b"]
    assert by_issue[("low_volume_group", None)] == ["b"]
    assert not any(e["issue"] == "no_volume_issue" for e in summary)
    assert list(store.issues_summary.columns) == ["issue", "features", "segments"]
    assert [t[1] for t in store.thresholds] == [
        "group_threshold", "sampling_threshold", "skew_threshold", "correlation_threshold",
        "limited_features_threshold", "proxy_threshold"]


@pytest.mark.parametrize("seed", range(3))
def test_native_correlations_equal_numpy(seed):
    x, y, protected, masks = random_case(seed)
    store = run(ProtectedStatsStep(group_threshold=0),
                pipeline(dataset(x, y, protected), masks, {0: 0.0}))
    proxy = store.proxy_dataframe_clean.sort_index()
    corr = store.corr_dataframe_clean.sort_index()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for row, (label, m) in enumerate(masks.items()):
            priv, unpriv = m & (protected == 1), m & (protected == 0)
            assert store.sampling_dataframe_clean.loc[row, "vol_priv_pos"] == \
                np.sum(priv & (y == 1))
            for i in range(x.shape[1]):
                k = row * x.shape[1] + i
                assert same(proxy.loc[k, "correlation"], corrcoef01(x[m][:, i], protected[m]))
                assert same(corr.loc[k, "corr_privileged"], corrcoef01(x[priv][:, i], y[priv]))
                assert same(corr.loc[k, "corr_unprivileged"],
                            corrcoef01(x[unpriv][:, i], y[unpriv]))


def test_empty_segments_give_empty_tables():
    store = run(ProtectedStatsStep(), pipeline(None, {}, {"x": 0.5}))
    assert store.sampling_dataframe_clean.empty
    assert json.loads(store.proxy_json)["columns"][-1] == "rank_proxy"
    assert len(store.thresholds) == 6


def test_missing_bias_metrics_fails_before_any_table_is_stored():
    data, segments = two_segments()
    p = pipeline(data, segments)
    with pytest.raises(AttributeError, match="segment_bias_metrics"):
        run(ProtectedStatsStep(), p)
    assert len(p.store.thresholds) == 6
    for key in STORED:
        with pytest.raises(AttributeError):
            getattr(p.store, key)


def test_mask_of_another_length_raises_index_error():
    data, _ = two_segments()
    with pytest.raises(IndexError, match="boolean index did not match"):
        run(ProtectedStatsStep(), pipeline(data, {"s": np.ones(11, bool)}, {"s": 0.0}))


def test_pickles_and_keeps_settings():
    step = ProtectedStatsStep(sampling_threshold=90, group_threshold=5)
    copy = pickle.loads(pickle.dumps(step))
    assert copy.__dict__ == step.__dict__
    assert type(copy) is ProtectedStatsStep


@pytest.mark.parametrize("cls,defaults", [
    ("ProtectedStatsStep", {"sampling_threshold": 80, "skew_threshold": 0.2,
                            "limited_features_threshold": 0.2, "correlation_threshold": 0.2,
                            "proxy_threshold": 0.5, "group_threshold": 1000}),
    ("ProfilerStep", {"descriptive_metric": np.mean, "index_threshold": 20,
                      "limited_features_threshold": 0.2, "group_threshold": 1000}),
    ("NearestNeighborsStep", {"nr_neighbors": 10, "scale_data": True}),
    ("TargetLeakageStep", {"issue_metric": np.corrcoef, "issue_threshold": 0.9,
                           "group_threshold": 1000}),
    ("DemographicLeakageStep", {"issue_metric": np.corrcoef, "issue_threshold": 0.9,
                                "group_threshold": 1000}),
])
def test_constructors_keep_settings_by_position_or_keyword(cls, defaults):
    from kelo_core.pipelines import steps
    step_class = getattr(steps, cls)
    assert step_class().__dict__ == defaults
    assert all(a is b for a, b in zip(step_class().__dict__.values(), defaults.values())
               if callable(b))
    values = ["v%d" % i for i in range(len(defaults))]
    assert list(step_class(*values).__dict__.values()) == values
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        step_class(bogus=1)
    with pytest.raises(TypeError, match="positional arguments"):
        step_class(*values, "extra")
    assert step_class.__module__ == "kelo_core.pipelines.steps"


@pytest.mark.parametrize("dtype", ["float64", "int64", "float32"])
@pytest.mark.parametrize("names", [0, 1, 2, 3, 4, 5])
@pytest.mark.parametrize("step", ["ProtectedStatsStep", "ProfilerStep"])
def test_feature_names_fewer_or_more_than_columns(step, names, dtype):
    # Four columns: the steps read the first columns named, give empty tables without names
    # and numpy's IndexError for a name beyond the last column.
    from kelo_core.pipelines import steps
    x = (np.random.default_rng(0).normal(size=(10, 4)) * 10).astype(dtype)
    y, protected = np.tile([0.0, 1.0], 5), np.repeat([0.0, 1.0], 5)
    named = ["f%d" % i for i in range(names)]
    data = types.SimpleNamespace(x_train=x, y_train=y, protected_train=protected,
                                 get_dataset_column_names=lambda: named)
    mask = np.arange(10) < 7
    p = pipeline(data, {"s": mask}, {"s": 0.3})
    if names > x.shape[1]:
        with pytest.raises(IndexError, match="^index 4 is out of bounds for axis 1 with size 4$"):
            run(getattr(steps, step)(group_threshold=0), p)
        return
    store = run(getattr(steps, step)(group_threshold=0), p)
    if step == "ProtectedStatsStep":
        proxy, corr = store.proxy_dataframe_clean, store.corr_dataframe_clean
        assert list(proxy.columns) == ["segment", "feature_name", "correlation", "proxy_issue",
                                       "group_volume", "rank_proxy"]
        assert list(corr.columns) == ["segment", "feature_name", "corr_privileged",
                                      "corr_unprivileged", "correlation_difference",
                                      "correlation_issue", "group_volume", "rank_corr_diff"]
        assert sorted(proxy["feature_name"]) == named == sorted(corr["feature_name"])
        for i, name in enumerate(named):
            row = proxy.loc[proxy["feature_name"] == name].iloc[0]
            assert same(row["correlation"], corrcoef01(x[mask][:, i], protected[mask]))
        assert json.loads(store.proxy_json)["columns"][-1] == "rank_proxy"
        assert len(json.loads(store.corr_json)["data"]) == names
    else:
        profile = store.profiler_dataframe_clean
        # (pandas' outer merge puts the key column last when the profile has no rows)
        assert sorted(profile.columns) == sorted([
            "segment", "feature_name", "feature_all_statistic", "feature_segment_statistic",
            "feature_segment_index", "feature_index_ranking", "comparison_with_average",
            "group_volume", "rank_index", "equal_opp_diff", "limited_features_issue"])
        assert sorted(profile["feature_name"]) == named
        for i, name in enumerate(named):
            row = profile.loc[profile["feature_name"] == name].iloc[0]
            assert row["feature_all_statistic"] == np.mean(x[:, i])
            assert row["feature_segment_statistic"] == np.mean(x[mask][:, i])
        assert len(json.loads(store.profiler_json_top5)) == names
