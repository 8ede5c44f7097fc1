"""The segment steps of kelo_core.pipelines.steps: labelling by clusters and feature levels,
labelling by trees, measuring every segment and ranking the biased ones. The steps run against
a small stand-in pipeline: a store, a seed and add_tag."""
import logging
import math

import numpy as np
import pytest

from kelo_core import (BiasParams, CorrelationIssueDecisionTree, Dataset,
                       ProxyIssueDecisionTree, SkewIssueDecisionTree, Store, accuracy,
                       metric_diff, metric_protected, split_dataset, true_pos_rate)
from kelo_core.pipelines import steps as steps_module
from kelo_core.pipelines.steps import (FitSegmentStep, GetGroupLabelStep,
                                       GetTreeSegmentLabelStep, RankBiasedSegmentsStep,
                                       generate_cluster_labels)

LOG = logging.getLogger("kelo_core.pipeline.test-segment-steps")
BIAS = BiasParams("p", 1, 0, 1, 0)
UNSUP = "IdentifyBiasSources - groups by unsupervised labels"
LEVELS = "IdentifyBiasSources - groups by feature levels"


class StandIn:
    """The members of a pipeline that the segment steps use."""

    def __init__(self, store=None, random_seed=4):
        self.store = Store() if store is None else store
        self.random_seed = random_seed

    def add_tag(self, tag):
        self.store.set_default("tags", [])
        self.store.tags.append(tag)


def dataset(x, names, cat=(), y=None, p=None, valid_rows=4):
    x = np.asarray(x, dtype=float)
    n = len(x)
    rng = np.random.default_rng(1)
    y = rng.integers(0, 2, n) if y is None else np.asarray(y)
    p = rng.integers(0, 2, n) if p is None else np.asarray(p)
    cont = [c for c in names if c not in cat]
    col = {"features_col": np.array(names), "cat_col": list(cat), "cont_col": cont}
    return Dataset(x_train=x, y_train=y, protected_train=p, x_valid=x[:valid_rows],
                   y_valid=y[:valid_rows], protected_valid=p[:valid_rows], col=col)


def same(a, b):
    """Equality of numbers and tuples of numbers in which NaN equals NaN."""
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(u, v) for u, v in zip(a, b))
    return a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b))


def run(step, ds=None, store=None, **pipe):
    pipeline = StandIn(store, **pipe)
    if ds is not None:
        pipeline.store.dataset = ds
    step.execute(LOG, pipeline)
    return pipeline.store


def masks_of(store):
    return {k: list(np.asarray(v, dtype=int)) for k, v in store.segment_labels.items()}


# ---- labelling by clusters and feature levels ---------------------------------------------

def test_level_segments_sorted_per_column_in_column_order():
    x = np.column_stack([[2, 0, 1, 2], [1.0, 0.0, 1.0, 1.0], [5, 5, 6, 7]])
    ds = dataset(x, ["first", "other", "second"], cat=["first", "second"])
    store = run(GetGroupLabelStep(group_def=["feature_level"]), ds)
    assert masks_of(store) == {"0__first": [0, 1, 0, 0], "1__first": [0, 0, 1, 0],
                               "2__first": [1, 0, 0, 1], "5__second": [1, 1, 0, 0],
                               "6__second": [0, 0, 1, 0], "7__second": [0, 0, 0, 1]}
    assert store.all_segment_labels == list(store.segment_labels)
    assert store.tags == [LEVELS]
    assert not hasattr(store, "segmentation_function")


def test_levels_with_one_integer_part_share_a_label_and_are_reported(caplog):
    ds = dataset(np.array([[2.3], [2.7], [-1.0], [2.7]]), ["c"], cat=["c"])
    with caplog.at_level(logging.WARNING):
        store = run(GetGroupLabelStep(group_def=["feature_level"]), ds)
    assert masks_of(store) == {"-1__c": [0, 0, 1, 0], "2__c": [0, 1, 0, 1]}
    assert store.all_segment_labels == ["-1__c", "2__c", "2__c"]
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and '"2__c"' in warnings[0].getMessage()


