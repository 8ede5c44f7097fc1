import io
import contextlib
import logging
import pickle
import sys

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

import kelo_core
from kelo_core import BiasEDAPipeline, KeloEDADecisionTree, PipelineState, SimpleDatasetBuilder
from kelo_core.eda_decisiontree import (BaseEDADecisionTree, KeloBaseEDADecisionTree,
                                        _ks_statistic)
from kelo_core.pipelines import eda_pipeline
from kelo_core.pipelines.eda_pipeline import (GetEDASegmentsStep, calculate_hellinger_distance,
                                              calculate_subset_distance_dist, hellinger_distance)
from tree_tables import as_objects, numeric_table


class NodeByNode(KeloEDADecisionTree):
    """Overrides a scoring method, so the tree grows through the Python-level methods."""

    def calculate_score(self):
        return super().calculate_score()


def planted(n=400, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"sex": rng.choice(["F", "M"], n), "region": rng.choice(list("abcd"), n),
                      "age": rng.integers(18, 70, n), "income": rng.lognormal(0, 1, n)})
    y = (((x.sex == "F") & (x.age < 30)) | (rng.random(n) < 0.15)).astype(int).to_numpy()
    return x, y


def nodes(tree):
    out, stack = [], [tree]
    while stack:
        n = stack.pop()
        out.append(n)
        stack.extend(reversed(n.children))
    return out


def shape(tree):
    return [(n.segment_name, float(n.score), float(n.significance), n.split_column,
             n.split_item, int(n.number_of_samples), n.depth) for n in nodes(tree)]


def grow(cls, x, y, metric, seed=5, **kw):
    np.random.seed(seed)
    kw = {"categorical": ["sex", "region"], "continuous": ["age", "income"], **kw}
    return cls(x=x, y=y, distance_metric=metric, **kw)


# ---- distances ---------------------------------------------------------------------------

@pytest.mark.parametrize("a, b, distance, pvalue", [
    ([0, 1, 1], [1, 1, 0], 0.0, 1.0),
    ([], [], 0.0, 1.0),
    ([0, 1], [1, 1], 0.5411961, 0.0),
    ([2, 2], [3], 1.0, 0.0),
    ([0, 0, 1, 1], [0, 1], 0.0, 1.0),
    ([1, 1.0, 0], np.array([True, 0, 1]), 0.0, 1.0),  # classes by value equality
])
def test_hellinger_distance_and_pvalue(a, b, distance, pvalue):
    d, p = hellinger_distance(a, b)
    assert d == pytest.approx(distance, abs=5e-8) and p == pvalue
    assert calculate_hellinger_distance(a, b) == d


def test_hellinger_pvalue_follows_numpys_generator():
    np.random.seed(1)
    first = [hellinger_distance([0, 0, 0, 1], [1])[1] for _ in range(3)]
    np.random.seed(1)
    assert [hellinger_distance([0, 0, 0, 1], [1])[1] for _ in range(3)] == first
    assert all(0.15 < p < 0.35 for p in first)  # about a quarter of the draws pick the 1
    assert pickle.loads(pickle.dumps(hellinger_distance)) is hellinger_distance
    assert eda_pipeline._SQRT2 == 1.4142135623730951
    with pytest.raises(ZeroDivisionError):
        hellinger_distance([1], [])


def test_subset_null_draws_from_the_longer_sample():
    seen = []

    def statistic(parent, subset):
        seen.append((list(parent), list(subset)))
        return float(len(subset))

    null = calculate_subset_distance_dist([7], np.array([1, 2, 3]), statistic, 4)
    assert list(null) == [1.0] * 4
    assert all(p == [1, 2, 3] and len(s) == 1 and s[0] in p for p, s in seen)
    assert len(calculate_subset_distance_dist([0, 1], [1], calculate_hellinger_distance, 0)) == 0
    counts = calculate_subset_distance_dist([0, 0, 0, 1], [1], calculate_hellinger_distance, 200)
    assert set(np.round(counts, 7)) <= {0.3660254, 0.7071068}


def test_native_ks_statistic_equals_scipy_bit_for_bit():
    rng = np.random.default_rng(3)
    for i in range(60):
        n1, n2 = int(rng.integers(1, 12000)), int(rng.integers(1, 900))
        a = rng.integers(0, 40, n1) if i % 2 else rng.normal(size=n1)
        b = rng.integers(0, 50, n2) if i % 3 else rng.normal(size=n2)
        assert _ks_statistic(a, b) == ks_2samp(a, b)[0]
    with pytest.raises(ValueError):
        _ks_statistic([], [1.0])


