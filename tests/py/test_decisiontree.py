"""Segmentation trees: configuration, growth, segments, outlines, the three issue scores, and
the engine against a straightforward reference."""
import abc
import collections
import decimal
import fractions
import logging
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

import kelo_core
from kelo_core import utils
from kelo_core.decisiontree import (BaseDecisionTree, CorrelationIssueDecisionTree,
                                    KeloBaseDecisionTree, ProxyIssueDecisionTree,
                                    SkewIssueDecisionTree)
from tree_reference import ReferenceTree
from tree_tables import as_objects, numeric_table

GROUPS = dict(protected="p", privileged=1, unprivileged=0)
CLASSES = dict(positive_class=1, negative_class=2)


# Subclasses that override a scoring method (calling the base one) grow node by node through
# their own methods instead of the engine.
class PerCallSkew(SkewIssueDecisionTree):
    def calculate_score(self):
        return super().calculate_score()


class PerCallProxy(ProxyIssueDecisionTree):
    def calculate_score(self):
        return super().calculate_score()


class PerCallCorrelation(CorrelationIssueDecisionTree):
    def calculate_score(self):
        return super().calculate_score()


PER_CALL = {SkewIssueDecisionTree: PerCallSkew, ProxyIssueDecisionTree: PerCallProxy,
            CorrelationIssueDecisionTree: PerCallCorrelation}


def walk(node):
    out, stack = [], [node]
    while stack:
        n = stack.pop()
        out.append(n)
        stack.extend(reversed(n.children))
    return out


# ---- classes -------------------------------------------------------------------------------

def test_class_tree():
    assert type(BaseDecisionTree) is abc.ABCMeta
    assert BaseDecisionTree.__abstractmethods__ == {"calculate_score", "find_best_split"}
    assert KeloBaseDecisionTree.__abstractmethods__ == {
        "calculate_score", "score_split_categorical", "score_split_continuous", "score_segment"}
    docs = {BaseDecisionTree: "Abstract decision tree",
            KeloBaseDecisionTree: "Abstract decision tree for kelo segmentation",
            ProxyIssueDecisionTree: "Proxy issue decision tree class.",
            CorrelationIssueDecisionTree: "Correlation Difference Decision Tree",
            SkewIssueDecisionTree: "Skew issue decision tree class."}
    for cls, doc in docs.items():
        assert cls.__doc__ == doc
        assert cls.__module__ == "kelo_core.decisiontree"
    for cls in (ProxyIssueDecisionTree, CorrelationIssueDecisionTree, SkewIssueDecisionTree):
        assert cls.__bases__ == (KeloBaseDecisionTree,)
        assert getattr(kelo_core, cls.__name__) is cls
    x = pd.DataFrame({"a": [1.0, 2.0]})
    for cls in (BaseDecisionTree, KeloBaseDecisionTree):
        with pytest.raises(TypeError, match="abstract"):
            cls(x, [0, 1])


# ---- configuration -------------------------------------------------------------------------

def small_table(n=40, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"p": rng.integers(0, 2, n), "a": rng.normal(size=n),
                      "b": rng.integers(0, 3, n)})
    y = pd.Series(rng.integers(0, 2, n))
    return x, y


@pytest.mark.parametrize("given, categorical, continuous", [
    (dict(continuous=["a"]), {"p", "b"}, {"a"}),
    (dict(categorical=["b"]), {"b"}, {"p", "a"}),
    (dict(categorical=["b"], continuous=["a"]), {"b"}, {"a"}),
    # a list holding only empty names or 0 counts as not supplied
    (dict(categorical=["", 0], continuous=["a"]), {"p", "b"}, {"a"}),
])
def test_column_kinds(given, categorical, continuous):
    x, y = small_table()
    t = SkewIssueDecisionTree(x, y, build=False, **given)
    assert set(t.categorical) == categorical and set(t.continuous) == continuous
    assert t.config["categorical"] is t.categorical


def test_column_kinds_are_guessed_and_defaults_are_drawn():
    x, y = small_table(n=3000)
    t = SkewIssueDecisionTree(x, y, build=False)
    cat, cont = utils.guess_cont_cat_col(x, list(x.columns))
    assert set(t.categorical) == set(cat) and set(t.continuous) == set(cont)
    # protected: the first column; 0/1 values give unprivileged 0 and privileged 1
    assert (t.threshold, t.score_feature, t.protected) == (0.5, None, "p")
    assert (t.unprivileged, t.privileged, t.negative_class, t.positive_class) == (0, 1, 0, 1)
    for key in ("threshold", "protected", "privileged", "negative_class"):
        assert t.config[key] == getattr(t, key)


def test_a_configured_zero_counts_as_missing():
    x, y = small_table()
    t = SkewIssueDecisionTree(x, y, build=False, continuous=["a"], privileged=0,
                              unprivileged=1, positive_class=1, negative_class=0)
    assert (t.privileged, t.unprivileged, t.positive_class, t.negative_class) == (0, 1, 1, 0)


def test_undrawable_group_values():
    x, y = small_table()
    x["p"] = 1  # constant first column: no second value to draw
    with pytest.raises(KeyError):
        SkewIssueDecisionTree(x, y, continuous=["a"])
    with pytest.raises(KeyError):
        CorrelationIssueDecisionTree(x, y, continuous=["a"])
    # The proxy tree never reads these values: what cannot be drawn stays None.
    t = ProxyIssueDecisionTree(x, x["p"], continuous=["a"], score_feature="a")
    assert (t.unprivileged, t.privileged) == (1, None)
    assert (t.negative_class, t.positive_class) == (1, None)
    assert all(n.privileged is None for n in walk(t))
    with pytest.raises(IndexError):
        SkewIssueDecisionTree(pd.DataFrame(index=range(3)), [0, 1, 0], protected="p")


