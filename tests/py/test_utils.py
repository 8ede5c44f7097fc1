"""kelo_core.utils: correlation coefficients, column typing, splitting, group flagging,
object files and sample data."""
import fcntl
import os
import pickle
import signal
import stat
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

import kelo_core
from conftest import BUILD_DIR
from kelo_core import utils
from kelo_core.utils import (abscorrcoef, flag_biased_groups, flag_room, guess_cont_cat_col,
                             load_obj, load_sample, safecorrcoef, save_obj, split_dataset)

# The package ships the Adult table as its sample data; the test reads the checked-in copy.
ADULT = os.path.join(os.environ["KELO_TEST_ROOT"], "kelo_core_data", "sample_data", "adult.csv")


# ---- correlation ---------------------------------------------------------------------------

def numpy_safecorrcoef(x, y):
    """The coefficient as numpy gives it, with the degenerate cases answered by 0.0."""
    if len(np.unique(x)) < 2 or len(np.unique(y)) < 2:
        return 0.0
    c = np.corrcoef(x, y)[0, 1]
    return 0.0 if np.isnan(c) else c


_rng = np.random.default_rng(7)
_a = _rng.normal(size=500)
_b = 0.3 * _a + _rng.normal(size=500)

CORRELATION_CASES = {
    "floats": (_a, _b),
    "large offset": (1e9 + 1e-3 * _a, _b),
    "integers and booleans": (_rng.integers(0, 5, 300), _rng.integers(0, 2, 300).astype(bool)),
    "float32 series": (pd.Series(_a[:50].astype(np.float32)), pd.Series(_b[:50])),
    "lists": ([1, 2, 3, 4], [2, 1, 4, 3]),
    "anti-correlated": (np.arange(10.0), -2 * np.arange(10.0)),
    "strided views": (_a[::3], _b[::3]),
    "constant x": (np.full(20, 3.0), _b[:20]),
    "constant y": (_a[:20], np.ones(20)),
    "empty x": (np.array([]), np.array([])),
    "nan in x": (np.array([1.0, np.nan, 3.0, 4.0]), np.array([1.0, 2.0, 3.0, 5.0])),
    "all nan x": (np.array([np.nan, np.nan, np.nan]), np.array([1.0, 2.0, 3.0])),
    "inf in y": (np.array([1.0, 2.0, 3.0]), np.array([1.0, np.inf, 2.0])),
    "signed zeros are one value": (np.array([0.0, -0.0, 0.0]), np.array([1.0, 2.0, 3.0])),
}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("x, y", CORRELATION_CASES.values(), ids=CORRELATION_CASES.keys())
def test_coefficients_match_numpy(x, y):
    expected = numpy_safecorrcoef(x, y)
    signed, absolute = safecorrcoef(x, y), abscorrcoef(x, y)
    assert isinstance(signed, float) and isinstance(absolute, float)
    # numpy's steps in numpy's order: the same bits (numpy on the reference BLAS).
    assert signed == expected
    assert absolute == abs(expected)
    assert -1.0 <= signed <= 1.0


def random_pairs(rng, count, lo, hi):
    """Pairs of random columns of lo..hi rows: plain, linearly related and rounded values."""
    for i in range(count):
        n = int(rng.integers(lo, hi + 1))
        x = rng.normal(size=n) * rng.choice([1e-3, 1.0, 1e3]) + rng.choice([0.0, 1e6])
        y = rng.normal(size=n) + rng.normal() * x
        if i % 3 == 1:
            y = rng.choice([-3.5, -1.0, 0.25, 2.0]) * x + rng.normal()  # exact linear pair
        elif i % 3 == 2:
            x = np.round(x * 3)
        yield x, y


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_random_columns_agree_with_numpy_bit_for_bit():
    pairs = list(random_pairs(np.random.default_rng(11), 600, 3, 1000))
    same = sum(safecorrcoef(x, y) == numpy_safecorrcoef(x, y) for x, y in pairs)
    print(f"safecorrcoef equal to numpy.corrcoef on {same} of {len(pairs)} random pairs")
    assert same >= 0.999 * len(pairs)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_long_columns_agree_with_numpy_bit_for_bit():
    # numpy sums in buffers of 8192 values: columns longer than one buffer keep its order too
    pairs = list(random_pairs(np.random.default_rng(12), 30, 8000, 40000))
    assert [safecorrcoef(x, y) for x, y in pairs] == [numpy_safecorrcoef(x, y) for x, y in pairs]