# ---- growth -------------------------------------------------------------------------------

@pytest.mark.parametrize("metric", [ks_2samp, hellinger_distance])
def test_engine_and_node_by_node_growth_agree(metric):
    x, y = planted()
    target = x.income.to_numpy() * (1 + y) if metric is ks_2samp else y
    fast = grow(KeloEDADecisionTree, x, target, metric, min_samples=10, max_depth=4)
    slow = grow(NodeByNode, x, target, metric, min_samples=10, max_depth=4)
    assert len(nodes(fast)) > 7
    assert shape(fast) == shape(slow)
    assert all(type(n) is KeloEDADecisionTree for n in nodes(fast))
    assert all(type(n) is NodeByNode for n in nodes(slow))
    for a, b in zip(nodes(fast), nodes(slow)):
        assert np.array_equal(a.mask, b.mask) and a.x_mask.equals(b.x_mask)
        assert np.array_equal(a.y_mask, b.y_mask)
    for n in nodes(fast):  # every node is tested against all rows
        assert n.score == pytest.approx(metric(target, target[n.mask])[0])


def dtype_table(table):
    """A table and a numeric target (numeric_table's label, spread out by 'c') of the named kind.
    Beyond the numpy dtypes: pandas' nullable dtypes, 64-bit integers beyond 2**53 (a double
    does not hold them) in a column or in the target, and quantiles that are NaN (float64
    infinities; float16 values whose differences exceed the dtype's range)."""
    if table in ("Int64", "Float32"):
        x, label = numeric_table(table.lower())
        x = x.fillna(0).astype(table)  # comparisons with pandas.NA refuse to give flags
        return x, label, (2 * label + x["c"]).astype(table)
    if table.startswith("int64"):
        x, label = numeric_table("int64")
        numbers = 2 * label + x["c"]
        if table == "int64 beyond 2**53":
            return x.assign(a=x["a"] + 2**62), label, numbers  # a double holds one value
        return x, label, numbers * 512 + 2**62  # a double rounds them to steps of 1024
    if table in ("float64 infinities", "float16 beyond its range"):
        rng = np.random.default_rng(4)
        top = np.inf if table == "float64 infinities" else 60000.0
        values = rng.choice([-top, -top, 1.0, 2.0, top], 300)
        x = pd.DataFrame({"c": rng.integers(0, 3, 300), "a": values, "b": values[::-1]})
        x = x.astype("float64" if table == "float64 infinities" else "float16")
        label = pd.Series((rng.random(300) < 0.3 + 0.4 * (values > 1)).astype(int))
        return x, label, 2 * label + x["c"].astype(int)
    x, label = numeric_table(table)
    return x, label, (2 * label + x["c"]).astype(table)


@pytest.mark.parametrize("table, metric", [
    (table, metric)
    for table in ("float32", "float16", "int8", "int16", "int32", "uint8", "uint16", "uint32",
                  "Int64", "Float32", "int64 beyond 2**53", "float64 infinities",
                  "float16 beyond its range")
    for metric in (ks_2samp, hellinger_distance)] + [("int64 target beyond 2**53", ks_2samp)])
@pytest.mark.filterwarnings("ignore:(invalid value|overflow) encountered:RuntimeWarning")
def test_every_numeric_dtype_grows_the_node_by_node_tree(table, metric):
    # The engine takes float64 values and follows numpy's arithmetic in the column's dtype, as
    # the issue trees do: the same nodes, split values of the same types (level values in the
    # column's dtype, distinct values too) and the same distances and p-values. What a double
    # cannot stand for grows node by node.
    x, label, numbers = dtype_table(table)
    target = numbers.to_numpy() if metric is ks_2samp else label.to_numpy()
    kw = dict(categorical=[c for c in ("c", "p") if c in x], continuous=["a", "b", "e"],
              min_samples=10, max_depth=4)
    fast = grow(KeloEDADecisionTree, x, target, metric, **kw)
    slow = grow(NodeByNode, x, target, metric, **kw)
    per_call = table in ("Int64", "Float32", "int64 beyond 2**53") or (
        table == "int64 target beyond 2**53" and metric is ks_2samp)
    assert len(nodes(fast)) > 7
    assert typed_shape(fast) == typed_shape(slow)
    assert ("_rows" in vars(fast)) != per_call  # the rows an engine-grown node keeps


@pytest.mark.parametrize("table, form", [(table, form) for table in ("float64", "int64")
                                          for form in ("astype", "joined")])