def test_bad_masks_are_refused():
    x, y = small_table()
    with pytest.raises(IndexError, match="mask"):
        SkewIssueDecisionTree(x, y, mask=[True, False], continuous=["a"], **GROUPS, **CLASSES)
    with pytest.raises(TypeError, match="mask"):
        SkewIssueDecisionTree(x, y, mask=np.ones(len(x), dtype=int), continuous=["a"], **GROUPS,
                              **CLASSES)


# ---- a hand-checked skew tree --------------------------------------------------------------

@pytest.fixture
def hand_table():
    # Level g=1: unprivileged all positive, privileged none -> skew 1.0; level g=2: 0.0.
    x = pd.DataFrame({"g": [1, 1, 1, 1, 2, 2, 2, 2],
                      "v": [1.0, 2, 3, 4, 5, 6, 7, 8],
                      "p": [0, 0, 1, 1, 0, 0, 1, 1]})
    y = pd.Series([1, 1, 0, 0, 0, 0, 0, 0])
    encoder = LabelEncoder().fit(["zero", "one", "two"])  # codes 0, 1, 2: one, two, zero
    cfg = dict(categorical=["g"], continuous=["v"], threshold=0.6, encoders={"g": encoder},
               **GROUPS, positive_class=1, negative_class=0)
    return x, y, cfg


@pytest.mark.parametrize("cls", [SkewIssueDecisionTree, PerCallSkew])
def test_hand_checked_skew_tree(hand_table, cls, capsys):
    x, y, cfg = hand_table
    t = cls(x, y, min_samples=2, max_depth=1, **cfg)
    assert t.score == 0.5 and t.number_of_samples == 8 and t.segment_name == ""
    # g and the cuts 2.75 and 4.5 of v all score 1.0: the first column wins.
    assert t.split_column == 0 and list(t.split_items) == [1, 2]
    left, right = t.children
    assert left.segment_name == "'g' = two" and right.segment_name == "'g' = zero"
    assert (left.score, right.score) == (1.0, 0.0)
    assert left.isleaf() and left.is_valid_segment() and left.children == []
    # depth 1 = max_depth: searched, not split
    assert right.split_column == 1 and right.split_items == [6.5] and right.children == []
    assert right.depth == 1 and right.split_items[0].__class__ is np.float64
    segments = t.get_segments()
    assert list(segments) == ["'g' = two"]
    assert segments["'g' = two"].tolist() == [True] * 4 + [False] * 4
    t.tree_traversal()
    assert capsys.readouterr().out.splitlines() == [
        " Node with split at feature g ([1 2]) and 8 samples",
        "\t Leaf 'g' = two with score = 1.0 and 4 samples - decision set Counter({1: 2, 0: 2})",
        "\t Node with split at feature v ([6.5]) and 4 samples"]
    issues = t.get_issue_segments_by_feature()
    assert isinstance(issues, collections.defaultdict)
    assert dict(issues) == {"g": ["'g' = two"], "v": ["'g' = two"], "p": ["'g' = two"]}


def test_node_attributes_and_rules(hand_table, capsys):
    x, y, cfg = hand_table
    leaf_root = SkewIssueDecisionTree(x, y, min_samples=2, **dict(cfg, threshold=0.4))
    assert leaf_root.children == [] and leaf_root.split_column is None
    assert leaf_root.get_segments().keys() == {"all"}
    leaf_root.tree_traversal(indent=1)
    assert capsys.readouterr().out.startswith("\t Leaf  with score = 0.5 and 8 samples")
    unbuilt = SkewIssueDecisionTree(x, y, build=False, **cfg)
    assert unbuilt.score == 0.5 and unbuilt.split_items == [] and unbuilt.children == []
    assert unbuilt.get_segments() == {}
    mask = np.array([True] * 4 + [False] * 4)
    sub = SkewIssueDecisionTree(x, y, mask=mask, depth=3, min_samples=5, **cfg)
    assert sub.number_of_samples == 4 and sub.isleaf() and not sub.is_valid_segment()
    assert sub.x_mask.equals(x.iloc[:4]) and sub.y_mask.tolist() == [1, 1, 0, 0]
    # The skew of a set: both unprivileged rows positive, no privileged row.
    assert sub._score_masked_segment([True, True, False, False]) == 1.0
    t = SkewIssueDecisionTree(x, pd.Series([1, 1, 1, 0, 0, 0, 0, 0]), build=False, **cfg)
    assert t.score_segment(0, np.array([1, 1, 0, 0, 1, 0, 0, 0], dtype=bool)) == pytest.approx(
        2 / 3)
    assert t.score_segment(5, np.r_[[True] * 4, [False] * 4]) == 0.5
    # A cut beyond every value leaves one side empty: it scores like any other side.
    assert t.score_split_continuous(100.0, 1) == t.score == 0.25


def test_debug_trace_of_the_per_call_path(hand_table, caplog):
    x, y, cfg = hand_table
    caplog.set_level(logging.DEBUG)
    SkewIssueDecisionTree(x, y, min_samples=2, max_depth=1, **cfg)
    lines = [r.getMessage() for r in caplog.records if r.name == "root"]
    assert lines[0] == "Expanding root with 8 samples and score = 0.5"
    for line in ["Testing split on categorical colummn g",
                 "Scoring for split at feature g at value 1 is 1.0",
                 "Quantile Step = 0.25",
                 "v split values =  [2.75 4.5  6.25]",
                 "Best split is for feature g for values [1 2] with score 1.0",
                 "Creating split 'g' = two",
                 "Expanding node for 'g' = zero with 4 samples and score = 0.0"]:
        assert line in lines