def test_caller_cluster_labels_replace_kmeans():
    ds = dataset(np.zeros((3, 1)), ["a"])
    step = GetGroupLabelStep(nr_groups=7, cluster_labels=["b", "a", "b"],
                             group_def=["unsupervised"])
    store = run(step, ds)
    assert masks_of(store) == {"a": [0, 1, 0], "b": [1, 0, 1]}
    assert store.segmentation_function == "user_provided"
    assert store.tags == [UNSUP]
    # A label that equals nothing, not even itself, selects no row.
    store = run(GetGroupLabelStep(cluster_labels=[1.0, np.nan, 1.0],
                                  group_def=["unsupervised"]), ds)
    assert [list(m) for m in store.segment_labels.values()] == [[True, False, True],
                                                                 [False, False, False]]


@pytest.mark.parametrize("labels", [[], ["a", "b"], ["a"] * 4])
def test_cluster_labels_of_another_length_are_refused(labels):
    store = Store()
    store.segment_labels = {"x": np.ones(3, bool)}
    with pytest.raises(ValueError, match="one label per training row: got %d labels for 3"
                       % len(labels)):
        run(GetGroupLabelStep(cluster_labels=labels, group_def=["unsupervised"]),
            dataset(np.zeros((3, 1)), ["a"]), store)
    assert list(store.segment_labels) == ["x"] and not hasattr(store, "segmentation_function")


@pytest.mark.parametrize("nr_groups,stored", [(0, True), (-2, False)])
def test_a_cluster_count_below_one_is_refused(nr_groups, stored):
    store = Store()
    with pytest.raises(ValueError, match="nr_groups must be a positive number of clusters"):
        run(GetGroupLabelStep(nr_groups=nr_groups, group_def=["unsupervised"]),
            dataset(np.zeros((4, 1)), ["a"]), store)
    assert hasattr(store, "segmentation_function") == stored
    assert not hasattr(store, "segment_labels") and store.tags == [UNSUP]


def test_kmeans_clusters_partition_the_rows_the_same_way_every_run():
    rng = np.random.default_rng(3)
    x = np.vstack([rng.normal(c, 0.1, size=(10, 2)) for c in (0, 5, 10)])
    ds = dataset(x, ["a", "b"])
    first = run(GetGroupLabelStep(nr_groups=3, group_def=["unsupervised"]), ds)
    assert first.segmentation_function == "kmeans"
    assert first.all_segment_labels == [0, 1, 2]
    stacked = np.vstack(list(first.segment_labels.values()))
    assert (stacked.sum(axis=0) == 1).all()
    again = run(GetGroupLabelStep(nr_groups=3, group_def=["unsupervised"]), ds)
    assert masks_of(again) == masks_of(first)
    direct = generate_cluster_labels(x, seed=4, nr_groups=3)
    assert [list(direct == k) for k in range(3)] == [list(m) for m in stacked]
    assert len(np.unique(generate_cluster_labels(np.arange(40.0).reshape(20, 2)))) == 10


def test_merge_keeps_the_visible_order_and_extends_the_parent_list_in_place():
    parent = Store()
    old_x, old_0 = np.array([1, 0, 0, 0], bool), np.array([0, 0, 0, 1], bool)
    parent.segment_labels = {"x": old_x, 0: old_0}
    parent.all_segment_labels = ["x", 0]
    store = Store(parent)
    ds = dataset(np.zeros((4, 1)), ["a"])
    run(GetGroupLabelStep(cluster_labels=[0, 1, 1, 0], group_def=["unsupervised"]), ds, store)
    assert list(store.segment_labels) == ["x", 0, 1]
    assert list(store.segment_labels[0]) == [True, False, False, True]
    assert parent.segment_labels == {"x": old_x, 0: old_0}
    assert parent.all_segment_labels == ["x", 0, 0, 1]
    assert store.all_segment_labels is parent.all_segment_labels