@pytest.mark.parametrize("metric", [ks_2samp, hellinger_distance])
def test_object_columns_of_numbers_grow_the_tree_of_those_numbers(table, form, metric):
    # An object column whose every value is a number or missing grows on the engine as the
    # column of those numbers, split on or cut: the numeric table's nodes, split values of the
    # same types and texts (a cut at zero keeps the sign numpy gives it), distances and
    # p-values. Grown node by node, it reads the same numbers.
    x, label = numeric_table(table)
    numbers = 2 * label + x["c"]
    if table == "float64":
        x["z"] = np.random.default_rng(3).choice([-1.0, -0.0, 0.0, 2.0], len(x))
    target = numbers.to_numpy() if metric is ks_2samp else label.to_numpy()
    kw = dict(categorical=["c", "p"], continuous=[c for c in ("a", "b", "e", "z") if c in x],
              min_samples=10, max_depth=4)
    objects = as_objects(x, form)
    fast = grow(KeloEDADecisionTree, objects, target, metric, **kw)
    assert len(nodes(fast)) > 7 and "_rows" in vars(fast)
    assert typed_shape(fast) == typed_shape(grow(KeloEDADecisionTree, x, target, metric, **kw))
    assert typed_shape(fast) == typed_shape(grow(NodeByNode, objects, target, metric, **kw))


def typed_shape(tree):
    """shape, and every node's rows and the type and text of its split value."""
    return shape(tree) + [(n.mask.tobytes(), type(n.split_item), repr(n.split_item))
                          for n in nodes(tree)]


def text_target(kind):
    """The planted table with a target of six levels whose texts sort in another order than the
    levels (and a category's own categories) run, as the named kind; and the same target as
    integers coded in the order numpy sorts the texts."""
    x, y = planted()
    levels = np.array(["k", "b", "x", "a", "m", "c"])
    text = levels[np.digitize(x.income.to_numpy() * (1 + y), [0.5, 1, 1.5, 2.5, 4])]
    target = {"str": text, "bytes": text.astype("S"), "object": text.astype(object),
              "category": pd.Series(pd.Categorical(text, categories=levels)),
              "string": pd.Series(text, dtype="string")}[kind]
    return x, target, np.unique(text, return_inverse=True)[1]


@pytest.mark.parametrize("kind", ["str", "bytes", "object", "category", "string"])
@pytest.mark.parametrize("metric", [ks_2samp, hellinger_distance])
def test_text_targets_grow_on_the_engine_as_their_integer_codes(kind, metric):
    # Encoded once in the order numpy sorts the values (the order ks_2samp compares them in):
    # the nodes, distances and p-values of the node-by-node growth and of the integer codes of
    # that order; the nodes show the target's own values.
    x, target, coded = text_target(kind)
    fast = grow(KeloEDADecisionTree, x, target, metric, min_samples=10, max_depth=4)
    slow = grow(NodeByNode, x, target, metric, min_samples=10, max_depth=4)
    ints = grow(KeloEDADecisionTree, x, coded, metric, min_samples=10, max_depth=4)
    assert len(nodes(fast)) > 7 and "_rows" in vars(fast)
    assert typed_shape(fast) == typed_shape(slow) == typed_shape(ints)
    for n in nodes(fast)[1:]:
        assert n.y_mask.dtype == target.dtype
        assert list(n.y_mask) == list(np.asarray(target)[n.mask])


def test_an_object_target_with_missing_values_grows_node_by_node():
    # numpy.unique gives no order to NaN among objects: the tree is the one ks_2samp's
    # comparisons of the values give.
    x, target, _ = text_target("str")
    numbers = np.where(target == "a", np.nan, np.unique(target, return_inverse=True)[1])
    numbers = numbers.astype(object)
    fast = grow(KeloEDADecisionTree, x, numbers, ks_2samp, min_samples=20, max_depth=2)
    slow = grow(NodeByNode, x, numbers, ks_2samp, min_samples=20, max_depth=2)
    assert "_rows" not in vars(fast) and shape(fast) == shape(slow)