def test_reversed_column_is_perfectly_anti_correlated():
    a = np.array([1.0, 2, 3])
    assert safecorrcoef(a, a[::-1]) == -1.0
    assert abscorrcoef(a, a[::-1]) == 1.0


def test_y_is_not_examined_when_x_has_one_value():
    assert safecorrcoef([5, 5, 5], None) == 0.0
    assert abscorrcoef(np.array([]), "anything") == 0.0


def test_unequal_lengths_raise_like_numpy():
    x, y = np.arange(5.0), np.array([1.0, 0.0, 1.0])
    with pytest.raises(ValueError) as ours:
        safecorrcoef(x, y)
    with pytest.raises(ValueError) as theirs:
        np.corrcoef(x, y)
    assert str(ours.value) == str(theirs.value)


def test_columns_that_are_not_numbers_reach_numpy():
    with pytest.raises(TypeError):
        safecorrcoef(np.array(["a", "b", "c"]), np.array(["x", "y", "x"]))
    objects = np.array([1, 2, 3, 5], dtype=object), np.array([2.0, 1.0, 4.0, 3.0])
    with pytest.raises(AttributeError):
        np.corrcoef(*objects)
    with pytest.raises(AttributeError):
        safecorrcoef(*objects)
    assert safecorrcoef(np.array(["a", "a"]), np.array([1, 2])) == 0.0


# ---- column typing -------------------------------------------------------------------------

NUMERIC = {"int16", "int32", "int64", "float16", "float32", "float64"}


def reference_guess(data, names_col):
    """Column typing written out plainly (order of the names aside)."""
    cat = []
    if isinstance(data, pd.DataFrame):
        for c in data.columns:
            if len(data[c].unique()) / len(data) < 0.001 or str(data[c].dtype) not in NUMERIC:
                cat.append(c)
    elif isinstance(data, np.ndarray):
        for i in range(data.shape[1]):
            if len(np.unique(data[:, i])) / data.shape[0] < 0.001:
                cat.append(names_col[i])
        if str(data.dtype) not in NUMERIC:
            cat = list(names_col)
    return set(cat), set(names_col) - set(cat)


def typing_frame(rows):
    rng = np.random.default_rng(rows)
    few = rng.integers(0, 2, rows)
    return pd.DataFrame({
        "f64": rng.normal(size=rows),
        "f64_few": np.where(few == 1, 1.5, np.nan),
        "f32_zeros": np.where(few == 1, 0.0, -0.0).astype(np.float32),
        "f16": rng.normal(size=rows).astype(np.float16),
        "i16_few": few.astype(np.int16),
        "i32": rng.integers(0, 10**6, rows).astype(np.int32),
        "i64_one": np.full(rows, 7, dtype=np.int64),
        "i8": few.astype(np.int8),
        "u64": rng.integers(0, 10**6, rows).astype(np.uint64),
        "flag": few == 1,
        "text": np.where(few == 1, "yes", "no"),
        # pandas' nullable columns, as convert_dtypes() gives them: categorical whatever values
        "i64_nullable": pd.array(rng.integers(0, 10**6, rows), dtype="Int64"),
        "f64_nullable": pd.array(rng.normal(size=rows), dtype="Float64"),
        "flag_nullable": pd.array(few == 1, dtype="boolean"),
    })


@pytest.mark.parametrize("rows", [1000, 1001, 2999, 5000])
def test_frame_typing_matches_the_rule(rows):
    df = typing_frame(rows)
    cat, cont = guess_cont_cat_col(df, list(df.columns))
    assert cat.dtype.kind == "U" and cont.dtype.kind == "U"
    assert len(set(cat)) == len(cat) and len(set(cont)) == len(cont)
    assert (set(cat), set(cont)) == reference_guess(df, list(df.columns))


def test_one_valued_column_crosses_the_threshold_at_1001_rows():
    for rows, expected in [(1000, "cont"), (1001, "cat")]:
        cat, cont = guess_cont_cat_col(data=pd.DataFrame({"v": np.ones(rows)}), names_col=["v"])
        assert list(cat if expected == "cat" else cont) == ["v"]