def test_visible_masks_of_other_rows_are_not_carried_into_the_run(caplog):
    parent = Store()
    kept = np.array([1, 0, 0, 1], bool)
    parent.segment_labels = {"old": np.ones(3, bool), "kept": kept, "older": np.ones(3, bool)}
    parent.all_segment_labels = ["old", "kept", "older"]
    store = Store(parent)
    ds = dataset(np.zeros((4, 1)), ["a"])
    with caplog.at_level(logging.WARNING, logger=LOG.name):
        run(GetGroupLabelStep(cluster_labels=[0, 1, 1, 0], group_def=["unsupervised"]), ds,
            store)
    assert [r.getMessage() for r in caplog.records] == [
        "2 segment labels in the store describe other rows (masks of 3 rows, the dataset has 4 "
        "training rows): they are not carried into this run"]
    assert list(store.segment_labels) == ["kept", 0, 1]
    assert store.all_segment_labels == ["kept", 0, 1]
    assert parent.all_segment_labels == ["old", "kept", "older"]
    assert list(parent.segment_labels) == ["old", "kept", "older"]


def test_repeated_runs_list_labels_again_and_keep_their_places():
    ds = dataset(np.array([[0.0], [1.0]]), ["c"], cat=["c"])
    store = Store()
    for _ in range(2):
        run(GetGroupLabelStep(cluster_labels=["u", "v"],
                              group_def=["unsupervised", "feature_level"]), ds, store)
    assert list(store.segment_labels) == ["u", "v", "0__c", "1__c"]
    assert store.all_segment_labels == ["u", "v", "0__c", "1__c"] * 2
    assert store.tags == [UNSUP, LEVELS] * 2


@pytest.mark.parametrize("group_def,error", [(None, TypeError), ([], None),
                                             (["cluster_level"], None)])
def test_group_definitions_without_a_kind_write_nothing(group_def, error):
    store = Store()
    step = GetGroupLabelStep(cluster_labels=[1, 2], group_def=group_def)
    if error:
        with pytest.raises(error):
            run(step, dataset(np.zeros((2, 1)), ["a"]), store)
    else:
        run(step, dataset(np.zeros((2, 1)), ["a"]), store)
    assert [k for k in ("tags", "segment_labels", "all_segment_labels",
                        "segmentation_function") if hasattr(store, k)] == []


# ---- labelling by trees -----------------------------------------------------------------

def tree_dataset(rows=3000, seed=5):
    rng = np.random.default_rng(seed)
    p = rng.integers(0, 2, rows)
    a = rng.normal(size=rows)
    b = rng.integers(0, 3, rows).astype(float)
    c = np.where(b == 2, p + rng.normal(scale=0.2, size=rows), rng.normal(size=rows))
    y = (rng.random(rows) < np.where(a > 0, 0.2 + 0.6 * p, 0.5)).astype(int)
    return dataset(np.column_stack([a, b, c]), ["a", "b", "c"], cat=["b"], y=y, p=p)


def tree_store(ds, encoder=None):
    store = Store()
    store.dataset = ds
    store.bias_params = BIAS
    store.encoder = encoder
    return store


def test_tree_segments_are_those_the_three_trees_report(caplog):
    ds = tree_dataset()
    store = tree_store(ds)
    with caplog.at_level(logging.INFO, logger=LOG.name):
        run(GetTreeSegmentLabelStep(group_threshold=300, max_tree_depth=3), store=store)

    table = __import__("pandas").DataFrame(ds.x_train, columns=ds.col["features_col"])
    table["p"] = ds.protected_train
    lists = dict(categorical=["b"], continuous=["a", "c"], encoders=None)
    groups = dict(protected="p", privileged=1, unprivileged=0, positive_class=1,
                  negative_class=0)
    expected = {}
    for f in ["a", "b", "c"]:
        expected.update(ProxyIssueDecisionTree(
            x=table, y=ds.protected_train, max_depth=3, min_samples=300, threshold=0.5,
            score_feature=f, **lists).get_segments())
        expected.update(CorrelationIssueDecisionTree(
            x=table, y=ds.y_train, max_depth=3, min_samples=300, threshold=0.2,
            score_feature=f, **lists, **groups).get_segments())
    expected.update(SkewIssueDecisionTree(x=table, y=ds.y_train, min_samples=300,
                                          threshold=0.2, **lists, **groups).get_segments())
    assert expected, "the table is made so that the trees find segments"
    assert list(store.segment_labels) == list(expected)
    assert all((store.segment_labels[k] == expected[k]).all() for k in expected)
    assert store.all_segment_labels == sorted(expected)
    assert store.segmentation_function == "tree_segmentation"
    assert store.tags == ["IdentifyBiasSources - group by tree segmentation"]
    assert [r.getMessage() for r in caplog.records if r.name == LOG.name] == [
        "Checking proxy for feature a", "Checking correlation for feature a",
        "Checking proxy for feature b", "Checking correlation for feature b",
        "Checking proxy for feature c", "Checking correlation for feature c", "Checking Skew"]