def test_names_splits_and_limits_on_a_small_table():
    x = pd.DataFrame({"age": [20, 25, 31, 35, 40, 50, 60, 70],
                      "sex": ["F", "F", "F", "M", "M", "M", "F", "M"]})
    y = np.array([1, 1, 1, 0, 0, 0, 0, 0])
    t = KeloEDADecisionTree(x=x, y=y, categorical=["sex"], continuous=["age"],
                            distance_metric=hellinger_distance, min_samples=1, max_depth=1)
    # Quantile step 1/8: thresholds 29.5 (the 0.25 quantile), 33.5, ...; both first ones put only
    # positives on the left, the first tried wins the tie.
    assert t.split_column == 0 and t.split_item == 29.5
    assert [c.segment_name for c in t.children] == ["age <= 29.5", "age > 29.5"]
    assert all(c.isleaf() and c.split_column is not None for c in t.children)
    one = KeloEDADecisionTree(x=x, y=y, categorical=["sex"], continuous=["age"], build=False)
    assert one.isleaf() and one.split_column is None and (one.score, one.significance) == (0.0, 1.0)
    small = KeloEDADecisionTree(x=x, y=y, mask=np.arange(8) < 1, min_samples=2,
                                categorical=["sex"], continuous=["age"])
    assert small.split_column is None and small.number_of_samples == 1
    coded = KeloEDADecisionTree(x=x.assign(sex=(x.sex == "F").astype(int) * 3), y=y,
                                categorical=["sex"], continuous=["age"], max_depth=1)
    assert sorted(c.segment_name for c in coded.children) in (
        ['sex != "3"', 'sex == "3"'], ["age <= 29.5", "age > 29.5"])


def test_encoders_name_values_and_config_reaches_every_node():
    class Enc:
        def inverse_transform(self, values):
            return ["F" if v == 1 else "M" for v in values]

    x = pd.DataFrame({"sex": [1, 1, 1, 0, 0, 0, 1, 0]})
    y = np.array([1, 1, 1, 0, 0, 0, 1, 1])
    t = KeloEDADecisionTree(x=x, y=y, categorical=["sex"], continuous=[],
                            encoders={"sex": Enc()}, marker="kept", max_depth=1)
    assert [c.segment_name for c in t.children] == ['sex == "F"', 'sex != "F"']
    assert t.config["cat_sets"] == {"sex": {"F", "M"}}
    assert all(n.config["marker"] == "kept" and n.config is not t.config for n in nodes(t)[1:])


def test_missing_values_never_make_empty_nodes_or_missing_thresholds():
    rng = np.random.default_rng(2)
    n = 200
    x = pd.DataFrame({"cat": rng.choice(["a", "b", None], n),
                      "num": np.where(rng.random(n) < 0.3, np.nan, rng.normal(size=n))})
    y = ((x.cat == "a") | (rng.random(n) < 0.1)).astype(int).to_numpy()
    for cls in (KeloEDADecisionTree, NodeByNode):
        np.random.seed(0)
        t = cls(x=x, y=y, categorical=["cat"], continuous=["num"],
                distance_metric=hellinger_distance, min_samples=1)
        for node in nodes(t):
            assert node.number_of_samples > 0
            if node.split_column == 1:
                assert not np.isnan(node.split_item)
        summary = t.get_demographic_summary()
        assert (summary.sample_size > 0).all()
    # A segment under a missing category (the "!=" side holds the missing rows) survives.
    x = pd.DataFrame({"cat": ["a"] * 40 + [None] * 40 + ["b"] * 40})
    y = np.array([1] * 40 + [0] * 80)
    np.random.seed(3)
    t = KeloEDADecisionTree(x=x, y=y, categorical=["cat"], continuous=[],
                            distance_metric=hellinger_distance, min_samples=1)
    assert 'cat == "a"' in list(t.get_demographic_summary().segment)


def test_cuts_at_zero_are_named_alike_on_every_path():
    # Among values holding both 0.0 and -0.0 a cut at zero takes the value numpy.unique keeps
    # among the thresholds, whichever way the tree grows.
    rng = np.random.default_rng(11)
    at_zero = 0
    for i in range(60):
        n = int(rng.integers(30, 160))
        x = pd.DataFrame({"a": rng.choice([-2.0, -1.0, -0.0, 0.0, 1.0, 3.0], n),
                          "b": rng.choice([-0.0, 0.0, 0.5], n)})
        y = ((x.a > 0) ^ (rng.random(n) < 0.2)).astype(int).to_numpy()
        kw = dict(x=x, y=y, categorical=[], continuous=["a", "b"],
                  distance_metric=hellinger_distance, min_samples=int(rng.integers(2, 12)),
                  max_depth=3)
        native, by_node = KeloEDADecisionTree(**kw), NodeByNode(**kw)
        assert [n.segment_name for n in nodes(native)] == [n.segment_name for n in nodes(by_node)]
        for a, b in zip(nodes(native), nodes(by_node)):
            assert repr(a.split_item) == repr(b.split_item)
            at_zero += a.split_column is not None and a.split_item == 0
        if i < 3:  # with the root logger at DEBUG the tree grows node by node as well
            root = logging.getLogger()
            level = root.level
            root.setLevel(logging.DEBUG)
            try:
                traced = KeloEDADecisionTree(**kw)
            finally:
                root.setLevel(level)
            assert [n.segment_name for n in nodes(traced)] == \
                [n.segment_name for n in nodes(native)]
    assert at_zero > 20


