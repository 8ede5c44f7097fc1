"""resample_group and make_repaired_dataset: the draws and rows against a step-by-step numpy
version of the same rebalancing, and the repaired dataset's history."""
import pickle
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import kelo_core
from kelo_core import Dataset
from kelo_core.pipelines import steps as steps_module
from kelo_core.pipelines.steps import make_repaired_dataset, resample_group
from resample_reference import numpy_resample as reference


def table(n, seed=0, d=3, groups=(0, 1), labels=(0, 1), p_priv=0.5, p_pos=0.5):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    p = np.where(rng.random(n) < p_priv, groups[0], groups[1])
    y = np.where(rng.random(n) < p_pos, labels[1], labels[0])
    return x, y, p


def assert_same(got, want):
    assert len(got) == 4 and len(got[3]) == 4
    for g, w in zip(got[:3], want[:3]):
        assert g.dtype == w.dtype and g.shape == w.shape
        np.testing.assert_array_equal(g, w)
    for g, w in zip(got[3], want[3]):
        assert g.dtype == np.int64
        np.testing.assert_array_equal(g, w)


def cells_of(sizes):
    """Rows in the four cells (unpriv pos, priv pos, unpriv neg, priv neg) of the given sizes;
    privileged is 1, positive is 1."""
    y = np.concatenate([np.full(k, lab) for k, lab in zip(sizes, (1, 1, 0, 0))]).astype(int)
    p = np.concatenate([np.full(k, g) for k, g in zip(sizes, (0, 1, 0, 1))]).astype(int)
    x = np.arange(len(y) * 2, dtype=float).reshape(-1, 2)
    return x, y, p


@pytest.mark.parametrize("sizes,ratio,seed", [
    ((3, 8, 5, 5), 1, 4),
    ((3, 8, 5, 5), 0.5, 4),
    ((3, 8, 5, 5), 0, 4),
    ((3, 8, 5, 5), 1.7, 4),      # above the larger group
    ((3, 8, 5, 5), -1, 4),       # target below 0: nothing drawn
    ((0, 8, 4, 6), 1, 4),        # no unprivileged positives: negatives from a fresh generator
    ((0, 6, 0, 3), 1, 4),        # only privileged rows: no draw at all
    ((0, 0, 0, 0), 1, 4),        # empty input
    ((1, 1, 1, 1), 1, 4),        # one-row populations consume nothing
    ((40, 1000, 7, 3), 0.25, 0),
    ((40, 1000, 7, 3), 1, 2 ** 40 + 5),
    ((40, 1000, 7, 3), 1, 2 ** 100 + 7),  # a seed of four words
    ((3, 8, 5, 5), Fraction(1, 3), 4),
    ((3, 8, 5, 5), np.float32(0.3), 4),
])
def test_draws_and_rows_equal_numpys(sizes, ratio, seed):
    x, y, p = cells_of(sizes)
    got = resample_group(x, y, p, 1, 0, 1, 0, ratio, seed)
    assert_same(got, reference(x, y, p, 1, 0, 1, 0, ratio, seed))