def test_without_a_qualifying_node_every_row_is_one_segment_after_earlier_labels():
    ds = tree_dataset(rows=400)
    store = tree_store(ds)
    store.segment_labels = {"z": np.zeros(400, bool)}
    store.all_segment_labels = ["z"]
    run(GetTreeSegmentLabelStep(), store=store)  # 1000 rows at least: nothing qualifies
    assert list(store.segment_labels) == ["z", "All"]
    assert store.segment_labels["All"].all() and len(store.segment_labels["All"]) == 400
    assert store.all_segment_labels == ["z", "All"]


def test_a_feature_named_like_the_protected_column_is_overwritten_and_skipped(caplog):
    ds = dataset(np.random.default_rng(0).normal(size=(50, 2)), ["a", "p"],
                 p=np.tile([0, 1], 25), y=np.tile([0, 0, 1, 1], 13)[:50])
    with caplog.at_level(logging.INFO, logger=LOG.name):
        run(GetTreeSegmentLabelStep(), store=tree_store(ds))
    assert [r.getMessage() for r in caplog.records if r.name == LOG.name] == [
        "Checking proxy for feature a", "Checking correlation for feature a", "Checking Skew"]


# ---- measuring segments -----------------------------------------------------------------

class ThresholdModel:
    """Predicts 1 where the first feature is positive; its fit may be made to fail."""

    def __init__(self, fail_on=None, fitted=None):
        self.model_fitted = fitted
        self.fits = []
        self.fail_on = fail_on

    def fit(self, x, y):
        self.fits.append(len(x))
        if self.fail_on is not None and len(x) == self.fail_on:
            raise self.error
        self.model_fitted = True

    error = RuntimeError("cannot fit")

    def predict(self, x):
        return (np.asarray(x)[:, 0] > 0).astype(int)


def fit_store(masks, rows=40, seed=2):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 2))
    ds = dataset(x, ["a", "b"], y=(x[:, 0] + rng.normal(size=rows) > 0).astype(int),
                 p=rng.integers(0, 2, rows))
    store = tree_store(ds)
    store.segment_labels = {k: np.asarray(m, bool) for k, m in masks.items()}
    return store, ds


def test_each_segment_is_measured_on_its_own_validation_part():
    rows = 40
    store, ds = fit_store({"even": np.arange(rows) % 2 == 0, "all": np.ones(rows)}, rows)
    model = ThresholdModel()
    run(FitSegmentStep(model, fit_metrics=[accuracy, true_pos_rate]), store=store)
    assert model.fits == [rows]  # the whole-data fit only
    for label, mask in store.segment_labels.items():
        x, y, p = ds.x_train[mask], ds.y_train[mask], ds.protected_train[mask]
        train, valid, rest = split_dataset(x, [0.7, 0.3, 0.0], 4)
        assert rest == (len(x) - 1,)
        pred = model.predict(x[list(valid)])
        kw = dict(pred=pred, label=y[list(valid)], protected=p[list(valid)],
                  data=x[list(valid)], positive_outcome_label=1, negative_outcome_label=0,
                  privileged=1, unprivileged=0)
        data = store.segment_data[label]
        assert data[:2] == (train, valid) and list(data[2]) == list(pred)
        fit = store.segment_fit_metrics[label]
        assert list(fit) == ["accuracy", "true_pos_rate"]
        assert same(fit["accuracy"], (accuracy(**kw)["accuracy"],
                                      metric_protected(metric=accuracy, **kw)["accuracy"]))
        assert same(store.segment_bias_metrics[label],
                    metric_diff(metric=true_pos_rate, **kw)["true_pos_rate"])
        assert same(store.segment_bias_metrics_segment[label],
                    true_pos_rate(**kw)["true_pos_rate"])
        assert same(store.segment_bias_metrics_protected[label],
                    metric_protected(metric=true_pos_rate, **kw)["true_pos_rate"])
    assert not hasattr(store, "failed_fit_segment_labels")