# ---- proxy and correlation scores ----------------------------------------------------------

def test_proxy_scores():
    x = pd.DataFrame({"first": [0, 1, 0, 1, 1, 1],
                      "c": [1, 1, 2, 2, 3, 3],
                      "f": [1.0, 2.0, 3.0, 1.5, 2.5, 6.0]})
    prot = pd.Series([0, 1, 0, 1, 1, 1])
    t = ProxyIssueDecisionTree(x, prot, build=False, categorical=["c"], continuous=["f"],
                               score_feature="f")
    assert t.protected == "first"
    assert t.score == pytest.approx(abs(np.corrcoef(x.f, prot)[0, 1]))
    # levels of two rows that differ in f and in y score 1.0; the level c=3 has one y value
    assert t.score_split_categorical(1) == pytest.approx(1.0)
    assert t.score_split_continuous(1.0, 2) == 0.0  # one row on the left
    assert t.score_split_continuous(1.5, 2) == pytest.approx(1.0)  # two rows left: scored
    assert t.score_segment(0, [True] * 6) == pytest.approx(1.0)  # the first column is y
    # all columns: the categorical split leaves its own column out, the continuous one not
    a = ProxyIssueDecisionTree(x, prot, build=False, categorical=["c"], continuous=["f"],
                               score_feature="nothing")
    assert a.score == pytest.approx(1.0)
    assert a.score_split_continuous(2.0, 2) == pytest.approx(1.0)


def test_correlation_scores():
    # privileged: x follows y, unprivileged: x opposes y -> |1 - (-1)| = 2.0
    x = pd.DataFrame({"p": [1, 1, 1, 0, 0, 0, 5], "x": [1.0, 2, 3, 1, 2, 3, 9],
                      "z": [0.0, 0, 0, 1, 1, 1, 1]})
    y = pd.Series([1.0, 2, 3, 3, 2, 1, 0])
    t = CorrelationIssueDecisionTree(x, y, build=False, continuous=["x", "z"], **GROUPS,
                                     positive_class=1, negative_class=2)
    assert t.score == pytest.approx(2.0)
    assert t.score_segment(0, np.ones(7, dtype=bool)) == 0.0  # the protected column
    assert t.score_segment(1, np.ones(7, dtype=bool)) == pytest.approx(2.0)
    mp, mu = np.array([1, 1, 1, 0, 0, 0, 0], bool), np.array([0, 0, 0, 1, 1, 1, 0], bool)
    assert t.corr_diff_abs(mp, mu, 1) == pytest.approx(2.0)
    assert t.corr_diff_abs(mp, mu, 2) == 0.0  # constant within each group
    with pytest.raises(KeyError):
        CorrelationIssueDecisionTree(x, y, protected="missing", privileged=1, unprivileged=0,
                                     positive_class=1, negative_class=2, continuous=["x"])


# ---- engine against the straightforward reference ------------------------------------------

def random_table(n, seed, missing):
    rng = np.random.default_rng(seed)
    p = rng.integers(0, 2, n)
    a = np.round(rng.normal(size=n) * 4) / 4  # ties
    b = rng.normal(size=n) + 0.7 * p
    if missing:
        a[rng.choice(n, 3, replace=False)] = np.nan  # nodes holding one get a NaN cut
    x = pd.DataFrame({"p": p, "a": a, "b": b, "c": rng.integers(0, 4, n),
                      "d": rng.choice([1.5, 2.5, np.nan], n), "e": rng.normal(size=n)})
    label = (rng.normal(size=n) + 0.8 * b - 0.5 * p > 0).astype(int)
    return x, pd.Series(label)


CASES = [
    (SkewIssueDecisionTree, "skew", None, 0.45),
    (ProxyIssueDecisionTree, "proxy", "e", 0.45),
    (ProxyIssueDecisionTree, "proxy", None, 1.1),
    (CorrelationIssueDecisionTree, "correlation", "e", 0.4),
    (CorrelationIssueDecisionTree, "correlation", None, 2.1),
]


def compare(ours, ref):
    got, want = walk(ours), ref.nodes()
    assert [n.segment_name for n in got] == [n.name for n in want]
    for g, w in zip(got, want):
        assert g.score == pytest.approx(w.score, abs=1e-9)
        assert g.number_of_samples == w.n
        assert np.array_equal(g.mask, w.mask)
        assert g.split_column == w.split_column
        assert len(g.split_items) == len(w.split_items)
        assert all((u == v) or (u != u and v != v) for u, v in zip(g.split_items, w.split_items))
    assert list(ours.get_segments()) == list(ref.segments())


@pytest.mark.parametrize("cls, kind, score_feature, threshold", CASES)
@pytest.mark.parametrize("seed, missing", [(1, False), (2, True), (3, True)])
def test_engine_matches_the_reference(cls, kind, score_feature, threshold, seed, missing):
    x, label = random_table(600, seed, missing)
    if kind == "proxy":  # the proxy trees score the protected values, not held in x
        x, label = x.drop(columns="p"), x["p"]
    target = label
    cfg = dict(categorical=["c", "d"], continuous=["a", "b", "e"], threshold=threshold,
               score_feature=score_feature, **GROUPS, **CLASSES)
    ours = cls(x, target, min_samples=40, max_depth=4, **cfg)
    assert "_engine_node" in ours.children[0].__dict__  # grown by the engine
    ref = ReferenceTree(kind, x, target, cfg, min_samples=40, max_depth=4)
    compare(ours, ref)


