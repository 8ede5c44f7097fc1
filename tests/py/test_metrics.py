"""kelo_core.metrics: the metric functions, the group comparisons and the prediction changes."""
import inspect
import math
import pickle
import zlib

import numpy as np
import pandas as pd
import pytest
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

import kelo_core
from kelo_core import metrics as km
from kelo_core.metrics import (accuracy, demographic_parity, equal_odds_tnr, equal_odds_tpr,
                               equal_opportunity, individual_fairness, individual_fairness_cf,
                               metric_diff, metric_protected, predictions_changed,
                               true_neg_rate, true_pos_rate)

CONFUSION = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_odds_tpr,
             equal_odds_tnr, equal_opportunity]
ALL = CONFUSION + [metric_diff, metric_protected, predictions_changed, individual_fairness,
                   individual_fairness_cf]
NAN = float("nan")


def same(a, b):
    return (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b)) \
        or a == b


# ---- a plain numpy reading of the metric definitions, to compare against ------------------

def ref_rate(pred, label, outcome):
    actual = np.sum(label == outcome)
    return np.sum((pred == label) & (label == outcome)) / actual if actual else NAN


def ref_metric(name, pred, label, pos, neg):
    pred, label = np.asarray(pred), np.asarray(label)
    if name == "accuracy":
        return round(np.mean(pred == label), 2) if len(pred) else NAN
    if name in ("true_pos_rate", "equal_odds_tpr", "equal_opportunity"):
        return ref_rate(pred, label, pos)
    if name in ("true_neg_rate", "equal_odds_tnr"):
        return ref_rate(pred, label, neg)
    return np.sum(pred == pos) / len(pred) if len(pred) else NAN


# ---- the confusion-matrix metrics ---------------------------------------------------------

@pytest.mark.parametrize("fn,kwargs,expected", [
    (accuracy, dict(pred=[1, 0, 1], label=[1, 1, 1]), 0.67),
    (accuracy, dict(pred=np.array([1, 0, 1]), label=np.array([1, 1, 1])), 0.67),
    (accuracy, dict(pred=[1] * 39 + [0], label=[0] * 39 + [0]), 0.02),  # 1/40, numpy rounding
    (accuracy, dict(pred=[], label=[]), NAN),
    (accuracy, dict(pred=np.array([], dtype=object), label=np.array([], dtype=str)), NAN),
    (true_pos_rate, dict(pred=np.array([], dtype=str), label=np.array([], dtype=str),
                         positive_outcome_label=">50K"), NAN),
    (true_pos_rate, dict(pred=np.array([1, 0, 1, 0]), label=np.array([1, 1, 1, 0]),
                         positive_outcome_label=1), 0.6666666666666666),
    (true_neg_rate, dict(pred=np.array([1, 0, 1, 0]), label=np.array([1, 1, 1, 0]),
                         negative_outcome_label=0), 1.0),
    (true_pos_rate, dict(pred=np.array([1, 0]), label=np.array([0, 0]),
                         positive_outcome_label=1), NAN),
    (equal_odds_tpr, dict(pred=np.array([1, 0]), label=np.array([0, 0]),
                          positive_outcome_label=1), NAN),
    (equal_opportunity, dict(pred=np.array([1, 0]), label=np.array([0, 0]),
                             positive_outcome_label=1), NAN),
    (equal_odds_tnr, dict(pred=np.array([1, 0, 0]), label=np.array([0, 0, 1]),
                          negative_outcome_label=0), 0.5),
    (demographic_parity, dict(pred=np.array([]), positive_outcome_label=1), NAN),
    (demographic_parity, dict(pred=np.array([1, 1, 0, 0]), label=np.array([7, 7, 7, 7]),
                              positive_outcome_label=1), 0.5),
])
def test_confusion_metric_values(fn, kwargs, expected):
    result = fn(**kwargs)
    assert list(result) == [fn.__name__]
    assert same(result[fn.__name__], expected)
    # the whole keyword set of the protocol, and keywords of no meaning, change nothing
    full = dict(dict(pred=None, label=None, protected=np.zeros(len(kwargs["pred"])), data="d",
                     positive_outcome_label=None, negative_outcome_label=None, privileged=0,
                     unprivileged=1, anything="x"), **kwargs)
    assert same(fn(**full)[fn.__name__], expected)