def test_segments_too_small_to_split_are_listed_and_three_rows_split_one_one():
    rows = 40
    masks = {n: np.arange(rows) < n for n in (0, 1, 2, 3)}
    store, _ = fit_store(masks, rows)
    run(FitSegmentStep(ThresholdModel()), store=store)
    assert store.failed_fit_segment_labels == [0, 1, 2]
    assert list(store.segment_data) == [3]
    train, valid, _ = store.segment_data[3]
    assert len(train) == 1 and len(valid) == 1


def test_a_segment_whose_own_fit_fails_is_listed_logged_and_not_measured(caplog):
    rows = 40
    masks = {"left": np.arange(rows) < 20, "right": np.arange(rows) >= 26}
    store, _ = fit_store(masks, rows)
    model = ThresholdModel(fail_on=13)  # the fitting part of the 20-row segment
    with caplog.at_level(logging.ERROR, logger=LOG.name):
        run(FitSegmentStep(model, train_model_segment=True), store=store)
    assert model.fits == [rows, 13, 9]
    assert store.failed_fit_segment_labels == ["left"]
    for key in ("segment_data", "segment_fit_metrics", "segment_bias_metrics"):
        assert list(getattr(store, key)) == ["right"]
    assert any("'left'" in r.getMessage() and r.exc_info for r in caplog.records)


def test_an_interrupt_during_a_segment_fit_is_not_swallowed():
    store, _ = fit_store({"all": np.ones(40)})
    model = ThresholdModel(fail_on=27)
    model.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        run(FitSegmentStep(model, train_model_segment=True), store=store)


def test_evaluation_failures_are_logged_and_listed(caplog):
    store, _ = fit_store({"s": np.ones(40)})
    with caplog.at_level(logging.ERROR, logger=LOG.name):
        run(FitSegmentStep(ThresholdModel(), bias_metric=None), store=store)
    assert [r.getMessage() for r in caplog.records] == [
        "Failed to calculate failed_fit_segment_labels"]
    assert caplog.records[0].exc_info[0] is AttributeError
    assert store.failed_fit_segment_labels == ["s"]
    assert list(store.segment_fit_metrics) == ["s"]  # made before the failure


def test_every_metric_call_reads_the_bias_parameters_afresh():
    store, _ = fit_store({"s": np.ones(40)})
    seen = []

    def swap_groups(**kw):  # changes the store's bias parameters while the segment is measured
        if "privileged" in kw:
            seen.append(("swap_groups", kw["privileged"]))
            store.bias_params = BiasParams("p", kw["unprivileged"], kw["privileged"], 1, 0)
        return {"swap_groups": 0.0}

    def groups(**kw):
        if "privileged" in kw:
            seen.append(("groups", kw["privileged"], kw["unprivileged"]))
        return {"groups": 0.0}

    run(FitSegmentStep(ThresholdModel(), fit_metrics=[swap_groups], bias_metric=groups),
        store=store)
    # The fit metric swaps the groups at its first call; the bias metric, called later for the
    # same segment, sees them swapped.
    assert seen == [("swap_groups", 1), ("groups", 0, 1)]