@pytest.mark.parametrize("cls, threshold", [(ProxyIssueDecisionTree, 1.1),
                                             (CorrelationIssueDecisionTree, 2.1)])
def test_integer_columns_of_any_width_and_byte_order_grow_alike(cls, threshold):
    # Scored integer columns and an integer target are read as the numbers they hold, whatever
    # their width and byte order (native int64 ones without a copy).
    x, label = random_table(400, 5, False)
    if cls is ProxyIssueDecisionTree:
        x, label = x.drop(columns="p"), x["p"]
    label = label * 300 + 7  # numbers whose bytes, swapped, are not a multiple of them
    cfg = dict(categorical=["c", "d"], continuous=["a", "b", "e"], threshold=threshold,
               **GROUPS, **CLASSES)
    facts = []
    for x_dtype, y_dtype in [("int64", "int64"), ("int32", "int32"), ("uint16", "uint16"),
                             ("int64", ">i8")]:
        xt = x.astype({col: x_dtype for col in x.columns if x[col].dtype.kind == "i"})
        tree = cls(xt, label.astype(y_dtype), min_samples=40, max_depth=3, **cfg)
        assert "_engine_node" in tree.children[0].__dict__
        facts.append(tree_facts(tree))
    assert facts[1:] == facts[:-1]


def typed_facts(tree):
    """tree_facts, and every node's rows and the types of its split items."""
    return tree_facts(tree) + [(n.mask.tobytes(), [type(v) for v in n.split_items])
                               for n in walk(tree)]


@pytest.mark.parametrize("table", ["float32", "float16", "int8", "int16", "int32", "int64",
                                   "uint8", "uint16", "uint32", "uint64", "repeated names"])
@pytest.mark.parametrize("cls, kind, score_feature, threshold", CASES)
def test_every_numeric_dtype_and_repeated_names_grow_on_the_engine(cls, kind, score_feature,
                                                                    threshold, table):
    # The table is converted to doubles once; cut values and comparisons follow numpy in the
    # column's dtype, so the tree is the per-call path's and the reference's, which let numpy
    # compute on the original columns. Repeated names: columns are read by position and take
    # their role by name, as the per-call path takes them.
    if table == "repeated names":
        x, label = random_table(300, 4, True)
        x.columns = ["p", "a", "a", "c", "c", "e"]
    else:
        x, label = numeric_table(table)
    if kind == "proxy":
        x, label = x.drop(columns="p"), x["p"]
    cfg = dict(categorical=["c"], continuous=["a", "b", "e"], threshold=threshold,
               score_feature=score_feature, **GROUPS, **CLASSES)
    engine = cls(x, label, min_samples=20, max_depth=4, **cfg)
    assert "_engine_node" in engine.children[0].__dict__
    per_call = PER_CALL[cls](x, label, min_samples=20, max_depth=4, **cfg)
    assert typed_facts(engine) == typed_facts(per_call)
    compare(engine, ReferenceTree(kind, x, label, cfg, min_samples=20, max_depth=4))
    if table == "repeated names" and kind != "proxy":
        # A repeated protected name names no one column: neither path reads it as one.
        x = x.assign(p=x["p"] + 1)
        x.columns = ["p", "p", "b", "c", "d", "e"]
        cfg.update(privileged=2, unprivileged=1)  # configured: the groups are not drawn
        errors = []
        for grow in (cls, PER_CALL[cls]):
            with pytest.raises((TypeError, ValueError)) as error:
                grow(x, label, min_samples=20, max_depth=4, **cfg)
            errors.append((type(error.value), str(error.value)))
        assert errors[0] == errors[1]


def as_categories(x, columns, text):
    """x with `columns` as `category` columns, and the table of the same values in numpy's
    dtypes (text: each value written as text first, a missing value kept missing)."""
    plain = x.copy()
    if text:
        for col in columns:
            plain[col] = plain[col].map(lambda v: v if v != v else f"level {v}").astype(object)
    return plain.astype({col: "category" for col in columns}), plain


@pytest.mark.parametrize("cls, kind, score_feature, threshold, text", [
    case + (False,) for case in CASES] + [case + (True,) for case in CASES
                                         if case[1] == "skew" or case[2] is not None])
def test_category_columns_grow_the_tree_of_their_values(cls, kind, score_feature, threshold,
                                                        text):
    # A `category` column grows on the engine as the column of its values in numpy's dtype: its
    # codes where the tree splits on it (integer levels, float levels with a missing value, text
    # levels), its values where the tree correlates them (the columns scored without a score
    # feature, a score feature of numbers).
    x, label = random_table(300, 4, True)
    if kind == "proxy":
        x, label = x.drop(columns="p"), x["p"]
    cfg = dict(categorical=["c", "d"], continuous=["a", "b", "e"], threshold=threshold,
               score_feature=score_feature, **GROUPS, **CLASSES)
    categories, plain = as_categories(x, ["c", "d"], text)
    if score_feature is not None:
        categories[score_feature] = categories[score_feature].astype("category")
    tree = cls(categories, label, min_samples=20, max_depth=4, **cfg)
    assert "_engine_node" in tree.children[0].__dict__
    assert len(walk(tree)) > 5
    assert typed_facts(tree) == typed_facts(cls(plain, label, min_samples=20, max_depth=4, **cfg))
    compare(tree, ReferenceTree(kind, plain, label, cfg, min_samples=20, max_depth=4))