def rows(kind, values, shift=0):
    """The same per-row values in several representations."""
    arr = np.asarray(values)
    if kind == "int64":
        return arr.astype(np.int64)
    if kind == "float64":
        return arr.astype(np.float64)
    if kind == "int8":
        return arr.astype(np.int8)
    if kind == "float32":
        return arr.astype(np.float32)
    if kind == "text":
        return np.array(["yes" if v == 1 else "no" if v == 0 else "maybe" for v in arr],
                        dtype=object)
    if kind == "series":  # read by position, whatever the index says
        return pd.Series(arr, index=np.roll(np.arange(len(arr))[::-1] * 3, shift))
    raise AssertionError(kind)


def outcome(kind, v):
    return {1: "yes", 0: "no"}[v] if kind == "text" else v


@pytest.mark.parametrize("pred_kind,label_kind,group_kind", [
    ("int64", "int64", "int64"), ("int64", "float64", "float64"), ("float64", "float64", "int8"),
    ("int8", "int64", "text"), ("float32", "float32", "int64"), ("text", "text", "text"),
    ("series", "series", "series"), ("int64", "series", "text"),
])
def test_native_counts_agree_with_numpy(pred_kind, label_kind, group_kind):
    rng = np.random.default_rng(zlib.crc32(f"{pred_kind}{label_kind}{group_kind}".encode()))
    n = 997
    label = rng.integers(0, 3, n)  # 2 is neither outcome
    pred = np.where(rng.random(n) < 0.7, label, rng.integers(0, 3, n))
    group = rng.integers(0, 3, n)  # 2 is in neither group
    if pred_kind == label_kind:
        pos, neg = outcome(pred_kind, 1), outcome(pred_kind, 0)
    else:
        pos, neg = 1, 0
    priv, unpriv = outcome(group_kind, 1), outcome(group_kind, 0)
    kw = dict(pred=rows(pred_kind, pred), label=rows(label_kind, label, shift=5),
              protected=rows(group_kind, group, shift=11), data=None, privileged=priv,
              unprivileged=unpriv, positive_outcome_label=pos, negative_outcome_label=neg)
    p, l = np.asarray(kw["pred"]), np.asarray(kw["label"])
    g = np.asarray(kw["protected"])
    for fn in CONFUSION:
        name = fn.__name__
        assert same(fn(**kw)[name], ref_metric(name, p, l, pos, neg)), name
        priv_ref = ref_metric(name, p[g == priv], l[g == priv], pos, neg)
        unpriv_ref = ref_metric(name, p[g == unpriv], l[g == unpriv], pos, neg)
        tup = metric_protected(metric=fn, **kw)[name]
        assert tup[0::2] == ("privileged", "unprivileged")
        assert same(tup[1], priv_ref) and same(tup[3], unpriv_ref), name
        diff = metric_diff(metric=fn, **kw)[name]
        assert same(diff, NAN if unpriv_ref == 0 else priv_ref - unpriv_ref), name
    # the metric step's evaluation of a whole list gives the same results
    computed, grouped, diffs = km._metric_families(CONFUSION, **kw)
    assert [list(r) for r in computed] == [["accuracy"], ["true_pos_rate"], ["true_neg_rate"],
                                           ["demographic_parity"]]
    assert len(grouped) == 7 and [list(r) for r in diffs] == [
        ["demographic_parity"], ["equal_odds_tpr"], ["equal_odds_tnr"], ["equal_opportunity"]]
    for r in computed:
        (name, v), = r.items()
        assert same(v, getattr(km, name)(**kw)[name])
    for r in grouped:
        (name, v), = r.items()
        expected = metric_protected(getattr(km, name), **kw)[name]
        assert all(same(a, b) for a, b in zip(v, expected))


