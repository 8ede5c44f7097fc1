"""kelo_core.model: the estimator wrapper and the three default estimators."""
import decimal
import enum
import fractions
import json
import numbers
import os
import pickle
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest

import kelo_core
from conftest import BUILD_DIR
from kelo_core import model as km
from kelo_core.model import (DefaultLogisticRegression, DefaultRandomForestClassifier,
                             DefaultXGBoostClassifier, Model)
from model_inputs import CASES, LABEL_CASES, ROWS, WRAPPERS

HERE = os.path.dirname(os.path.abspath(__file__))
# Longer waits for slower builds (the sanitizer run sets it).
TIMEOUT_FACTOR = float(os.environ.get("KELO_TEST_TIMEOUT_FACTOR", 1))


class Estimator:
    """A minimal caller estimator: fit returns whatever `returns` says."""

    def __init__(self, returns="self", truth=True):
        self.returns, self.truth, self.calls = returns, truth, []

    def __bool__(self):
        if isinstance(self.truth, Exception):
            raise self.truth
        return self.truth

    def fit(self, x, y):
        self.calls.append(("fit", x, y))
        if self.returns == "raise":
            raise RuntimeError("fit failed")
        return self if self.returns == "self" else self.returns

    def predict(self, x):
        return ["p"] * len(x)