@pytest.mark.parametrize("form", ["astype", "joined"])
@pytest.mark.parametrize("cls, kind, score_feature, threshold", CASES)
def test_object_columns_of_numbers_grow_the_tree_of_those_numbers(cls, kind, score_feature,
                                                                   threshold, form):
    # An object column whose every value is a number or missing grows on the engine as the
    # column of those numbers (int64 for whole numbers, float64 beside a fraction or a missing
    # value), wherever the tree reads it: split on, scored, as the protected column and as the
    # target. Nodes, scores and split items, their types too, are the numeric table's (a cut at
    # zero named with the sign numpy gives it); a subclass growing node by node correlates the
    # same numbers.
    x, label = random_table(300, 4, True)
    x["z"] = np.random.default_rng(3).choice([-1.0, -0.0, 0.0, 2.0], len(x))
    if kind == "proxy":
        x, label = x.drop(columns="p"), x["p"]
    cfg = dict(categorical=["c", "d"], continuous=["a", "b", "e", "z"], threshold=threshold,
               score_feature=score_feature, **GROUPS, **CLASSES)
    objects = as_objects(x, form)
    target = as_objects(label.to_frame(), form).iloc[:, 0]
    grow = dict(min_samples=20, max_depth=4, **cfg)
    tree = cls(objects, target, **grow)
    assert "_engine_node" in tree.children[0].__dict__
    assert len(walk(tree)) > 5
    assert typed_facts(tree) == typed_facts(cls(x, label, **grow))
    assert tree_facts(PER_CALL[cls](objects, target, **grow)) == tree_facts(tree)
    compare(tree, ReferenceTree(kind, x, label, cfg, min_samples=20, max_depth=4))


@pytest.mark.parametrize("column, cell, number", [
    ("b", True, 1.0),  # a bool beside the numbers of a continuous column
    ("b", np.True_, 1.0),
    ("c", False, 0),  # ... and of a categorical one of integers: the column stays int64
    ("b", decimal.Decimal("0.5"), 0.5),
    ("b", decimal.Decimal("NaN"), np.nan),
    ("b", fractions.Fraction(1, 2), 0.5),
    ("c", np.uint8(2), 2),
    ("c", 2**70, 2.0**70),  # an integer beyond int64 makes the column float64
])
def test_object_columns_of_any_real_numbers_grow_the_tree_of_those_numbers(column, cell,
                                                                             number):
    # Any real number (a bool beside other numbers as 0 or 1) keeps an object column a column
    # of numbers: it grows on the engine as the table holding that number in its place.
    x, label = random_table(300, 4, True)
    objects = x.astype(object)
    objects.loc[7, column] = cell
    numbers = x.astype({column: np.asarray([number]).dtype})
    numbers.loc[7, column] = number
    grow = dict(categorical=["c", "d"], continuous=["a", "b", "e"], threshold=0.45, **GROUPS,
                **CLASSES, min_samples=20, max_depth=4)
    tree = SkewIssueDecisionTree(objects, label, **grow)
    assert "_engine_node" in tree.children[0].__dict__
    assert len(walk(tree)) > 5
    assert typed_facts(tree) == typed_facts(SkewIssueDecisionTree(numbers, label, **grow))


@pytest.mark.parametrize("column, cell", [("c", "2"), ("c", b"2")])
def test_an_object_column_with_a_text_grows_as_before(column, cell):
    # A text among the levels of a categorical column is a level of its own (it is not parsed):
    # the column stays an object column of levels, grown as it always was.
    x, label = random_table(300, 4, True)
    objects = x.astype(object)
    objects.loc[7, column] = cell
    grow = dict(categorical=["c", "d"], continuous=["a", "b", "e"], threshold=0.45, **GROUPS,
                **CLASSES, min_samples=20, max_depth=4)
    tree = SkewIssueDecisionTree(objects, label, **grow)
    assert "_engine_node" in tree.children[0].__dict__
    assert len(walk(tree)) > 5
    assert tree_facts(tree) == tree_facts(PerCallSkew(objects, label, **grow))


@pytest.mark.parametrize("cls, kind, score_feature, threshold", CASES)
def test_per_call_path_matches_the_reference(cls, kind, score_feature, threshold):
    x, label = random_table(200, 7, True)
    if kind == "proxy":
        x, label = x.drop(columns="p"), x["p"]
    target = label
    cfg = dict(categorical=["c", "d"], continuous=["a", "b", "e"], threshold=threshold,
               score_feature=score_feature, **GROUPS, **CLASSES)
    ours = PER_CALL[cls](x, target, min_samples=30, max_depth=3, **cfg)
    assert "_engine_node" not in ours.children[0].__dict__
    compare(ours, ReferenceTree(kind, x, target, cfg, min_samples=30, max_depth=3))


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("cls, kind, score_feature, threshold", CASES)
def test_thread_setting(cls, kind, score_feature, threshold, dtype, monkeypatch):
    # Large enough for the columns to be searched in parallel on four threads (rows times
    # columns above four threads' share of work): any thread count grows the same tree, bit for
    # bit. Each setting grows on a fresh copy, so each sorts the columns itself.
    x, label = random_table(60000, 5, True)
    x = x.astype({col: dtype for col in x.columns if x[col].dtype.kind == "f"})
    if kind == "proxy":
        x, label = x.drop(columns="p"), x["p"]
    cfg = dict(categorical=["c", "d"], continuous=["a", "b", "e"], threshold=threshold,
               score_feature=score_feature, **GROUPS, **CLASSES)
    grown = []
    for threads in ["1", "4"]:
        monkeypatch.setenv("KELO_NUM_THREADS", threads)
        tree = cls(x.copy(), label, min_samples=200, max_depth=4, **cfg)
        assert "_engine_node" in tree.children[0].__dict__
        nodes = walk(tree)
        grown.append([(n.segment_name, n.score, n.mask.tobytes()) for n in nodes])
    assert len(grown[0]) > 10
    assert grown[0] == grown[1]
    monkeypatch.setenv("KELO_NUM_THREADS", "many")
    with pytest.raises(ValueError, match="KELO_NUM_THREADS"):
        cls(x, label, min_samples=200, max_depth=4, **cfg)