def test_array_typing():
    numeric = np.column_stack([np.arange(3000.0), np.repeat([1.0, 2.0], 1500)])
    cat, cont = guess_cont_cat_col(numeric, ["a", "b"])
    assert list(cat) == ["b"] and list(cont) == ["a"]
    text = np.array([["x", "1"], ["y", "2"]])
    cat, cont = guess_cont_cat_col(text, np.array(["a", "b"]))
    assert sorted(cat) == ["a", "b"] and cont.size == 0 and cont.dtype.kind == "U"


def test_typing_without_data_and_failures():
    cat, cont = guess_cont_cat_col(None, ["a", "b"])
    assert cat.size == 0 and sorted(cont) == ["a", "b"]
    with pytest.raises(ZeroDivisionError):
        guess_cont_cat_col(pd.DataFrame({"a": pd.Series([], dtype=object)}), ["a"])
    with pytest.raises(TypeError):
        guess_cont_cat_col(pd.DataFrame({"a": [1.0]}), None)
    with pytest.raises(IndexError):
        guess_cont_cat_col(np.arange(3.0), ["a"])


def test_adult_typing():
    df = pd.read_csv(ADULT)
    cat, cont = guess_cont_cat_col(df, df.columns)
    assert (set(cat), set(cont)) == reference_guess(df, list(df.columns))
    assert set(cont) == {"age", "fnlwgt", "capital_gain", "capital_loss", "hr_per_week"}


# ---- splitting -----------------------------------------------------------------------------

def reference_split(n, splits, seed):
    p_v, p_t = splits[1], splits[2]
    if p_t != 0:
        rest, test = train_test_split(list(range(n)), test_size=p_t, random_state=seed)
        train, valid = train_test_split(rest, test_size=p_v / (1 - p_t), random_state=seed)
        return tuple(train), tuple(valid), tuple(test)
    train, valid = train_test_split(list(range(n - 1)), test_size=p_v, random_state=seed)
    return tuple(train), tuple(valid), (n - 1,)


@pytest.mark.parametrize("n, splits, seed, sizes", [
    (100, [0.6, 0.2, 0.2], 2, (60, 20, 20)),
    (1001, [0.6, 0.2, 0.2], 2, (600, 200, 201)),
    (1001, (0.1, 0.2, 0.2), 5, (600, 200, 201)),
    (11, [0.7, 0.3, 0.0], 4, (7, 3, 1)),
    (11, np.array([0.7, 0.3, 0]), 4, (7, 3, 1)),
])
def test_split_positions(n, splits, seed, sizes):
    parts = split_dataset(pd.DataFrame({"a": range(n)}), splits, seed)
    assert parts == reference_split(n, splits, seed)
    assert tuple(map(len, parts)) == sizes
    assert all(type(p) is tuple and all(type(i) is int for i in p) for p in parts)
    assert sorted(sum(parts, ())) == list(range(n))


def test_split_failures():
    with pytest.raises(IndexError):
        split_dataset(range(10), [0.6, 0.2], 2)
    with pytest.raises(ZeroDivisionError):
        split_dataset(range(10), [0.0, 0.2, 1], 2)
    with pytest.raises(ValueError):
        split_dataset(range(10), [0.6, 0.0, 0.2], 2)
    with pytest.raises(ValueError):
        split_dataset(range(2), [0.6, 0.2, 0.2], 2)
    with pytest.raises(TypeError):  # three arguments, no others
        split_dataset(range(10), [0.6, 0.2, 0.2], 2, shuffle=False)


# ---- group flagging ------------------------------------------------------------------------

GROUPS = {"A": 0.3, "B": float("nan"), "C": 0.1, "D": -0.2, "E": 0.3}


@pytest.mark.parametrize("groups, cutoff, expected", [
    (GROUPS, 0.5, ["A", "E"]),
    (GROUPS, 1, ["A", "E", "C"]),
    (GROUPS, 0.25, ["A"]),
    (GROUPS, -0.25, ["A", "E", "C"]),
    ({"x": 1.0, "y": 2.0}, 0.4, []),
    ({"x": 0.0, "y": -1.0, "z": np.nan}, 1, []),
    ({}, 0.4, []),
    ({f"g{i}": np.float64(i) for i in range(100)}, 0.29, [f"g{i}" for i in range(99, 71, -1)]),
])
def test_flag_biased_groups(groups, cutoff, expected):
    before = dict(groups)
    assert flag_biased_groups(groups, cutoff) == expected
    assert list(groups.items()) == list(before.items())