def test_rows_must_line_up():
    with pytest.raises(ValueError, match="pred and label: lengths differ"):
        accuracy(pred=[1, 0], label=[1, 0, 1])
    with pytest.raises(ValueError, match="pred and protected"):
        metric_protected(accuracy, pred=[1, 0], label=[1, 0], protected=[1], privileged=1,
                         unprivileged=0)
    with pytest.raises(ValueError, match="one-dimensional"):
        true_pos_rate(pred=np.ones((2, 2)), label=np.ones((2, 2)), positive_outcome_label=1)
    with pytest.raises(TypeError, match="pred must be a sequence"):
        demographic_parity(positive_outcome_label=1)
    with pytest.raises(TypeError):
        accuracy([1], [1], [1])  # no positional argument beyond the declared ones


# ---- group comparisons --------------------------------------------------------------------

GROUPS = dict(protected=np.array(["a", "a", "a", "b", "b", "c"]), privileged="a",
              unprivileged="b", positive_outcome_label=1, negative_outcome_label=0)


@pytest.mark.parametrize("pred,label,diff,tup", [
    ([1, 1, 0, 1, 0, 1], [1, 1, 1, 1, 1, 1], 0.16666666666666663,
     ("privileged", 2 / 3, "unprivileged", 0.5)),
    ([1, 0, 0, 0, 0, 1], [1, 1, 0, 1, 1, 1], NAN, ("privileged", 0.5, "unprivileged", 0.0)),
    ([0, 0, 0, 1, 0, 0], [1, 1, 1, 1, 1, 1], -0.5, ("privileged", 0.0, "unprivileged", 0.5)),
    ([1, 1, 1, 1, 1, 1], [1, 1, 1, 0, 0, 1], NAN, ("privileged", 1.0, "unprivileged", NAN)),
])
def test_metric_diff_and_protected(pred, label, diff, tup):
    kw = dict(GROUPS, pred=np.array(pred), label=np.array(label))
    assert list(metric_diff(metric=true_pos_rate, **kw)) == ["true_pos_rate"]
    assert same(metric_diff(metric=true_pos_rate, **kw)["true_pos_rate"], diff)
    got = metric_protected(true_pos_rate, **kw)["true_pos_rate"]
    assert got[0::2] == tup[0::2] and all(same(a, b) for a, b in zip(got[1::2], tup[1::2]))


def test_caller_metric_gets_each_groups_rows_and_nothing_else():
    calls = []

    def share(pred=None, label=None, **kw):
        calls.append((list(pred), list(label), sorted(kw)))
        return {"share": 0.25 * len(pred)}

    kw = dict(GROUPS, pred=pd.Series([1, 2, 3, 4, 5, 6], index=[9, 8, 7, 6, 5, 4]),
              label=[0, 0, 0, 1, 1, 1])
    assert metric_protected(share, **kw) == {"share": ("privileged", 0.75, "unprivileged", 0.5)}
    assert calls == [([1, 2, 3], [0, 0, 0], ["negative_outcome_label", "positive_outcome_label"]),
                     ([4, 5], [1, 1], ["negative_outcome_label", "positive_outcome_label"])]
    assert metric_diff(share, **kw) == {"share": 0.25}

    seen = []

    def with_data(pred=None, label=None, data=None, **kw):
        seen.append(data)
        return {"with_data": 1.0}

    frame = pd.DataFrame({"x": range(6)}, index=list("uvwxyz"))
    metric_diff(with_data, data=frame, **kw)
    assert [list(d["x"]) for d in seen] == [[0, 1, 2], [3, 4]]
    seen.clear()
    metric_protected(with_data, data=frame.iloc[:0], pred=[], label=[], protected=[],
                     privileged="a", unprivileged="b")
    assert len(seen) == 2 and all(len(d) == 0 for d in seen)  # an empty table is still data

    def wrong_key(**kw):
        return {"other": 1}

    with pytest.raises(KeyError):
        metric_protected(wrong_key, **kw)