def test_spec_counts():
    x, y, p = cells_of((3, 8, 0, 0))
    for ratio, rows in ((1, 16), (0.5, 10), (0, 6)):
        rx, ry, rp, idx = resample_group(x, y, p, 1, 0, 1, 0, ratio, 4)
        assert len(rx) == rows and [len(i) for i in idx] == [rows // 2, rows // 2, 0, 0]
    # the privileged 8 are drawn from their own positions 3..10
    assert set(resample_group(x, y, p, 1, 0, 1, 0, 1, 4)[3][1]) <= set(range(3, 11))


@pytest.mark.parametrize("kind", ["texts", "objects", "floats", "bools", "mixed"])
def test_values_of_any_kind_are_compared_as_numpy_compares_them(kind):
    x, y, p = table(300, seed=3)
    if kind == "texts":
        y, p = np.where(y == 1, "yes", "no"), np.where(p == 1, "A", "B")
        args = ("yes", "no", "A", "B")
    elif kind == "objects":
        x = x.astype(object)
        y, p = y.astype(object), np.where(p == 1, "A", None).astype(object)
        args = (1, 0, "A", None)
    elif kind == "floats":
        y, p = y.astype(float), p.astype(float)
        p[:5] = np.nan   # rows in no group
        args = (1.0, 0.0, 1, 0)
    elif kind == "bools":
        y = y.astype(bool)
        args = (True, False, 1, 0)
    else:
        y[:7] = 2        # rows in no outcome
        args = (1, 0, 1, 0)
    got = resample_group(x, y, p, *args, 1, 11)
    assert_same(got, reference(x, y, p, *args, 1, 11))


@pytest.mark.parametrize("make", [
    lambda x: x[:, 0],                              # one-dimensional rows
    lambda x: np.asfortranarray(x),                 # columns apart
    lambda x: x[:, ::2],                            # a strided view
    lambda x: x.astype(np.float32).reshape(len(x), 2, -1),  # rows of several axes
    lambda x: x.astype("U8"),                       # fixed-width texts
])
def test_rows_of_any_layout(make):
    x, y, p = table(200, seed=4, d=4)
    data = make(x)
    assert_same(resample_group(data, y, p, 1, 0, 1, 0, 0.5, 9),
                reference(data, y, p, 1, 0, 1, 0, 0.5, 9))


def test_inputs_are_only_read():
    x, y, p = table(50)
    for a in (x, y, p):
        a.setflags(write=False)
    again = resample_group(x, y, p, 1, 0, 1, 0, 1, 4)
    assert_same(resample_group(x, y, p, 1, 0, 1, 0, 1, 4), again)


@pytest.mark.parametrize("seed", [np.int64(4), np.random.SeedSequence(4), None])
def test_seeds_numpy_takes_are_taken(seed):
    x, y, p = table(100)
    got = resample_group(x, y, p, 1, 0, 1, 0, 1, seed)
    if seed is None:  # fresh entropy: only the sizes are known
        assert [len(i) for i in got[3]] == [len(i) for i in reference(x, y, p, 1, 0, 1, 0, 1, 4)[3]]
    else:
        assert_same(got, reference(x, y, p, 1, 0, 1, 0, 1, seed))


def test_a_generator_as_seed_is_advanced_like_numpy():
    x, y, p = table(100)
    mine, theirs = np.random.default_rng(8), np.random.default_rng(8)
    assert_same(resample_group(x, y, p, 1, 0, 1, 0, 1, mine),
                reference(x, y, p, 1, 0, 1, 0, 1, theirs))
    assert mine.bit_generator.state == theirs.bit_generator.state
    assert mine.integers(0, 1000, 5).tolist() == theirs.integers(0, 1000, 5).tolist()


@pytest.mark.parametrize("args,error", [
    ((np.zeros((4, 2)), np.zeros(4), np.zeros(3)), ValueError),
    ((np.zeros((3, 2)), np.zeros(4), np.zeros(4)), ValueError),
    ((np.zeros((4, 2)), None, np.zeros(4)), TypeError),
])
def test_arrays_of_different_lengths_are_refused(args, error):
    with pytest.raises(error):
        resample_group(*args, 1, 0, 1, 0, 1, 4)


NOT_FINITE = "resample_group() argument 'ratio': the resampling target is not finite"
OUT_OF_RANGE = "resample_group() argument 'ratio': the resampling target is out of range"


@pytest.mark.parametrize("ratio,error,message", [
    (float("nan"), ValueError, NOT_FINITE), (float("inf"), ValueError, NOT_FINITE),
    (np.float64("-inf"), ValueError, NOT_FINITE), (np.float32("nan"), ValueError, NOT_FINITE),
    (np.float16("inf"), ValueError, NOT_FINITE), (np.longdouble("-inf"), ValueError, NOT_FINITE),
    (np.longdouble("nan"), ValueError, NOT_FINITE), (Decimal("NaN"), ValueError, NOT_FINITE),
    (np.float32(1e30), OverflowError, OUT_OF_RANGE), (np.longdouble("1e4000"), OverflowError,
                                                      OUT_OF_RANGE),
    ("1", TypeError, None),
])
def test_a_ratio_that_gives_no_count_is_refused(ratio, error, message):
    # every kind of float is checked alike, whatever arithmetic computes its target
    x, y, p = cells_of((3, 8, 5, 5))
    with pytest.raises(error) as caught:
        resample_group(x, y, p, 1, 0, 1, 0, ratio, 4)
    if message:
        assert str(caught.value) == message


@pytest.mark.parametrize("ratio", [np.float32(0.5), np.float16(2), np.longdouble(0.25),
                                   Decimal("0.5"), Fraction(1, 3)])
def test_other_number_kinds_give_the_float_targets(ratio):
    x, y, p = cells_of((3, 8, 5, 5))
    got = resample_group(x, y, p, 1, 0, 1, 0, ratio, 4)
    assert_same(got, resample_group(x, y, p, 1, 0, 1, 0, float(ratio), 4))


def test_a_negative_seed_is_refused_as_numpy_refuses_it():
    x, y, p = cells_of((3, 8, 5, 5))
    with pytest.raises(ValueError):
        resample_group(x, y, p, 1, 0, 1, 0, 1, -1)


def test_module_functions_are_published_and_pickle_by_name():
    assert kelo_core.resample_group is resample_group
    assert kelo_core.make_repaired_dataset is make_repaired_dataset
    assert "resample_group" in kelo_core.pipelines.__all__
    assert pickle.loads(pickle.dumps(resample_group)) is resample_group
    assert steps_module.resample_group.__module__ == "kelo_core.pipelines.steps"


def test_repaired_dataset_continues_the_parents_history():
    x, y, p = table(30)
    parent = Dataset(x_train=x, y_train=y, protected_train=p, x_valid=x[:5], y_valid=y[:5],
                     protected_valid=p[:5], col={"features_col": ["a", "b", "c"]}, name="parent")
    before = list(parent.history)
    rx, ry, rp, _ = resample_group(x, y, p, 1, 0, 1, 0, 1, 4)
    child = make_repaired_dataset(parent_dataset=parent, x_train_r=rx, y_train_r=ry,
                                  protected_train_r=rp, x_valid_r=parent.x_valid,
                                  y_valid_r=parent.y_valid, protected_valid_r=parent.protected_valid,
                                  col=parent.col, name="ResampleBiasedSegmentsStep")
    assert parent.history == before
    assert child.history[:-1] == before and len(child.history) == len(before) + 1
    assert child.history[-1][1] == "ResampleBiasedSegmentsStep" == child.name
    assert child.x_train is rx and child.x_valid is parent.x_valid and child.col is parent.col
    assert child.id != parent.id


def test_large_results_are_ordinary_writable_arrays():
    # results of several MiB get memory of their own; they behave as numpy's own arrays
    x, y, p = table(300_000, seed=5, d=4)
    got = resample_group(x, y, p, 1, 0, 1, 0, 1, 4)
    assert_same(got, reference(x, y, p, 1, 0, 1, 0, 1, 4))
    rows = got[0]
    assert rows.flags.c_contiguous and rows.flags.writeable
    rows.setflags(write=False)
    rows.setflags(write=True)
    rows[0, 0] = 42.0
    assert pickle.loads(pickle.dumps(rows))[0, 0] == 42.0