@pytest.mark.parametrize("groups, cutoff, expected", [
    ({"x": 1.0}, 0.4, (1, 0)),
    ({"x": 1.0, "y": 2.0}, 0.4, (2, 0)),  # the largest 40 % of 1 or 2 groups is none
    ({"x": 1.0, "y": 2.0, "z": 3.0}, 0.4, (3, 1)),
    ({"x": 1.0, "y": np.nan, "z": 3.0}, 0.4, (2, 0)),  # a group without a value is not ranked
    (GROUPS, 0.5, (4, 2)),
    ({}, 0.4, (0, 0)),
    ({f"g{i}": np.float64(i + 1) for i in range(100)}, 0.29, (100, 28)),  # 100 x 0.29 < 29
])
def test_flag_room_is_what_the_flagging_may_keep(groups, cutoff, expected):
    assert flag_room(groups, cutoff) == expected
    # With every value above 0, the flagging keeps exactly that many groups.
    positive = {k: (abs(v) + 1 if v == v else v) for k, v in groups.items()}
    assert len(flag_biased_groups(positive, cutoff)) == expected[1]


def test_flag_biased_groups_refuses_values_that_are_not_numbers():
    with pytest.raises(TypeError):
        flag_biased_groups({"a": None}, 0.5)


# ---- object files --------------------------------------------------------------------------

class Unpicklable:
    def __reduce__(self):
        raise pickle.PicklingError("no")


def test_save_and_load_round_trip(tmp_path):
    obj = {"a": [1, 2.5, "x"], "b": np.arange(3)}
    save_obj(obj, "model", str(tmp_path) + "/")
    raw = (tmp_path / "model.pkl").read_bytes()
    assert raw[:2] == b"\x80\x04"
    back = load_obj("model", tmp_path)
    assert back["a"] == obj["a"] and list(back["b"]) == [0, 1, 2]
    # The path is a prefix: without a separator the name is glued on.
    save_obj(1, "model", str(tmp_path / "out"))
    assert (tmp_path / "outmodel.pkl").exists()
    save_obj(2, "model", str(tmp_path) + "/")
    assert load_obj("model", tmp_path) == 2


def test_failed_save_keeps_the_previous_file(tmp_path):
    save_obj("good", "m", str(tmp_path) + "/")
    with pytest.raises(pickle.PicklingError):
        save_obj(Unpicklable(), "m", str(tmp_path) + "/")
    assert load_obj("m", tmp_path) == "good"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.pkl"]


class InterruptPickling:
    def __reduce__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("obj, error", [(Unpicklable(), pickle.PicklingError),
                                        (InterruptPickling(), KeyboardInterrupt)])
def test_failed_save_leaves_no_temporary_file(tmp_path, obj, error):
    with pytest.raises(error):
        save_obj(obj, "new", str(tmp_path) + "/")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("old_mode", [0o600, 0o640, 0o604])
def test_save_keeps_the_mode_of_the_file_it_replaces(tmp_path, old_mode):
    target = tmp_path / "m.pkl"
    save_obj("old", "m", str(tmp_path) + "/")
    os.chmod(target, old_mode)
    old_umask = os.umask(0)  # a new file would be world-writable
    try:
        save_obj("new", "m", str(tmp_path) + "/")
    finally:
        os.umask(old_umask)
    assert stat.S_IMODE(target.stat().st_mode) == old_mode
    assert load_obj("m", tmp_path) == "new"


def test_save_makes_a_new_file_with_the_default_mode(tmp_path):
    old_umask = os.umask(0o027)
    try:
        save_obj(1, "m", str(tmp_path) + "/")
    finally:
        os.umask(old_umask)
    assert stat.S_IMODE((tmp_path / "m.pkl").stat().st_mode) == 0o640