def test_deep_trees_grow_on_the_engine_and_fail_cleanly_node_by_node():
    x = pd.DataFrame({"v": np.arange(300.0)})
    y = np.zeros(300, dtype=int)  # every split scores 0.0: the first threshold peels a few rows
    np.random.seed(0)
    deep = KeloEDADecisionTree(x=x, y=y, continuous=["v"], categorical=[],
                               distance_metric=hellinger_distance, min_samples=1)
    assert max(n.depth for n in nodes(deep)) > 100
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(80)
    try:
        with pytest.raises(RecursionError):
            NodeByNode(x=x, y=y, continuous=["v"], categorical=[],
                       distance_metric=hellinger_distance, min_samples=1)
    finally:
        sys.setrecursionlimit(limit)


def test_abstract_bases_and_stop_rules():
    for cls in (BaseEDADecisionTree, KeloBaseEDADecisionTree):
        with pytest.raises(TypeError):
            cls(x=pd.DataFrame({"a": [1]}), y=[1])
    t = KeloEDADecisionTree(x=pd.DataFrame({"a": [1.0, 2.0]}), y=np.array([1.0, 2.0]),
                            continuous=["a"], min_samples=2, max_depth=3, build=False)
    t.depth, t.number_of_samples = 3, 2
    assert t.stop_split()
    t.depth = 2
    assert not t.stop_split()
    t.number_of_samples = 1
    assert t.stop_split()
    t.significance, t.number_of_samples = 0.05, 2
    assert not t.is_valid_segment()
    t.significance = 0.01
    assert t.is_valid_segment()


# ---- segments, names, outline, summary --------------------------------------------------------

def bare(categorical=(), continuous=(), cat_sets=None):
    t = KeloEDADecisionTree(x=pd.DataFrame({"a": [1.0]}), y=np.array([1.0]),
                            categorical=list(categorical) or [""],
                            continuous=list(continuous) or [""], build=False,
                            cat_sets=cat_sets or {})
    t.categorical, t.continuous = list(categorical), list(continuous)
    return t


@pytest.mark.parametrize("raw, sets, expected", [
    ('c != "a" and c != "b"', {"c": {"a", "b", "z"}}, 'c == "z"'),
    ('c != "a" and c != "b" and c != "d"', {"c": set("abdef")}, "c in "),
    ('c != "a" and c != "b"', {"c": set("abdef")}, "not c in "),
    ('c != "a"', {"c": {"a", "b"}}, 'c == "b"'),
    ('c != "a" and c == "q" and c == "r"', {}, 'c == "q"'),
    ('c != "a" and c != "a"', {}, 'c != "a"'),
    ("v <= 30 and v > 1 and v <= 50 and v > 2", {}, "2.0 < v <= 30.0"),
    ("v > 0.00001", {}, "v > 1e-05"),
    ("v <= 1e16 and w <= 3", {}, "v <= 1e+16"),
])
def test_simplified_names(raw, sets, expected):
    t = bare(categorical=["c"], continuous=["v"], cat_sets=sets)
    out = t.simplify_segment_name(raw)
    assert out.startswith(expected)
    if "in " in expected:
        listed = out.split(" in ")[1]
        assert listed.startswith("[") and "'" not in listed


@pytest.mark.parametrize("categories, expected", [
    (["z", "e", "a", "b", "c"], 'c in ["e", "z"]'),   # listed sorted, whatever the set order
    (["z", 2, "a", "b", "c"], 'c in ["z", 2]'),       # unorderable: the set's own order
])
def test_remaining_categories_listed_in_a_fixed_order(categories, expected):
    t = bare(categorical=["c"], cat_sets={"c": categories})
    assert t.simplify_segment_name('c != "a" and c != "b" and c != "c"') == expected