class Loose:
    """Equal to everything, through a truthy non-bool result."""

    def __eq__(self, other):
        return [1]


class SelfReplacing:
    """A group value whose comparison replaces it in its own column, where only it was held."""
    column = None

    def __init__(self, at):
        self.at = at

    def __eq__(self, other):
        SelfReplacing.column[self.at] = "b"
        return False


NAN_OBJ = float("nan")
GROUP_COLUMNS = [
    # text and object columns of every kind of element against texts, None and numbers
    (np.array(["a", "b", None, NAN_OBJ, 1, 1.0, True, np.str_("a"), b"a", "ab", Loose(), "a"],
              dtype=object), "a", None),
    (np.array([1, 1.0, True, "1", None, 2, np.int64(1), Loose()], dtype=object), 1, 2.0),
    (np.array([NAN_OBJ, 1.5, NAN_OBJ, "x"], dtype=object), NAN_OBJ, 1.5),
    (np.array([0, False, "", None], dtype=object), False, ""),
    (np.array(["ab", "a", "", "abc", "ab"]), "ab", ""),
    (np.array(["ab", "a", "", "ab"]), "a", "abc"),  # a value longer than the column's width
    (np.array(["a", "a", "b"]), "a\x00", "b"),  # numpy drops trailing NUL characters
    (np.array(["x", "y", "x", "z"]).astype(">U1"), "x", "z"),  # other byte order
    (np.array(["x", "y", "x", "z", "y", "x"])[::2], "x", "y"),  # strided
    (np.array(["x", "y"], dtype=object)[::-1], "x", 3),
    (np.array(["1", "2"]), 1, "2"),  # a number never equals a text
]


def test_a_group_value_that_replaces_itself_when_compared_is_compared_as_it_was():
    def rows(pred=None, **_):
        return {"rows": tuple(pred)}

    group = np.array(["a", "b", None, "a", None], dtype=object)
    group[2], group[4] = SelfReplacing(2), SelfReplacing(4)
    SelfReplacing.column = group  # the rows read in place
    got = metric_protected(rows, pred=np.arange(5), label=np.arange(5), protected=group,
                           privileged="a", unprivileged="b")["rows"]
    assert (got[1], got[3]) == ((0, 3), (1,))  # compared before they became "b"
    assert list(group) == ["a", "b", "b", "a", "b"]


@pytest.mark.filterwarnings("ignore:elementwise comparison failed:FutureWarning")
@pytest.mark.parametrize("group,priv,unpriv", GROUP_COLUMNS)
def test_group_rows_are_numpys_comparison(group, priv, unpriv):
    def rows(pred=None, **_):
        return {"rows": tuple(pred)}

    n = len(group)
    got = metric_protected(rows, pred=np.arange(n), label=np.arange(n), protected=group,
                           privileged=priv, unprivileged=unpriv)["rows"]
    expected = [tuple(np.flatnonzero(np.asarray(group == v, dtype=bool))) for v in (priv, unpriv)]
    assert (got[1], got[3]) == tuple(expected)
    # the counting path reads the same rows
    counted = metric_protected(demographic_parity, pred=np.ones(n, int), label=np.ones(n, int),
                               protected=group, privileged=priv, unprivileged=unpriv,
                               positive_outcome_label=1)["demographic_parity"]
    assert [same(c, 1.0 if e else NAN) for c, e in zip(counted[1::2], expected)] == [True, True]