def test_overridden_scores_are_honoured():
    x, label = random_table(300, 4, False)

    class CategoricalOnly(SkewIssueDecisionTree):
        def score_split_continuous(self, split_value, split_col_idx):
            return 0.0

    t = CategoricalOnly(x, label, min_samples=20, max_depth=3, categorical=["c"],
                        continuous=["a", "b"], threshold=1.0, **GROUPS, **CLASSES)
    assert {n.split_column for n in walk(t) if n.children} == {3}

    class Constant(ProxyIssueDecisionTree):
        def calculate_score(self):
            return 0.75

    t = Constant(x, x["p"], min_samples=20, continuous=["a"], score_feature="b")
    assert t.children == [] and t.get_segments().keys() == {"all"}


# ---- one tree whatever the path ---------------------------------------------------------------

def tree_facts(tree):
    """Every node's name, score, split column and split items (NaN written as text)."""
    def item(v):
        return "nan" if v != v else v
    return [(n.segment_name, n.score, n.split_column, [item(v) for v in n.split_items])
            for n in walk(tree)] + [list(tree.get_segments())]


def grown_three_ways(cls, x, y, caplog, **kwargs):
    """The tree grown on the engine (INFO), node by node at DEBUG level, and by a subclass that
    only passes through to the base."""
    caplog.set_level(logging.INFO)
    engine = cls(x, y, **kwargs)
    caplog.set_level(logging.DEBUG)
    traced = cls(x, y, **kwargs)
    caplog.set_level(logging.INFO)
    passed = PER_CALL[cls](x, y, **kwargs)
    return engine, traced, passed