@pytest.mark.parametrize("masks", [{}, {"tiny": np.arange(40) < 2}])
def test_no_measured_segment_hides_an_older_result(masks, caplog):
    parent = Store()
    parent.segment_bias_metrics = {"old": 0.9}
    store, _ = fit_store(masks)
    for key in ("dataset", "bias_params", "encoder", "segment_labels"):
        setattr(parent, key, getattr(store, key))
    store = Store(parent)
    model = ThresholdModel()
    with caplog.at_level(logging.WARNING, logger=LOG.name):
        run(FitSegmentStep(model), store=store)
        run(RankBiasedSegmentsStep(), store=store)
    assert model.fits == [40]
    assert "no segment could be evaluated" in [r.getMessage() for r in caplog.records]
    assert store.segment_bias_metrics == {} and store.biased_segment_labels == []
    assert parent.segment_bias_metrics == {"old": 0.9}


# ---- ranking ------------------------------------------------------------------------------

TEN = [0.5, 0.1, 0.3, -0.2, 0.05, 0.4, 0.2, 0.0, 0.6, 0.15]
NAN = float("nan")


@pytest.mark.parametrize("values,cutoff,expected", [
    (TEN, 0.4, [8, 0, 5, 2]),
    ([NAN, 0.1, NAN, NAN, 0.3, NAN, 0.2, NAN, 0.25, NAN], 0.4, [4]),
    ([0.5, 0.4], 0.4, []),
    ([0.2, 0.0, -0.1, -0.3, -0.4, -0.5, -0.6, -0.7], 0.4, [0]),
    ([0.3, 0.3, 0.1, 0.0, 0.0], 0.2, [0]),
    ([0.3, -0.1, 0.2], 1, [0, 2]),
])
def test_ranking_lists_the_top_share_of_positive_differences(values, cutoff, expected):
    store = Store()
    store.segment_bias_metrics = dict(enumerate(values))
    run(RankBiasedSegmentsStep(cutoff), store=store)
    assert store.biased_segment_labels == expected


def test_ranking_records_its_cutoff_each_run_and_logs_a_missing_input(caplog):
    parent = Store()
    parent.thresholds = []
    store = Store(parent)
    with caplog.at_level(logging.ERROR, logger=LOG.name):
        run(RankBiasedSegmentsStep(0.3), store=store)
        run(RankBiasedSegmentsStep(0.3), store=store)
    assert parent.thresholds == [("RankBiasedSegmentsStep", "cutoff", 0.3)] * 2
    assert not hasattr(store, "biased_segment_labels")
    assert [r.getMessage() for r in caplog.records] == [
        "There is no segment_bias_metrics in pipeline.store during the execution of the "
        "RankBiasedSegmentsStep"] * 2


def test_steps_keep_their_settings_and_defaults():
    assert FitSegmentStep(None).fit_metrics == [accuracy]
    assert FitSegmentStep(None).bias_metric is true_pos_rate
    assert FitSegmentStep.__doc__.startswith("Fit a model to every segment in the training dataset")
    assert RankBiasedSegmentsStep().cutoff == 0.4 and RankBiasedSegmentsStep.__doc__ is None
    assert GetGroupLabelStep.__doc__ == "Step for generating cluster labels"
    tree = GetTreeSegmentLabelStep(1, 2, 3, 4, 5)
    assert (tree.proxy_threshold, tree.skew_threshold, tree.correlation_threshold,
            tree.group_threshold, tree.max_tree_depth) == (1, 2, 3, 4, 5)
    assert steps_module.GetTreeSegmentLabelStep is GetTreeSegmentLabelStep


@pytest.mark.parametrize("classes,error", [(["x", "y", "z"], None), (["x", "y"], ValueError)])
def test_tree_segment_names_decode_levels_with_the_encoders(classes, error):
    from sklearn.preprocessing import LabelEncoder
    ds = tree_dataset()
    store = tree_store(ds, encoder={"b": LabelEncoder().fit(classes)})
    step = GetTreeSegmentLabelStep(group_threshold=300, max_tree_depth=3)
    if error:
        with pytest.raises(error, match="previously unseen labels"):
            run(step, store=store)
        return
    run(step, store=store)
    named = [k for k in store.segment_labels if "'b' = " in k]
    assert named and all(("'b' = 2" not in k) for k in named)
    assert any(("'b' = " + c) in k for k in named for c in classes)