def test_a_text_column_changed_between_calls_is_compared_again():
    def rows(pred=None, **_):
        return {"rows": np.asarray(pred)}

    n = 5000
    group = np.array(["a", "b", "c"] * (n // 3) + ["a"] * (n % 3), dtype=object)
    frame = pd.DataFrame({"g": group})

    def check(protected, priv="a", unpriv="b"):
        got = metric_protected(rows, pred=np.arange(n), label=np.arange(n), protected=protected,
                               privileged=priv, unprivileged=unpriv)["rows"]
        values = np.asarray(protected)
        assert np.array_equal(got[1], np.flatnonzero(values == priv))
        assert np.array_equal(got[3], np.flatnonzero(values == unpriv))

    check(group)
    check(group)
    group[:3] = ["b", "c", "a"]  # new objects in place
    check(group)
    check(group, "c", "a")  # other values
    check(group, "".join(["c"]), "a")  # an equal value that is another object
    check(group[::-1])
    check(frame.g)
    frame.loc[10, "g"] = "b"
    check(frame.g)
    group[5] = None  # not all texts: compared, not kept
    check(group)
    check(group)


def _long_object_shares(queue):
    queue.put(_object_group_shares())


def _object_group_shares():
    group = np.array(["a", "b", "c"] * 30_000, dtype=object)
    pred = np.arange(len(group)) % 2
    return metric_protected(demographic_parity, pred=pred, label=pred, protected=group,
                            privileged="a", unprivileged="b", positive_outcome_label=1)


def test_a_forked_process_reads_long_object_columns_too():
    """The threads that read long object columns are not copied into a forked child."""
    import multiprocessing

    expected = _object_group_shares()  # the threads exist in this process now
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_long_object_shares, args=(queue,))
    child.start()
    try:
        assert queue.get(timeout=60) == expected
    finally:
        child.join(timeout=10)
        if child.is_alive():
            child.kill()
    assert child.exitcode == 0


def test_counterfactual_is_not_evaluated_per_group():
    def individual_fairness_cf(**kw):  # a caller's metric of that name is not called either
        raise AssertionError("called")

    for metric in (km.individual_fairness_cf, individual_fairness_cf):
        assert same(metric_diff(metric)["individual_fairness_cf"], NAN)
        tup = metric_protected(metric)["individual_fairness_cf"]
        assert tup[0::2] == ("privileged", "unprivileged") and all(map(math.isnan, tup[1::2]))


def test_comparison_argument_errors():
    with pytest.raises(AttributeError):
        metric_diff()
    with pytest.raises(TypeError):
        metric_protected()
    # extra positional and keyword arguments are accepted and ignored
    kw = dict(GROUPS, pred=np.array([1] * 6), label=np.array([1] * 6))
    assert metric_diff(accuracy, kw["pred"], kw["label"], kw["protected"], None, "a", "b", 1, 0,
                       "extra", more=1) == {"accuracy": 0.0}


def test_delegating_metrics_look_the_rate_up_when_called(monkeypatch):
    def fake(pred=None, label=None, positive_outcome_label=None, **kw):
        return {"true_pos_rate": 0.125}

    monkeypatch.setattr(km, "true_pos_rate", fake)
    assert equal_opportunity(pred=[1], label=[1], positive_outcome_label=1) == {
        "equal_opportunity": 0.125}
    kw = dict(GROUPS, pred=np.array([1] * 6), label=np.array([1] * 6))
    assert metric_protected(equal_odds_tpr, **kw)["equal_odds_tpr"] == (
        "privileged", 0.125, "unprivileged", 0.125)


# ---- prediction changes -------------------------------------------------------------------

@pytest.mark.parametrize("predi,predf,expected", [
    ([1, 1, 1, 0], [0, 0, 1, 1], (2, 1, 3, -1, 1)),
    ([], [], (0, 0, 0, 0, 0)),
    ([2, 0], [1, 0], (0, 0, 0, 1, 0)),
    (["y", "n", "y"], ["n", "n", "n"], None),
])
def test_predictions_changed(predi, predf, expected):
    pos, neg = (("y", "n") if expected is None else (1, 0))
    result = predictions_changed(np.array(predi), np.array(predf), pos, neg)
    assert list(result) == ["pos_outcome_changed", "neg_outcome_changed", "all_outcome_changed",
                            "count_all_pos_changed", "count_all_neg_changed"]
    assert all(type(v) is int for v in result.values())
    assert tuple(result.values()) == (expected or (2, 0, 2, -2, 2))


@pytest.mark.parametrize("call,message", [
    (lambda: accuracy([1], [1], 1), r"^accuracy\(\) takes from 0 to 2 positional arguments but 3 were given$"),
    (lambda: accuracy([1], pred=[1]), r"^accuracy\(\) got multiple values for argument 'pred'$"),
    (lambda: predictions_changed([1]), r"^predictions_changed\(\) missing 3 required positional "
                                       r"arguments: 'predf', 'positive_outcome_label', and "
                                       r"'negative_outcome_label'$"),
    (lambda: predictions_changed([1], [1], 1, 0, x=1),
     r"^predictions_changed\(\) got an unexpected keyword argument 'x'$"),
    (lambda: metric_protected(), r"^metric_protected\(\) missing 1 required positional argument: 'metric'$"),
])
def test_argument_errors_are_pythons_own(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_calls_bind_however_the_arguments_arrive():
    pred, label = np.array([1, 0, 1, 1]), np.array([1, 1, 1, 0])
    expected = {"true_pos_rate": 2 / 3}
    # keywords made at run time are other objects than the parameter names
    made = {"".join(["pr", "ed"]): pred, "".join(["lab", "el"]): label,
            "positive_outcome_" + "label": 1}
    assert true_pos_rate(**made) == expected
    assert true_pos_rate(pred, label, 1) == expected
    assert type(true_pos_rate).__call__(true_pos_rate, pred, label=label,
                                        positive_outcome_label=1) == expected
    assert true_pos_rate(pred, label, positive_outcome_label=1, unused=object()) == expected
    with pytest.raises(TypeError, match=r"^true_pos_rate\(\) got multiple values for argument "
                                        r"'label'$"):
        true_pos_rate(pred, label, **{"".join(["lab", "el"]): label})
    with pytest.raises(TypeError):
        type(true_pos_rate).__call__()


@pytest.mark.parametrize("kind", ["text", "object"])
def test_long_text_group_columns(kind):
    """Columns long enough to be compared without the interpreter lock."""
    n = 70_001
    rng = np.random.default_rng(3)
    names = np.array(["Male", "Female", "Other", "Femal", "Female2"])
    group = names[rng.integers(0, 5, n)]
    if kind == "object":
        group = group.astype(object)
        group[::997] = None  # rows of other kinds among the texts
        group[5::1009] = 1.5
        group[7::1013] = np.str_("Male")  # a text subclass: compared as numpy compares it
    label = rng.integers(0, 2, n)
    pred = np.where(rng.random(n) < 0.8, label, 1 - label)
    kw = dict(pred=pred, label=label, protected=group, privileged="Female",
              unprivileged="Male", positive_outcome_label=1, negative_outcome_label=0)
    for fn in (accuracy, true_pos_rate, demographic_parity):
        name = fn.__name__
        refs = [ref_metric(name, pred[group == v], label[group == v], 1, 0)
                for v in ("Female", "Male")]
        assert metric_protected(fn, **kw)[name] == ("privileged", refs[0], "unprivileged",
                                                     refs[1])


def test_predictions_changed_arguments():
    with pytest.raises(TypeError):
        predictions_changed([1], [1], 1)
    with pytest.raises(TypeError):
        predictions_changed(predi=[1], predf=[1], positive_outcome_label=1,
                            negative_outcome_label=0, extra=1)
    with pytest.raises(ValueError, match="predi and predf"):
        predictions_changed([1, 0], [1], 1, 0)


# ---- individual fairness ------------------------------------------------------------------

def ref_search(data):
    scaled = StandardScaler().fit(data).transform(data)
    return NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled).kneighbors(scaled)


def ref_neighbours(data):
    return ref_search(data)[1]


def ref_consistency(idx, pred):
    gaps = np.array([abs(pred[i] - np.mean(pred[idx[i][:5]])) for i in range(len(pred))])
    return round(1 - np.mean(gaps), 2)


def ref_counterfactual(idx, pred, protected):
    examined = (pred == 0) & (protected == 0)
    hits = [(protected[idx[i]] == 1).astype(bool) & (pred[idx[i]] == 1)
            for i in np.flatnonzero(examined)]
    return round(np.mean([h.sum() > 0 for h in hits]), 2)


def cf_args(pred, protected):
    return dict(pred=pred, protected=protected, privileged=1, unprivileged=0,
                positive_outcome_label=1, negative_outcome_label=0)


def test_individual_fairness_matches_its_definition():
    rng = np.random.default_rng(5)
    data = pd.DataFrame(rng.normal(size=(300, 4)), columns=list("abcd"))
    pred = (data.a + rng.normal(scale=0.8, size=300) > 0).astype(int).to_numpy()
    idx = ref_neighbours(data)
    expected = ref_consistency(idx, pred)
    assert individual_fairness(data=data, pred=pred, label=pred) == {
        "individual_fairness": expected}
    assert individual_fairness(data, pred, "ignored") == {"individual_fairness": expected}
    assert individual_fairness(data=data, pred=np.ones(300)) == {"individual_fairness": 1.0}

    protected = rng.integers(0, 2, 300)
    assert individual_fairness_cf(data=data, **cf_args(pred, protected)) == {
        "individual_fairness_cf": ref_counterfactual(idx, pred, protected)}


def tied_table(rng):
    """Whole-number features from a few values (duplicate rows, many equally near rows) beside
    continuous rows."""
    tied = rng.integers(0, 3, size=(120, 3)).astype(float)
    apart = rng.normal(size=(180, 3)) * 4
    return pd.DataFrame(np.vstack([tied, apart]), columns=["age", "hours", "grade"])


def near_duplicates(rng):
    """Each row beside a copy moved by far less than the table's rounding scale."""
    base = rng.normal(size=(60, 3))
    return np.vstack([base, base + rng.normal(scale=1e-14, size=base.shape)])


# name -> (table, whether the ball tree answers no row / some rows / every row)
NEIGHBOUR_TABLES = {
    "continuous": (lambda rng: rng.normal(size=(400, 5)), "none"),
    "continuous float32": (lambda rng: rng.normal(size=(200, 3)).astype(np.float32), "none"),
    "ties and duplicates": (tied_table, "some"),
    "near duplicates": (near_duplicates, "all"),
    "ten rows": (lambda rng: rng.normal(size=(10, 2)), "none"),
    "ten tied rows": (lambda rng: np.repeat([[0, 1], [1, 0]], 5, axis=0), "all"),
}


@pytest.mark.parametrize("name", NEIGHBOUR_TABLES)
def test_neighbours_are_the_ball_trees_ties_included(name):
    make, tree_share = NEIGHBOUR_TABLES[name]
    rng = np.random.default_rng(len(name))
    data = make(rng)
    n = len(data)
    distances, want = ref_search(data)
    if name == "ties and duplicates":  # equally near rows across the fifth and tenth place
        scaled = StandardScaler().fit(data).transform(data)
        eleven = NearestNeighbors(n_neighbors=11).fit(scaled).kneighbors(scaled)[0]
        assert (eleven[:, 4] == eleven[:, 5]).any() and (eleven[:, 9] == eleven[:, 10]).any()
    positions, tree_rows = km._nearest_neighbours(data)
    assert positions.dtype == np.int64 and np.array_equal(positions, want)
    assert {"none": 0, "all": n}.get(tree_share, len(tree_rows)) == len(tree_rows)
    if tree_share == "some":
        assert 0 < len(tree_rows) < n

    pred = rng.integers(0, 2, n)
    protected = rng.integers(0, 2, n)
    assert individual_fairness(data=data, pred=pred) == {
        "individual_fairness": ref_consistency(want, pred)}
    assert same(individual_fairness_cf(data=data, **cf_args(pred, protected))[
        "individual_fairness_cf"], ref_counterfactual(want, pred, protected))


@pytest.mark.parametrize("pred,protected,expected", [
    ([0, 1, 1, 1, 1, 1, 1, 1, 1, 1], ["u"] + ["p"] * 9, 1.0),  # all ten rows are neighbours
    ([0, 0, 0, 0, 0, 0, 0, 0, 0, 0], ["u"] * 5 + ["p"] * 5, 0.0),  # no privileged positive
    ([0, 0, 0, 1, 1, 1, 1, 1, 1, 1], ["u"] * 10, 0.0),
    ([1, 1, 1, 1, 1, 1, 1, 1, 1, 1], ["u"] * 5 + ["p"] * 5, NAN),  # no row to examine
])
def test_counterfactual_small_cases(pred, protected, expected):
    data = np.arange(20.0).reshape(10, 2)
    result = individual_fairness_cf(pred=np.array(pred), data=data, protected=np.array(protected),
                                    privileged="p", unprivileged="u", positive_outcome_label=1,
                                    negative_outcome_label=0)
    assert same(result["individual_fairness_cf"], expected)


def test_individual_fairness_input_errors():
    data = np.arange(30.0).reshape(15, 2)
    with pytest.raises(ValueError, match="pred and data"):
        individual_fairness(data=data, pred=np.zeros(14))


# Tables the search refuses: scikit-learn's own error reaches the caller of both metrics.
@pytest.mark.parametrize("data", [
    np.arange(18.0).reshape(9, 2),                                   # fewer than ten rows
    np.empty((0, 2)),                                                # no rows
    pd.DataFrame({"a": np.arange(12.0), "b": ["x", "y"] * 6}),       # a text column
    np.where(np.eye(12, 3) == 1, np.nan, 1.0) + np.arange(12.0)[:, None],  # missing values
], ids=["nine rows", "empty", "text column", "NaN"])
def test_search_errors_are_scikit_learns(data):
    with pytest.raises(Exception) as want:
        ref_neighbours(data)
    n = len(data)
    for call in (lambda: individual_fairness(data=data, pred=np.zeros(n)),
                 lambda: individual_fairness_cf(data=data, **cf_args(np.zeros(n), np.zeros(n)))):
        with pytest.raises(want.type) as got:
            call()
        assert str(got.value) == str(want.value)


# ---- the module as a whole ----------------------------------------------------------------

def test_functions_pickle_by_name_and_describe_themselves():
    for fn in ALL:
        assert pickle.loads(pickle.dumps(fn)) is fn
        assert fn.__module__ == "kelo_core.metrics" and getattr(kelo_core, fn.__name__) is fn
        assert repr(fn) == f"<function kelo_core.metrics.{fn.__name__}>"
    assert pickle.loads(pickle.dumps([true_pos_rate]))[0] is true_pos_rate
    sig = inspect.signature(metric_diff)
    assert list(sig.parameters)[:2] == ["metric", "pred"] and sig.return_annotation is dict
    assert inspect.signature(metric_protected).parameters["metric"].default is \
        inspect.Parameter.empty
    assert "kwargs" not in inspect.signature(predictions_changed).parameters
    assert true_pos_rate.__annotations__ == {"return": dict}
    assert accuracy.__doc__ == "Accuracy = nr of correct predictions/ nr of predictions"
    assert equal_odds_tnr.__doc__.splitlines() == [
        "Equal odds metric asks that both the true_pos_rate and true_neg_rate", "are equal",
        "This function computes the true_neg_rate"]


def test_metric_labels():
    assert km.METRIC_LABELS == {
        "accuracy": "Accuracy", "true_pos_rate": "True Positive Rate",
        "true_neg_rate": "True Negative Rate", "demographic_parity": "Demographic Parity",
        "equal_odds_tpr": "Equal Odds TPR", "equal_odds_tnr": "Equal Odds TNR",
        "equal_opportunity": "Equal Opportunity"}
    assert not hasattr(kelo_core, "METRIC_LABELS")
    assert all(f.__name__ in kelo_core.__all__ for f in ALL)