def tiny_table(seed):
    """A few rows with ties, a constant column, missing values and discrete values."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(6, 30))
    p = rng.integers(0, 2, n)
    x = pd.DataFrame({
        "p": p,
        "a": rng.integers(0, 4, n).astype(float),
        "b": np.round(rng.normal(size=n) + p, 1),
        "k": np.full(n, 2.0),
        "m": np.where(rng.random(n) < 0.25, np.nan, rng.integers(0, 3, n).astype(float)),
        "c": rng.integers(0, 3, n),
    })
    label = np.where(rng.random(n) < 0.3 + 0.3 * p, 1, 2)
    return x, pd.Series(label)


TINY = [
    (SkewIssueDecisionTree, None, 0.3),
    (ProxyIssueDecisionTree, "b", 0.99),
    (ProxyIssueDecisionTree, None, 0.8),
    (CorrelationIssueDecisionTree, "b", 0.5),
    (CorrelationIssueDecisionTree, None, 1.5),
]


@pytest.mark.parametrize("cls, score_feature, threshold", TINY)
def test_every_path_grows_the_same_tree(cls, score_feature, threshold, caplog):
    for seed in range(12):
        x, label = tiny_table(seed)
        y = x["p"] if cls is ProxyIssueDecisionTree else label
        cfg = dict(continuous=["a", "b", "k", "m"], categorical=["c"], threshold=threshold,
                   score_feature=score_feature, **GROUPS, **CLASSES)
        engine, traced, passed = grown_three_ways(cls, x, y, caplog, min_samples=2,
                                                  max_depth=3, **cfg)
        assert tree_facts(engine) == tree_facts(traced) == tree_facts(passed), seed


def test_a_near_tie_is_decided_by_the_exact_scores(caplog):
    # A perfect correlation on a small side ties with a threshold of 0.99 in the last bits.
    x = pd.DataFrame({"p": [0, 1, 0, 0, 1, 0, 1, 0, 1], "a": [2.0, 2, 2, 4, 4, 2, 0, 1, 4],
                      "b": [4.0, 4, 4, 0, 2, 0, 0, 1, 2]})
    trees = grown_three_ways(ProxyIssueDecisionTree, x, x["p"], caplog, protected="p",
                             score_feature="b", categorical=[], continuous=["a"],
                             min_samples=2, max_depth=2, threshold=0.99)
    facts = [tree_facts(t) for t in trees]
    assert facts[0] == facts[1] == facts[2]
    assert list(trees[0].get_segments()) == ["'a' <= 1.7777777777777777",
                                             "'a' > 1.7777777777777777 and 'a' > 2.0"]
    root = trees[0]
    assert root.score == root.score_segment(2, np.ones(len(x), dtype=bool))


@pytest.mark.parametrize("cls", [ProxyIssueDecisionTree, PerCallProxy])
def test_a_split_scoring_zero_is_still_recorded(cls):
    # The only cut values score 0.0 (a NaN cut, sides of fewer than two rows): the first of them
    # is the node's split, and growth stops there.
    x = pd.DataFrame({"p": [0, 1, 0, 1, 0, 1], "a": [1.0, 2, 3, 4, 5, np.nan],
                      "b": [0.0, 0, 1, 1, 0, 1]})
    t = cls(x, x["p"], protected="p", score_feature="b", continuous=["a"], categorical=[],
            min_samples=2, threshold=0.99)
    assert t.split_column == 1 and len(t.split_items) == 1 and np.isnan(t.split_items[0])
    assert t.children == []
    score, col, items = t.find_best_split()
    assert (score, col) == (0.0, 1) and np.isnan(items[0])


# ---- odd input ---------------------------------------------------------------------------------

ISSUE_TREES = [SkewIssueDecisionTree, ProxyIssueDecisionTree, CorrelationIssueDecisionTree]


@pytest.mark.parametrize("cls", ISSUE_TREES)
@pytest.mark.parametrize("numbers", [dict(depth=2**63), dict(depth=np.uint64(2**63)),
                                     dict(depth=-2**70), dict(max_depth=2**1100),
                                     dict(min_samples=2**1100)])
def test_numbers_out_of_range_raise_overflow_error(cls, numbers):
    x, label = small_table()
    with pytest.raises(OverflowError) as info:
        cls(x, label, continuous=["a"], categorical=["b"], **GROUPS, **CLASSES, **numbers)
    assert "cast" not in str(info.value)


@pytest.mark.parametrize("cls", ISSUE_TREES)
def test_a_table_without_rows_grows_as_node_by_node(cls):
    x, label = small_table()
    x, label = x.iloc[:0], label.iloc[:0]
    # Group and class values that are not 0 (a configured 0 is drawn again, from no rows).
    cfg = dict(continuous=["a"], categorical=["b"], protected="p", privileged=1,
               unprivileged=2, **CLASSES)
    engine, per_call = cls(x, label, **cfg), PER_CALL[cls](x, label, **cfg)
    assert tree_facts(engine) == tree_facts(per_call)
    assert engine.score == 0.0 and engine.children == []


@pytest.mark.parametrize("dtype", ["object", "category"])
@pytest.mark.parametrize("cls, threshold", [(ProxyIssueDecisionTree, 1.1),
                                             (CorrelationIssueDecisionTree, 2.1)])
def test_a_text_column_is_refused_where_the_tree_would_score_it(cls, threshold, dtype):
    # These trees correlate the values of the columns they score with y: a column of text is
    # refused on either path, before growth, saying how to hand over its codes. Split on only
    # (a score feature of numbers given), it grows as it always has.
    x, label = random_table(300, 3, False)
    if cls is ProxyIssueDecisionTree:
        x, label = x.drop(columns="p"), x["p"]
    x["c"] = x["c"].map("level {}".format).astype(dtype)
    cfg = dict(categorical=["c"], continuous=["a", "b", "e"], threshold=threshold, **GROUPS,
               **CLASSES, min_samples=20, max_depth=3)
    for score_feature, subject in [(None, "the column 'c'"),
                                   ("c", "the score feature 'c' (argument 'score_feature')")]:
        for grow in (cls, PER_CALL[cls]):
            with pytest.raises(ValueError) as error:
                grow(x, label, score_feature=score_feature, **cfg)
            message = str(error.value)
            assert message.startswith(f"__init__(): {subject} holds text (dtype {dtype})")
            assert "EncodeLabels" in message and "argument 'encoders'" in message
    split_on = cls(x, label, score_feature="e", **cfg)
    assert "_engine_node" in split_on.children[0].__dict__
    assert "'c' = level" in " ".join(n.segment_name for n in walk(split_on))
    assert tree_facts(split_on) == tree_facts(PER_CALL[cls](x, label, score_feature="e", **cfg))
    # As the message says: the codes grow, and the encoder names their levels.
    coded, encoders = kelo_core.EncodeLabels.encode(x, cont_col=["a", "b", "d", "e"] + (
        ["p"] if "p" in x else []), cat_col=["c"])
    coded_tree = cls(coded, label, encoders=encoders, **cfg)
    assert "'c' = level" in " ".join(n.segment_name for n in walk(coded_tree))


@pytest.mark.parametrize("kind, dtype", [
    ("str", "<U3"), ("bytes", "|S3"), ("object", "object"), ("string", "string"),
    ("category", "category"), ("list", "object")])
@pytest.mark.parametrize("cls", [ProxyIssueDecisionTree, CorrelationIssueDecisionTree])
def test_a_text_target_is_refused_where_the_tree_correlates_it(cls, kind, dtype):
    # These trees correlate y as they correlate the columns they score: a target of text is
    # refused on either path at construction, grown or not, saying to pass codes. The skew
    # tree only compares y with the positive class, so there a text target grows.
    x, label = random_table(200, 3, False)
    text = np.where(label == 1, "yes", "no")
    target = {"str": text, "bytes": text.astype("S"), "object": pd.Series(text, dtype=object),
              "string": pd.Series(text, dtype="string"),
              "category": pd.Series(text, dtype="category"), "list": list(text)}[kind]
    cfg = dict(categorical=["c", "d"], continuous=["a", "b", "e"], **GROUPS, min_samples=20,
               max_depth=3)
    for grow in (cls, PER_CALL[cls]):
        for build in (True, False):
            with pytest.raises(ValueError) as error:
                grow(x, target, score_feature="e", build=build, **cfg)
            message = str(error.value)
            assert message.startswith(
                f"__init__(): the target (argument 'y') holds text (dtype {dtype})")
            assert "pass the codes of its values instead" in message
    if kind != "list":  # a list is compared with the positive class as one value
        yes, no = np.asarray(target)[[np.argmax(label == 1), np.argmax(label == 0)]]
        skew = SkewIssueDecisionTree(x, target, positive_class=yes, negative_class=no,
                                     threshold=0.3, **cfg)
        codes = SkewIssueDecisionTree(x, label, positive_class=1, negative_class=0,
                                      threshold=0.3, **cfg)
        assert len(walk(skew)) > 1 and tree_facts(skew) == tree_facts(codes)


def test_group_values_are_never_drawn_from_missing_values():
    rng = np.random.default_rng(5)
    p = rng.choice([0.0, 1.0, np.nan], 60)
    x = pd.DataFrame({"p": p, "a": rng.normal(size=60), "c": rng.integers(0, 3, 60)})
    label = pd.Series(rng.choice([1.0, 2.0, np.nan], 60))
    cfg = dict(protected="p", continuous=["a"], categorical=["c"], threshold=0.2)
    trees = [SkewIssueDecisionTree(x, label, min_samples=5, **cfg) for _ in range(30)]
    assert len({repr(tree_facts(t)) for t in trees}) == 1
    t = trees[0]
    assert (t.unprivileged, t.privileged, t.negative_class, t.positive_class) == (0, 1, 1, 2)


# ---- engine details --------------------------------------------------------------------------

def test_masks_and_row_copies_are_made_when_first_read():
    x, label = random_table(500, 5, False)
    t = SkewIssueDecisionTree(x, label, min_samples=50, max_depth=2, threshold=1.0,
                              categorical=["c"], continuous=["a", "b"], **GROUPS, **CLASSES)
    child = t.children[0]
    assert not {"mask", "x_mask", "y_mask"} & child.__dict__.keys()
    assert child.x_mask.equals(x.iloc[child.mask]) and child.y_mask.equals(label[child.mask])
    assert {"mask", "x_mask", "y_mask"} <= child.__dict__.keys()
    copy = pickle.loads(pickle.dumps(t))
    assert type(copy) is SkewIssueDecisionTree
    assert [n.segment_name for n in walk(copy)] == [n.segment_name for n in walk(t)]
    assert all(np.array_equal(a.mask, b.mask) for a, b in zip(walk(copy), walk(t)))
    assert copy.children[1].x_mask.equals(t.children[1].x_mask)


def test_a_table_changed_in_place_is_sorted_again():
    x, label = random_table(400, 6, False)
    cfg = dict(continuous=["b"], categorical=[], threshold=1.0, **GROUPS, **CLASSES)
    SkewIssueDecisionTree(x, label, min_samples=30, max_depth=3, **cfg)
    x["b"].to_numpy()[:] = x["b"].to_numpy()[::-1].copy()  # same object, new values
    again = SkewIssueDecisionTree(x, label, min_samples=30, max_depth=3, **cfg)
    fresh = SkewIssueDecisionTree(x.copy(), label, min_samples=30, max_depth=3, **cfg)
    assert [n.segment_name for n in walk(again)] == [n.segment_name for n in walk(fresh)]


# ---- growth that must end ------------------------------------------------------------------

def simpson_table():
    # Within each x value the groups have equal positive rates, overall they differ: the cut
    # at the top value keeps every row on one side and beats both real sides.
    x = pd.DataFrame({"v": [0.0] * 50 + [1.0] * 50,
                      "p": [0] * 40 + [1] * 10 + [0] * 10 + [1] * 40})
    y = pd.Series([1] * 50 + [0] * 50)
    return x, y


@pytest.mark.parametrize("cls", [SkewIssueDecisionTree, PerCallSkew])
def test_a_one_sided_split_ends_growth(cls):
    x, y = simpson_table()
    t = cls(x, y, min_samples=2, threshold=0.9, continuous=["v"], categorical=[], **GROUPS,
            **CLASSES)
    assert t.split_column == 0 and t.split_items == [1.0] and t.children == []


def chain_table(n):
    # Every row unprivileged, positive in the upper half: every node splits off its lowest
    # percent, so the tree is a chain hundreds of levels deep.
    x = pd.DataFrame({"v": np.arange(n, dtype=float), "p": np.zeros(n, dtype=int)})
    y = pd.Series((np.arange(n) >= n // 2).astype(int))
    cfg = dict(continuous=["v"], categorical=[], threshold=5, **GROUPS, **CLASSES)
    return x, y, cfg


def test_deep_trees_grow_without_recursion(capsys):
    x, y, cfg = chain_table(20000)
    t = SkewIssueDecisionTree(x, y, min_samples=1, **cfg)
    assert max(n.depth for n in walk(t)) > 500
    assert t.get_segments() == {}
    t.tree_traversal()
    assert capsys.readouterr().out.count("\n") == len(walk(t))


# A tree grown node by node that peels one row off per level (cheap levels, deep recursion).
class Chain(SkewIssueDecisionTree):
    def calculate_score(self):
        return 0.0

    def find_best_split(self):
        return 1.0, 0, [self.x.iloc[:, 0].to_numpy()[self.mask].min()]


def grow_chain(n=20000):
    x = pd.DataFrame({"v": np.arange(n, dtype=float), "p": np.zeros(n, dtype=int)})
    y = pd.Series(np.ones(n, dtype=int))
    return Chain(x, y, min_samples=1, threshold=5, continuous=["v"], categorical=[],
                 protected="p", privileged=1, unprivileged=0, positive_class=1,
                 negative_class=2)


def test_deep_per_call_growth_raises_recursion_error():
    with pytest.raises(RecursionError):
        grow_chain()


def test_the_stack_guard_holds_whatever_the_recursion_limit():
    # In a thread with a 1 MiB stack and no useful recursion limit, growth must raise
    # RecursionError, not crash the process.
    script = textwrap.dedent("""
        import sys, threading
        from test_decisiontree import grow_chain
        result = []
        def run():
            try:
                grow_chain()
                result.append("grown")
            except RecursionError:
                result.append("RecursionError")
        sys.setrecursionlimit(10 ** 7)
        threading.stack_size(1 << 20)
        t = threading.Thread(target=run)
        t.start()
        t.join()
        print(result[0])
    """)
    path = os.pathsep.join([os.path.dirname(kelo_core.__file__), os.path.dirname(__file__)])
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=path), timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "RecursionError"