def test_save_clears_temporary_files_a_killed_save_left(tmp_path):
    stale = ["m.pkl.0123456789abcdef.tmp", "m.pkl.00000000000000aa.tmp"]
    for name in stale:
        (tmp_path / name).write_bytes(b"x" * 1000)
    empty_old = tmp_path / "m.pkl.00000000000000ff.tmp"
    empty_old.touch()
    os.utime(empty_old, (0, 0))
    # Left alone: other names, other shapes of name, a file a running save holds and an
    # empty file a save has just made and not locked yet.
    kept = ["n.pkl.0123456789abcdef.tmp", "m.pkl.0123.tmp", "m.pkl.0123456789ABCDEF.tmp",
            "m.pkl.0123456789abcdeg.tmp", "m.pkl.00000000000000bb.tmp"]
    for name in kept:
        (tmp_path / name).write_bytes(b"keep")
    (tmp_path / "m.pkl.00000000000000cc.tmp").touch()
    with open(tmp_path / "m.pkl.00000000000000bb.tmp", "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        save_obj("new", "m", str(tmp_path) + "/")
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        kept + ["m.pkl", "m.pkl.00000000000000cc.tmp"])
    assert load_obj("m", tmp_path) == "new"


def test_save_killed_while_writing_is_cleaned_up_by_the_next(tmp_path):
    code = ("import os, signal, kelo_core\n"
            "class Kill:\n"
            "    def __reduce__(self):\n"
            "        os.kill(os.getpid(), signal.SIGKILL)\n"
            f"kelo_core.save_obj(['x' * 10 ** 6, Kill()], 'm', {str(tmp_path) + '/'!r})\n")
    result = subprocess.run([sys.executable, "-c", code], cwd=str(tmp_path),
                            env={**os.environ, "PYTHONPATH": BUILD_DIR})
    assert result.returncode == -signal.SIGKILL
    assert len(list(tmp_path.glob("m.pkl.*.tmp"))) == 1
    save_obj("next", "m", str(tmp_path) + "/")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.pkl"]


def test_object_file_argument_errors(tmp_path):
    with pytest.raises(TypeError):
        save_obj(1, "m", tmp_path)
    with pytest.raises(TypeError):
        load_obj("m", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        load_obj("missing", tmp_path)


# ---- sample data ---------------------------------------------------------------------------

def test_adult_sample_ships_with_the_package():
    df = load_sample("adult")
    assert isinstance(df, pd.DataFrame) and df.shape == (30162, 15)
    assert df.columns[-1] == "income" and set(df["income"]) == {"<=50K", ">50K"}


@pytest.mark.parametrize("file, expected", [
    ("/x/kelo_core/__init__.py", "/x/kelo_core/sample_data"),
    ("/x/kelo_core.cpython-311-x86_64-linux-gnu.so", "/x/kelo_core/sample_data"),
])
def test_sample_folder_is_inside_the_package_directory(monkeypatch, file, expected):
    monkeypatch.setattr(kelo_core, "__file__", file)
    assert str(utils._get_sample_data_path()) == expected
    assert str(utils._get_sample_data_path("other")) == expected.replace("sample_data", "other")


def test_sample_lookup_order(monkeypatch, tmp_path):
    monkeypatch.setattr(utils, "_get_sample_data_path", lambda folder_name="sample_data": tmp_path)
    pd.DataFrame({"a": [1, 2]}).to_csv(tmp_path / "both.csv", index=False)
    (tmp_path / "both.pkl").write_bytes(pickle.dumps("from pkl"))
    pd.DataFrame({"b": [3]}).to_csv(tmp_path / "table.csv", index=False)
    (tmp_path / "table.csv.pkl").write_bytes(pickle.dumps("doubled"))
    pd.DataFrame({"c": [4]}).to_csv(tmp_path / "plain.csv", index=False)
    (tmp_path / "notes.txt").write_bytes(b"hello")
    assert load_sample("both") == "from pkl"
    assert load_sample("table.csv") == "doubled"
    assert list(load_sample("plain.csv").columns) == ["c"]
    assert load_sample("notes.txt") == b"hello"
    with pytest.raises(FileNotFoundError, match="nothing"):
        load_sample("nothing")


def test_installed_package_finds_its_sample(tmp_path):
    build_dir = os.path.dirname(kelo_core.__file__)
    subprocess.run(["cmake", "--install", build_dir, "--prefix", str(tmp_path)], check=True,
                   capture_output=True)
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    code = ("import kelo_core; assert kelo_core.__file__.startswith(%r); "
            "print(kelo_core.load_sample('adult').shape)" % str(tmp_path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "(30162, 15)"
