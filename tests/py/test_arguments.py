"""Wrong calls of the package's functions, methods and constructors raise Python's own
errors, worded as Python words them; odd inputs never crash, hang or show the binding
library's messages."""
import os
import re
import subprocess
import sys

import pandas as pd
import pytest

import kelo_core
from conftest import BUILD_DIR
from kelo_core import (BiasParams, BinningStep, DataPipeline, DatasetLoader, Project, Store,
                       abscorrcoef, flag_biased_groups, save_obj)

HERE = os.path.dirname(os.path.abspath(__file__))


def frame():
    return pd.DataFrame({"p": [1, 0, 1, 0, 1, 0, 1, 0], "a": [1.0, 2, 3, 4, 5, 6, 7, 8],
                         "y": [1, 0, 0, 1, 1, 0, 1, 0]})


def loader():
    return DatasetLoader(frame(), "y", ["p", "a", "y"], bias_params=BiasParams("p", 1, 0, 1, 0))


CALLS = [
    (lambda: DatasetLoader(frame(), "y", ["p", "a", "y"], bias_params=BiasParams("p", 1, 0, 1, 0),
                           splits=[.6, .2, .2]),
     TypeError, "__init__() got an unexpected keyword argument 'splits'"),
    (lambda: BinningStep(levels=[.5]),
     TypeError, "__init__() got an unexpected keyword argument 'levels'"),
    (lambda: Project(nme="x"), TypeError, "__init__() got an unexpected keyword argument 'nme'"),
    (lambda: Project(), TypeError, "__init__() missing 1 required positional argument: 'name'"),
    (lambda: flag_biased_groups(),
     TypeError, "flag_biased_groups() missing 2 required positional arguments: 'metric_group' "
                "and 'cutoff'"),
    (lambda: flag_biased_groups({}, 1, 2),
     TypeError, "flag_biased_groups() takes 2 positional arguments but 3 were given"),
    (lambda: flag_biased_groups({}, 1, metric_group={}),
     TypeError, "flag_biased_groups() got multiple values for argument 'metric_group'"),
    (lambda: flag_biased_groups({"a": pd.NA}, 0.5), TypeError, "boolean value of NA is ambiguous"),
    (lambda: save_obj(1, "m"), TypeError,
     "save_obj() missing 1 required positional argument: 'path'"),
    (lambda: abscorrcoef([1, 2]), TypeError,
     "abscorrcoef() missing 1 required positional argument: 'y'"),
    (lambda: Store().set_default("a"), TypeError,
     "set_default() missing 1 required positional argument: 'default_value'"),
    (lambda: Store().set_default("a", 1, 2), TypeError,
     "set_default() takes 3 positional arguments but 4 were given"),
    (lambda: Store.__delattr__(Store(), 3), TypeError,
     "__delattr__() argument 'name' must be str, not int"),
    (lambda: Store().__setstate__([1]), TypeError,
     "__setstate__() argument 'state' must be dict, not list"),
    (lambda: DataPipeline(loader(), name=3, record_to_db=False), TypeError,
     "a pipeline's name must be a str or None, not int"),
    (lambda: kelo_core.Pipeline(name=3.5, record_to_db=False), TypeError,
     "a pipeline's name must be a str or None, not float"),
]


@pytest.mark.parametrize("call, error, message", CALLS)
def test_wrong_calls_raise_pythons_own_errors(call, error, message):
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        call()


def test_a_pipeline_with_a_wrong_name_writes_nothing_into_the_callers_store():
    store = Store()
    with pytest.raises(TypeError):
        DataPipeline(loader(), store=store, name=3, record_to_db=False)
    assert not hasattr(store, "dataset")


# Longer waits for slower builds (the sanitizer run sets it).
TIMEOUT_FACTOR = float(os.environ.get("KELO_TEST_TIMEOUT_FACTOR", 1))


def test_odd_inputs_give_no_crash_hang_or_foreign_error_text(tmp_path):
    # Every public function and constructor, with values of every kind (all dtypes, empty,
    # 0-d and 3-d arrays, NaN, extension types, huge numbers, wrong keywords), and the steps,
    # alone and in a pipeline, over stores whose parts disagree in shape.
    call = tmp_path / "call"
    env = {**os.environ, "PYTHONPATH": BUILD_DIR, "XDG_DATA_HOME": str(tmp_path / "data")}
    try:
        result = subprocess.run([sys.executable, os.path.join(HERE, "odd_inputs.py"), str(call),
                                 "100"], cwd=tmp_path, env=env, capture_output=True, text=True,
                                stdin=subprocess.DEVNULL,
                                timeout=110 * TIMEOUT_FACTOR)
    except subprocess.TimeoutExpired:
        pytest.fail(f"hung in {call.read_text()[:1000]}")
    assert result.returncode in (0, 1), (f"crashed ({result.returncode}) in "
                                         f"{call.read_text()[:1000]}\n{result.stderr[-3000:]}")
    assert result.returncode == 0, result.stdout[-5000:] + result.stderr[-3000:]