def data(n=60, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    y = (x[:, 0] + 0.3 * rng.normal(size=n) > 0).astype(int)
    return x, y


@pytest.mark.parametrize("args,kwargs", [((), {}), ((None, None), {}),
                                         ((Estimator(truth=False),), {}),
                                         ((), {"model_fitted": Estimator(truth=False)})])
def test_model_needs_an_estimator(args, kwargs):
    with pytest.raises(ValueError, match="^model_architecture or model_fitted must be provided$"):
        Model(*args, **kwargs)


def test_constructor_arguments():
    a, t = Estimator(), Estimator()
    m = Model(a, t, colour="blue")
    assert m.model_architecture is a and m.model_fitted is t and not m.has_model_fit_run
    assert not hasattr(m, "colour")
    assert vars(m).keys() == {"model_architecture", "model_fitted", "_model_fit_run"}
    only_fitted = Model(model_fitted=t)
    assert only_fitted.model_architecture is t and only_fitted.model_fitted is t
    assert not only_fitted.has_model_fit_run
    with pytest.raises(TypeError):
        Model(a, t, Estimator())
    with pytest.raises(ZeroDivisionError):  # an estimator's own truth test error propagates
        Model(Estimator(truth=ZeroDivisionError()))
    # ... but the trained estimator's truth is not asked when an architecture is given
    raising = Estimator(truth=ZeroDivisionError())
    assert Model(a, raising).model_fitted is raising


def test_fit_and_predict_lifecycle():
    a = Estimator()
    m = Model(model_architecture=a)
    assert m.model_fitted is None
    with pytest.raises(AttributeError):
        m.predict([1])
    assert m.fit("x", "y") is None
    assert a.calls == [("fit", "x", "y")] and m.model_fitted is a and m.has_model_fit_run
    assert m.predict([1, 2]) == ["p", "p"]
    with pytest.raises(AttributeError):
        m.has_model_fit_run = False

    failing = Model(Estimator(returns="raise"))
    with pytest.raises(RuntimeError):
        failing.fit(1, 2)
    assert failing.model_fitted is None and not failing.has_model_fit_run
    returns_none = Model(Estimator(returns=None))
    returns_none.fit(1, 2)
    assert returns_none.model_fitted is None and returns_none.has_model_fit_run


def test_names_and_classes():
    class Mine(Model):
        pass

    assert Model.NAME is None and Mine.NAME is None
    assert [c.NAME for c in (DefaultRandomForestClassifier, DefaultXGBoostClassifier,
                             DefaultLogisticRegression)] == [
        "RandomForest", "XGBoost", "LogisticRegression"]
    for cls in (Model, DefaultRandomForestClassifier, DefaultXGBoostClassifier,
                DefaultLogisticRegression):
        assert cls.__module__ == "kelo_core.model" and getattr(kelo_core, cls.__name__) is cls
    assert DefaultRandomForestClassifier.__bases__ == (Model,)
    assert Model.__doc__ == "User supplied dataset model"
    assert DefaultRandomForestClassifier.__doc__ == " Wrapper for sklearn Random Forest Classifier"
    assert km.__doc__ == "\nKELO Core data model representations\n"


DEFAULTS = [
    (DefaultRandomForestClassifier, "RandomForestClassifier",
     dict(n_estimators=100, min_samples_leaf=3, max_features=0.5, max_depth=30, n_jobs=-1,
          oob_score=False, random_state=4)),
    (DefaultXGBoostClassifier, "XGBClassifier",
     dict(use_label_encoder=False, eval_metric="logloss", random_state=4, verbosity=0)),
    (DefaultLogisticRegression, "LogisticRegression", dict(random_state=4, max_iter=1000)),
]


@pytest.mark.filterwarnings("ignore:`use_label_encoder` is deprecated")
@pytest.mark.parametrize("cls,estimator,settings", DEFAULTS)
def test_default_wrappers(cls, estimator, settings):
    m = cls(n_estimators=5, max_iter=3)  # keywords are ignored
    assert type(m.model_architecture).__name__ == estimator
    params = m.model_architecture.get_params()
    for key, value in settings.items():
        assert params[key] == value and type(params[key]) is type(value), key
    assert m.model_fitted is None and not m.has_model_fit_run
    assert cls().model_architecture is not m.model_architecture
    with pytest.raises(TypeError):
        cls(1)

    x, y = data()
    # One thread: xgboost's thread pool slows to seconds on a machine busy with other work.
    if "n_jobs" in params:
        m.model_architecture.set_params(n_jobs=1)
    m.fit(x, y)
    assert m.has_model_fit_run and m.model_fitted is m.model_architecture
    back = pickle.loads(pickle.dumps(m))
    assert type(back) is cls and vars(back).keys() == vars(m).keys()
    assert back.has_model_fit_run
    np.testing.assert_array_equal(back.predict(x), m.predict(x))


def test_estimator_is_looked_up_when_a_wrapper_is_built(monkeypatch):
    monkeypatch.setattr(km, "RandomForestClassifier", None)
    with pytest.raises(TypeError):
        DefaultRandomForestClassifier()


def test_without_xgboost_the_module_loads_and_defaults_fail():
    code = "\n".join([
        "import sys",
        "sys.modules['xgboost'] = None",  # makes `import xgboost` raise ImportError
        "import kelo_core.model as km",
        "assert km.RandomForestClassifier is km.LogisticRegression is km.XGBClassifier is None",
        "m = km.Model(model_fitted=object())",
        "assert m.model_architecture is m.model_fitted",
        "for cls in (km.DefaultRandomForestClassifier, km.DefaultXGBoostClassifier,",
        "            km.DefaultLogisticRegression):",
        "    try:",
        "        cls()",
        "    except TypeError:",
        "        pass",
        "    else:",
        "        raise SystemExit(cls.__name__ + ' was built')",
        "print('ok')",
    ])
    env = dict(os.environ, PYTHONPATH=os.path.dirname(kelo_core.__file__))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# ---- what the default wrappers hand their estimator --------------------------------------


@pytest.fixture(scope="module")
def odd_input_calls(tmp_path_factory):
    """What each default wrapper did with each value of the table, run in a process of its own
    (a crash must not take the test run with it)."""
    tmp = tmp_path_factory.mktemp("model-inputs")
    call = tmp / "call"
    env = {**os.environ, "PYTHONPATH": BUILD_DIR, "XDG_DATA_HOME": str(tmp / "data")}
    try:
        result = subprocess.run([sys.executable, os.path.join(HERE, "model_inputs.py"),
                                 str(call)], cwd=tmp, env=env, capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=240 * TIMEOUT_FACTOR)
    except subprocess.TimeoutExpired:
        pytest.fail(f"hung in {call.read_text()}")
    assert result.returncode == 0, (f"ended ({result.returncode}) in {call.read_text()}\n"
                                    f"{result.stderr[-3000:]}")
    calls = [json.loads(line) for line in result.stdout.splitlines()]
    return {(c["wrapper"], c["case"], c["call"]): c for c in calls}


@pytest.mark.parametrize("call", ["fit", "predict"])
@pytest.mark.parametrize("case", list(CASES))
def test_default_wrappers_take_only_a_table_of_numbers(odd_input_calls, case, call):
    _, fit_outcome, predict_outcome = CASES[case]
    expected = fit_outcome if call == "fit" else predict_outcome
    done = [odd_input_calls[(wrapper, case, call)] for wrapper in WRAPPERS]
    if expected == "ok":
        rows = 10 if case == "fewer rows than labels" else ROWS
        assert [d["error"] for d in done] == [None] * 3, done
        assert [d["rows"] for d in done] == [rows] * 3
        return
    # Refused before the estimator sees it, naming the argument, in the same words by all three.
    assert [d["error"] for d in done] == [expected] * 3, done
    messages = {d["message"] for d in done}
    assert len(messages) == 1, messages
    assert messages.pop().startswith(f"{call}() argument 'x' ")


@pytest.mark.parametrize("case", list(LABEL_CASES))
def test_default_wrappers_take_one_label_per_row(odd_input_calls, case):
    _, expected = LABEL_CASES[case]
    done = [odd_input_calls[(wrapper, case, "fit labels")] for wrapper in WRAPPERS]
    if expected == "ok":
        assert [(d["error"], d["rows"]) for d in done] == [(None, ROWS)] * 3, done
        return
    assert [d["error"] for d in done] == [expected] * 3, done
    messages = {d["message"] for d in done}
    assert len(messages) == 1, messages
    message = messages.pop()
    assert message.startswith("fit() argument ") and "argument 'y'" in message, message


class Recorder:
    """An estimator that keeps the table it is given."""
    given = None

    def __init__(self, **settings):
        pass

    def fit(self, x, y):
        Recorder.given = x
        return self


class UnreadableReal:
    """A real number whose float() fails."""

    def __float__(self):
        raise ValueError("no float for this number")


numbers.Real.register(UnreadableReal)


D, F = decimal.Decimal, fractions.Fraction
Colour = enum.IntEnum("Colour", "RED GREEN")
# The values of an `object` column: (the dtype and values the estimator gets in their place, or
# None where the column is handed on as given, or the error the wrapper refuses it with).
OBJECT_COLUMNS = [
    ([2**63, -1, 0, 5], ("float64", [2.0**63, -1, 0, 5])),  # beyond int64, of both signs
    ([2**63, 2**64 - 1, 0, 5], ("uint64", [2**63, 2**64 - 1, 0, 5])),
    ([2**64, 0, 1, 2], ("float64", [2.0**64, 0, 1, 2])),  # beyond uint64 too
    ([-2**63, 0, 2**63 - 1, 1], ("int64", [-2**63, 0, 2**63 - 1, 1])),
    ([True, 2, 0, 5], ("int64", [1, 2, 0, 5])),  # a bool among integers
    ([np.True_, np.False_, np.int8(3), np.uint16(4)], ("int64", [1, 0, 3, 4])),
    ([False, 0.5, True, None], ("float64", [0, 0.5, 1, np.nan])),
    ([np.int8(-1), np.uint64(2**64 - 1), np.int32(3), 0], ("float64", [-1, 2.0**64, 3, 0])),
    ([D("1.5"), D("NaN"), D("sNaN"), D("-2")], ("float64", [1.5, np.nan, np.nan, -2])),
    ([F(1, 3), None, 2, F(5)], ("float64", [1 / 3, np.nan, 2, 5])),
    ([np.float16(0.5), np.float32(1.25), np.float64(3), float("nan")],
     ("float64", [0.5, 1.25, 3, np.nan])),
    ([Colour.RED, Colour.GREEN, 3, 4], ("int64", [1, 2, 3, 4])),  # an int subclass
    ([True, False, True, True], None),  # booleans alone: a category
    ([np.True_, None, np.False_, True], None),
    ([None] * 4, None),
    (["1", 2, 3, 4], None),
    ([b"1", 2, 3, 4], None),
    ([1, 2j, 3, 4], TypeError),
    ([1, pd.NA, 3, 4], TypeError),
    ([np.timedelta64(1), 2, 3, 4], None),  # a numpy integer without an index
    ([UnreadableReal(), 2, 3, 4], TypeError),
    ([10**400, 1.5, 2, 3], OverflowError),  # an integer whose float() overflows
]


@pytest.mark.parametrize("values, read", OBJECT_COLUMNS, ids=[repr(v) for v, _ in OBJECT_COLUMNS])
def test_an_object_column_of_real_numbers_reaches_the_estimator_as_those_numbers(
        monkeypatch, values, read):
    monkeypatch.setattr(km, "LogisticRegression", Recorder)
    monkeypatch.setattr(Recorder, "given", None)
    column = pd.Series(values, dtype=object)
    frame = pd.DataFrame({"v": column, "w": [0.5, 1.5, 2.5, 3.5]})
    model = DefaultLogisticRegression()
    if isinstance(read, type):
        with pytest.raises(read):
            model.fit(frame, [0, 1, 0, 1])
        return
    model.fit(frame, [0, 1, 0, 1])
    got = Recorder.given["v"]
    if read is None:
        assert got.dtype == object and got.tolist() == column.tolist()
        return
    dtype, numbers = read
    assert got.dtype == dtype
    np.testing.assert_array_equal(got.to_numpy(), np.array(numbers, dtype=dtype))
    # A table of objects is read all at once by the same rule; the labels too.
    monkeypatch.setattr(Recorder, "fit", lambda self, x, y: setattr(Recorder, "given", (x, y)))
    model.fit(column.to_numpy()[:, None], np.array(values, dtype=object))
    table, labels = Recorder.given
    assert table.dtype == labels.dtype == dtype
    np.testing.assert_array_equal(labels, np.array(numbers, dtype=dtype))


class Storage:
    """Where a rewriting number writes: the array the reader reads (set once it is known)."""
    cells = None


class IndexRewriter:
    """An integer whose index, each time it is taken, first writes `make()` into cell `at`."""

    def __init__(self, value, at, make):
        self.value, self.at, self.make = value, at, make

    def __index__(self):
        Storage.cells[self.at] = self.make()
        return self.value


numbers.Integral.register(IndexRewriter)


class FloatRewriter(fractions.Fraction):
    """A Fraction whose float, each time it is taken, first writes `make()` into cell `at`."""

    def __float__(self):
        Storage.cells[self.at] = self.make()
        return super().__float__()


def float_rewriter(value, at, make):
    f = FloatRewriter(value)
    f.at, f.make = at, make
    return f


def fresh_float():
    return float(np.random.default_rng().integers(1000)) + 0.25  # nothing else holds it


# Numbers whose index or float rewrites another cell of their column while it is read: the
# values (built from the cell to rewrite and what to write there, each a new object that only
# the column holds) and the dtype and numbers the column holds as the reader finds it. An
# index is taken while the column's kinds are found, a float afterwards: the cell rewritten
# by an index lies before it, the one rewritten by a float after it.
REPLACEMENTS = {"object": object, "float": fresh_float, "text": lambda: "text " * 3}
REWRITING_COLUMNS = {
    "index, integers": (lambda make: [2**40 + 7, IndexRewriter(2, 0, make), 3, -4],
                        ("int64", [2**40 + 7, 2, 3, -4])),
    "index, beyond int64": (lambda make: [2**63 + 1, IndexRewriter(2, 0, make), 3, 4],
                            ("uint64", [2**63 + 1, 2, 3, 4])),
    "index, floats": (lambda make: [fresh_float(), IndexRewriter(2, 0, make), 0.5, None],
                      None),
    "float, floats": (lambda make: [float_rewriter(F(1, 4), 2, make), 1.5, 2.75, 3.5],
                      ("float64", [0.25, 1.5, 2.75, 3.5])),
    "float, integers": (lambda make: [float_rewriter(F(1, 4), 3, make), 1, 2, 2**40 + 3],
                        ("float64", [0.25, 1, 2, 2**40 + 3])),
    "float, Decimals": (lambda make: [float_rewriter(F(1, 2), 1, make), D("1.5"), 2.0, None],
                        ("float64", [0.5, 1.5, 2.0, np.nan])),
}


@pytest.mark.parametrize("replacement", sorted(REPLACEMENTS))
@pytest.mark.parametrize("case", sorted(REWRITING_COLUMNS))
@pytest.mark.parametrize("through", ["frame", "array"])
def test_a_number_that_rewrites_its_column_while_read_leaves_the_numbers_read_as_they_were(
        monkeypatch, through, case, replacement):
    monkeypatch.setattr(km, "LogisticRegression", Recorder)
    monkeypatch.setattr(Recorder, "given", None)
    build, read = REWRITING_COLUMNS[case]
    Storage.cells = [None] * 4  # until the column is built
    values = build(REPLACEMENTS[replacement])
    if read is None:  # the first value is the float the index rewrites
        read = ("float64", [values[0], 2, 0.5, np.nan])
    dtype, expected = read
    if through == "frame":
        x = pd.DataFrame({"v": pd.Series(values, dtype=object), "w": [0.5, 1.5, 2.5, 3.5]})
        Storage.cells = x.iloc[:, 0].to_numpy()  # the frame's own storage, read in place
    else:
        x = np.empty((4, 1), dtype=object)
        for i, v in enumerate(values):
            x[i, 0] = v
        Storage.cells = x.reshape(-1)  # a view: the table's own storage
    before = list(Storage.cells)
    DefaultLogisticRegression().fit(x, [0, 1, 0, 1])
    assert list(Storage.cells) != before  # the column was rewritten while it was read
    got = Recorder.given["v"].to_numpy() if through == "frame" else Recorder.given[:, 0]
    # The numbers the column held when it was read, as they were then.
    assert got.dtype == dtype
    np.testing.assert_array_equal(got, np.array(expected, dtype=dtype))


def test_a_column_rewritten_by_another_thread_while_read_gives_only_its_numbers(monkeypatch):
    """One thread fits on a frame whose object column of Fractions and floats another thread
    keeps rewriting (a float cell to object() and back): each float() of a Fraction lets the
    writer run. Each fit reads the numbers the column held, or finds a value that is not a
    number and hands the column on as given (which the wrapper refuses, as any such column)."""
    monkeypatch.setattr(km, "LogisticRegression", Recorder)
    monkeypatch.setattr(Recorder, "given", None)
    n = 400
    values = [float(i) + 0.5 if i % 2 == 0 else F(i, 7) for i in range(n)]
    expected = np.array([float(v) for v in values])
    frame = pd.DataFrame({"v": pd.Series(values, dtype=object), "w": np.arange(n) * 0.5})
    cells = frame.iloc[:, 0].to_numpy()
    assert np.shares_memory(cells, frame.iloc[:, 0].to_numpy())  # the storage the reader reads
    labels = np.arange(n) % 2
    stop = threading.Event()
    rewrites = [0]

    blanks = np.empty(n // 2, dtype=object)
    blanks[:] = [object() for _ in range(n // 2)]
    floats = cells[::2].copy()

    def write():
        while not stop.is_set():
            cells[::2] = blanks
            time.sleep(0)  # lets the reader run while the float cells hold no number
            cells[::2] = floats
            time.sleep(0)
            rewrites[0] += 1

    outcomes = {"numbers": 0, "refused": 0}
    writer = threading.Thread(target=write, daemon=True)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        writer.start()
        deadline = time.monotonic() + 2
        for _ in range(500):
            if time.monotonic() > deadline:
                break
            try:
                DefaultLogisticRegression().fit(frame, labels)
            except TypeError as e:  # a column holding object(): not numbers
                assert "must hold numbers" in str(e)
                outcomes["refused"] += 1
                continue
            got = Recorder.given["v"]
            if got.dtype == object:  # handed on as given: numpy read it after the writer
                outcomes["refused"] += 1
                continue
            assert got.dtype == "float64"
            np.testing.assert_array_equal(got.to_numpy(), expected)
            outcomes["numbers"] += 1
    finally:
        stop.set()
        writer.join(timeout=60 * TIMEOUT_FACTOR)
        sys.setswitchinterval(interval)
    assert not writer.is_alive()
    assert rewrites[0] > 0 and sum(outcomes.values()) > 0


@pytest.mark.filterwarnings("ignore:`use_label_encoder` is deprecated")
@pytest.mark.parametrize("cls", [DefaultRandomForestClassifier, DefaultLogisticRegression,
                                 DefaultXGBoostClassifier])
def test_a_default_wrapper_predicts_only_once_fitted(cls):
    from sklearn.exceptions import NotFittedError

    x, y = data()
    m = cls()
    unfitted = (rf"^predict\(\) cannot be used yet: this {cls.__name__} must be fitted first "
                r"\(call fit\(x, y\)\)$")
    with pytest.raises(NotFittedError, match=unfitted):
        m.predict(x)
    with pytest.raises(TypeError):  # a refused fit leaves the model unfitted
        m.fit(x, None)
    with pytest.raises(NotFittedError, match=unfitted):
        m.predict(x)