class ClearingLabel(str):
    """A column label whose comparison empties the list of conditions being read."""
    conditions = []

    def __eq__(self, other):
        ClearingLabel.conditions.clear()  # frees the conditions only the list holds
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def test_a_label_that_empties_the_conditions_while_read_leaves_them_read_as_they_were():
    def conditions(label):  # enough that the list's own storage is freed when it is emptied
        bounds = [("v", "<=", float(k)) for k in range(3, 100)]
        return [(label("c"), "!=", "a"), (label("c"), "!=", "b")] + bounds + [("v", ">", 1.0)]

    t = bare(categorical=["c"], continuous=["v"])
    t.segment_name = "named"
    t.__dict__["_conditions"] = conditions(str)
    expected = t.simplify_segment_name("named")
    assert expected == 'not c in ["a", "b"] and 1.0 < v <= 3.0'
    ClearingLabel.conditions = t.__dict__["_conditions"] = conditions(ClearingLabel)
    try:
        assert t.simplify_segment_name("named") == expected
        assert t.__dict__["_conditions"] == []
    finally:
        ClearingLabel.conditions = []


def test_structured_names_survive_awkward_labels():
    labels = ['it\'s "x"', "a and b", "p q"]
    x = pd.DataFrame({"c": labels * 30})
    y = np.array([1, 0, 0] * 30)
    np.random.seed(0)
    t = KeloEDADecisionTree(x=x, y=y, categorical=["c"], continuous=[],
                            distance_metric=hellinger_distance, min_samples=1)
    keys = list(t.get_segments())
    assert 'c == "it\'s "x""' in keys
    assert t.children[0].segment_name == 'c == "it\'s "x""'


class RenamedSegments(KeloEDADecisionTree):
    """Simplifies every name into a marker, so segment keys must come from this method."""

    def simplify_segment_name(self, asegment_name):
        return "renamed " + asegment_name


def test_segment_keys_honour_overridden_names():
    x, y = planted(200, seed=1)
    np.random.seed(2)
    t = RenamedSegments(x=x, y=y, categorical=["sex", "region"], continuous=["age", "income"],
                        distance_metric=hellinger_distance, min_samples=1)
    valid = [n for n in nodes(t) if n.is_valid_segment() and n.segment_name]
    assert valid
    assert set(t.get_segments()) >= {"renamed " + n.segment_name for n in valid}
    assert all(s.startswith("renamed ") or s == "all"
               for s in t.get_demographic_summary(False).segment)
    # The built-in simplification reads a node's path, whether its name was read before or not.
    np.random.seed(2)
    t = KeloEDADecisionTree(x=x, y=y, categorical=["sex", "region"],
                            continuous=["age", "income"], distance_metric=hellinger_distance,
                            min_samples=1)
    keys = list(t.get_segments())
    for n in nodes(t)[::2]:
        n.segment_name
    assert list(t.get_segments()) == keys
    assert sorted(t.get_demographic_summary(False).segment) == sorted(keys)


def test_segments_outline_and_summary():
    x, y = planted(200, seed=1)
    np.random.seed(2)
    t = KeloEDADecisionTree(x=x, y=y, categorical=["sex", "region"],
                            continuous=["age", "income"], distance_metric=hellinger_distance,
                            min_samples=20, max_depth=3)
    raw = t.get_segments(simplify=False)
    simple = t.get_segments()
    valid = [n for n in nodes(t) if n.is_valid_segment()]
    assert list(raw) == [n.segment_name or "all" for n in valid]
    assert len(simple) <= len(raw)
    full = t.get_demographic_summary(False)
    assert list(full.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"]
    assert [str(d) for d in full.dtypes] == ["object", "int64", "float64", "float64", "object"]
    assert list(full.distance) == sorted(full.distance, reverse=True)
    assert list(full.index) == list(range(len(full)))
    merged = t.get_demographic_summary()
    assert set(merged.segment) <= set(full.segment) and list(merged.index) == list(range(len(merged)))

    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        t.tree_traversal()
    lines = out.getvalue().splitlines()
    assert len(lines) == len(nodes(t))
    assert lines[0].startswith(" Node with split at feature ") and " , significance = " in lines[0]
    assert lines[1].startswith("\t ")
    leaf = KeloEDADecisionTree(x=pd.DataFrame({"a": [1.0]}), y=np.array([1.0]),
                               continuous=["a"], build=False, min_samples=1)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        leaf.tree_traversal()
    assert out.getvalue() == " Leaf  with score = 0.0, significance = 1.0 and 1 samples\n"


def test_consolidation_drops_only_nested_segments_above_the_threshold():
    calls = []

    def metric(a, b):
        calls.append((len(a), len(b)))
        if len(a) == len(b):
            return 0.0, 1.0
        return 0.5, {4: 0.05, 2: 0.2}.get(len(b), 0.01)

    x = pd.DataFrame({"v": np.arange(8.0)})
    t = KeloEDADecisionTree(x=x, y=np.arange(8.0), continuous=["v"], categorical=[""],
                            build=False, distance_metric=metric)
    masks = {"big": np.arange(8) < 6, "four": np.arange(8) < 4, "two": np.arange(8) < 2,
             "apart": np.arange(8) >= 6}
    t.get_segments = lambda simplify=True: {k: (m, float(m.sum()), 0.001) for k, m in masks.items()}
    merged = t.get_demographic_summary()
    assert list(merged.segment) == ["big", "four", "apart"]  # p equal to the threshold stays
    assert (6, 4) in calls and (4, 2) in calls and all(b <= a for a, b in calls)
    assert len(t.get_demographic_summary(False)) == 4


def test_consolidation_with_the_builtin_test_matches_a_wrapped_one():
    x, y = planted(300, seed=4)
    out = []
    for metric in (hellinger_distance, lambda a, b: hellinger_distance(a, b)):
        np.random.seed(9)
        t = grow(KeloEDADecisionTree, x, y, hellinger_distance, min_samples=5)
        t.distance_metric = metric  # consolidation through the Python-level call
        out.append(t.get_demographic_summary()[["segment", "sample_size", "distance", "pvalue"]])
    pd.testing.assert_frame_equal(*out)


def test_a_seeded_summary_stays_exactly_as_it_was():
    # Names, sizes, distances, p-values and rows of a seeded run, recorded once; every node test
    # and every nested-segment test takes one draw of numpy's generator, in a fixed order.
    rng = np.random.default_rng(11)
    n = 60
    x = pd.DataFrame({"sex": rng.choice(["F", "M"], n), "age": rng.integers(18, 70, n),
                      "income": np.round(rng.lognormal(0, 1, n), 2)})
    y = (((x.sex == "F") & (x.age < 30)) | (rng.random(n) < 0.15)).astype(int).to_numpy()
    np.random.seed(13)
    t = KeloEDADecisionTree(x=x, y=y, categorical=["sex"], continuous=["age", "income"],
                            distance_metric=hellinger_distance, min_samples=1)
    low, mid = "0.20963636363636362 < income <= 6.088867924528299", "2.996000000000003"
    older = "31.714285714285715 < age <= 68.03508771929825"
    rows = [
        (f"18.0 < age <= 19.0 and {low}", 2, 0.7311123934624338, 0.047, [21, 47]),
        (f"26.0 < age <= 31.714285714285715 and 0.20963636363636362 < income <= {mid} and "
         'sex == "F"', 2, 0.7311123934624338, 0.045, [10, 22]),
        ("19.0 < age <= 46.0 and 3.7633333333333328 < income <= 6.088867924528299", 2,
         0.7311123934624338, 0.041, [15, 50]),
        ("19.0 < age <= 68.03508771929825 and 3.7633333333333328 < income <= 6.088867924528299",
         4, 0.392882311903553, 0.036, [15, 29, 34, 50]),
        (f"{older} and 0.20963636363636362 < income <= {mid}", 30, 0.1147222924015611, 0.04,
         [0, 1, 2, 3, 6, 7, 8, 9, 12, 13, 16, 17, 20, 26, 27, 28, 32, 33, 36, 41, 42, 43, 44, 46,
          49, 51, 53, 54, 55, 58]),
    ]
    for merge, expected in ((True, rows[:2] + rows[3:]), (False, rows)):
        s = t.get_demographic_summary(merge)
        got = [(r.segment, r.sample_size, r.distance, r.pvalue, np.flatnonzero(r.segment_mask).tolist())
               for r in s.itertuples()]
        assert [g[:2] + g[3:] for g in got] == [e[:2] + e[3:] for e in expected]
        assert [g[2] for g in got] == pytest.approx([e[2] for e in expected], rel=1e-12)
    assert np.random.random_sample() == 0.6118495893255411  # no test took more or fewer draws


def test_an_overridden_validity_rule_is_asked_for_every_node():
    class Large(KeloEDADecisionTree):
        def is_valid_segment(self):
            return self.number_of_samples >= 100

    x, y = planted(300, seed=4)
    t = grow(Large, x, y, hellinger_distance, min_samples=5)
    expected = [n for n in nodes(t) if n.number_of_samples >= 100]
    assert list(t.get_segments(simplify=False)) == [n.segment_name or "all" for n in expected]
    summary = t.get_demographic_summary(False)
    assert sorted(summary.sample_size) == sorted(n.number_of_samples for n in expected)
    for row in summary.itertuples():
        assert row.segment_mask.sum() == row.sample_size


def test_tree_without_valid_segments_gives_an_empty_table():
    t = KeloEDADecisionTree(x=pd.DataFrame({"a": [1.0, 2.0, 3.0]}), y=np.array([1.0, 1.0, 1.0]),
                            continuous=["a"], min_samples=1)
    for merge in (True, False):
        s = t.get_demographic_summary(merge)
        assert s.empty and list(s.columns) == ["segment", "sample_size", "distance", "pvalue",
                                               "segment_mask"]


# ---- pipeline ---------------------------------------------------------------------------------

def dataset(categorical_target=True, n=300):
    x, y = planted(n, seed=7)
    df = x.assign(y=y if categorical_target else x.income * (1 + y))
    b = SimpleDatasetBuilder.from_dataframe(df).add_categorical_features(["sex", "region"])
    (b.set_categorical_target if categorical_target else b.set_continuous_target)()
    return b.add_name("planted").build()


def summary(p):
    p.run()
    assert p.state == PipelineState.COMPLETE
    return p.get_EDA_summary()[["segment", "sample_size", "distance", "pvalue"]]


def test_pipeline_is_repeatable_with_a_seed(project):
    ds = dataset()
    first = summary(BiasEDAPipeline(ds, project=project, record_to_db=False))
    second = summary(BiasEDAPipeline(ds, project=project, record_to_db=False))
    pd.testing.assert_frame_equal(first, second)
    assert len(first) > 0
    assert any('sex == "F"' in s for s in first.segment)


def test_pipeline_construction(project):
    with pytest.raises(ValueError, match="A BiasEDAPipeline object needs a Dataset."):
        BiasEDAPipeline(None, project=project, record_to_db=False)
    store = kelo_core.Store()
    store.tags = ["old"]
    ds = dataset()
    p = BiasEDAPipeline(ds, store=store, project=project, record_to_db=False,
                        steps=["ignored"])
    assert p.store is store and store.dataset is ds and store.tags == ["old", "Bias EDA pipeline"]
    assert p.distance_metric is hellinger_distance and p.min_samples == 1
    assert p.sensitive_features == ds.feature_names and p.sensitive_features is not ds.feature_names
    assert p.name.startswith("EdaPipeline") and p.TYPE == "EDA"
    assert BiasEDAPipeline(dataset(False), project=project,
                           record_to_db=False).distance_metric is ks_2samp
    p.init_steps()
    assert len(p.steps) == 1 and isinstance(p.steps[0], GetEDASegmentsStep)
    pickle.loads(pickle.dumps(p))  # the metric pickles by name
    with pytest.raises(AttributeError):
        p.get_EDA_summary()


def test_pipeline_runs_and_fails_as_a_pipeline(project):
    p = BiasEDAPipeline(dataset(False, n=150), project=project, record_to_db=False,
                        sensitive_features=["age", "sex"], min_samples=10)
    summary(p)
    s = p.get_EDA_summary()
    s["segment"] = "changed"
    assert "changed" not in list(p.get_EDA_summary().segment)
    bad = BiasEDAPipeline(dataset(), project=project, record_to_db=False,
                          sensitive_features=["nope"])
    bad.run()
    assert bad.state == PipelineState.FAILED
    with pytest.raises(AttributeError):
        bad.get_EDA_summary()


def test_step_builds_the_table_from_the_sensitive_features(project):
    seen = {}

    class Spy(KeloEDADecisionTree):
        def __init__(self, **kw):
            seen.update(kw)
            super().__init__(**kw)

    x = np.array([["1", "a"], ["2", "b"], ["3", "a"], ["4", "b"]], dtype=object)
    ds = kelo_core.SimpleDataset(x[:2], np.array([0, 1]), x[2:3], np.array([1]), x[3:],
                                 np.array([0]), ["num", "txt"], categorical_features=["txt"],
                                 continuous_features=["num"])
    p = BiasEDAPipeline(ds, project=project, record_to_db=False)
    orig = eda_pipeline.KeloEDADecisionTree
    eda_pipeline.KeloEDADecisionTree = Spy
    try:
        p.run()
    finally:
        eda_pipeline.KeloEDADecisionTree = orig
    assert p.state == PipelineState.COMPLETE
    assert list(seen["x"].columns) == ["num", "txt"] and seen["x"].num.dtype.kind == "i"
    assert list(seen["x"].num) == [1, 2, 3, 4] and seen["min_samples"] == 1
    assert seen["categorical"] == ["txt"] and seen["continuous"] == ["num"]
