"""Calls every public function and constructor of the package with odd inputs, drawn by
hypothesis, and reports each call whose error is not Python's own.

Run by test_odd_inputs.py in a process of its own (a crash or a hang must not take the test
run with it), in a scratch working directory with its own data directory. Writes the call
in progress to the file named by the first argument, so that the parent can name the call
that crashed or hung, and prints one line per bad error; exits 1 when there were any.
"""
import decimal
import fractions
import re
import sys
import warnings

import numpy as np
import pandas as pd
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelo_core

# Error texts that are not Python's own: the binding library's messages and C++ names.
BAD_TEXT = re.compile(r"incompatible function arguments|Invoked with|Unable to cast|pybind11|"
                      r"\bstd::|\bkelo::|_M_|basic_string|\w::\w|C\+\+")
# Errors that only a fault in native code gives.
BAD_TYPES = (SystemError,)

CALL_FILE = sys.argv[1]
EXAMPLES = int(sys.argv[2]) if len(sys.argv) > 2 else 30


def frame():
    return pd.DataFrame({"a": [1.0, 2.0, np.nan, 4.0, 5.0, 6.0], "b": ["x", "y", "x", "y", "x", "y"],
                         "p": [1, 0, 1, 0, 1, 0], "y": [1, 1, 0, 0, 1, 0]})


def extension_frame():
    return pd.DataFrame({"a": pd.array([1, None, 3, 4], dtype="Int64"),
                         "b": pd.array(["u", None, "w", "u"], dtype="string"),
                         "c": pd.Categorical(["k", "l", "k", None]),
                         "y": pd.array([True, False, None, True], dtype="boolean")})


DTYPES = ["bool", "int8", "uint8", "int64", "uint64", "float16", "float32", "float64",
          "complex128", "object", "U3", "S3", "datetime64[ns]", "timedelta64[s]"]
SHAPES = [(), (0,), (4,), (2, 3), (1, 2, 2), (0, 3)]


@st.composite
def arrays(draw):
    dtype = draw(st.sampled_from(DTYPES))
    shape = draw(st.sampled_from(SHAPES))
    base = np.arange(int(np.prod(shape, dtype=np.int64))).reshape(shape) % 3
    if dtype in ("float16", "float32", "float64") and base.size and draw(st.booleans()):
        base = np.where(base == 0, np.nan, base)
    return base.astype(dtype)


def samples():
    """Values of every kind, valid ones among them, so that calls get past their first check."""
    from kelo_core import BiasParams

    values = [None, True, 0, -1, 1, 0.5, 2 ** 63, -2 ** 63 - 1, 10 ** 30, float("nan"),
              float("inf"), -0.0, 1e308, 1j, decimal.Decimal("1.5"), fractions.Fraction(1, 3),
              "", "a", "y", "p", "x", "nan", "é", b"a", object(), [], [0.6, 0.2, 0.2], ["a"],
              ["a", "b"], [1, 2], {}, {"a": pd.NA}, {"a": np.nan, "b": 1.0}, {"a": 1}, (),
              (1,), pd.NA, pd.NaT, np.float32("nan"), np.int64(2 ** 62), np.uint64(2 ** 64 - 1),
              frame(), frame().iloc[:0], extension_frame(), pd.DataFrame(), frame()["a"],
              pd.Series([], dtype=object), pd.Series([pd.NA, 1], dtype="Int64"),
              BiasParams("p", 1, 0, 1, 0), BiasParams("b", "x", "y", 1, 0)]
    try:
        loader = kelo_core.DatasetLoader(frame(), "y", list(frame().columns),
                                         bias_params=BiasParams("p", 1, 0, 1, 0))
        values += [loader, loader.initial_dataset]
    except Exception:  # the loader has its own tests; here it only widens the inputs
        pass
    return values


VALUES = st.one_of(st.sampled_from(samples()), arrays(),
                   st.integers(min_value=-2 ** 70, max_value=2 ** 70),
                   st.floats(allow_nan=True, allow_infinity=True),
                   st.text(alphabet="abpxy_é0", max_size=4))
KEYWORDS = st.sampled_from(
    ["data", "name", "label", "label_col", "names_col", "bias_params", "splits", "levels",
     "depth", "min_leaf_size", "metric", "pred", "protected", "cutoff", "steps", "store",
     "x", "y", "path", "obj", "metric_group", "continuous", "privileged", "build", "dataset",
     "model", "random_seed", "test_size", "nme", "filename", "record_to_db", "value"])


# Trees get a table and a target first, so that their odd settings and odd tables are reached:
# tables with no rows, with not-a-number and extension types, targets of every kind.
TABLES = st.sampled_from([frame()[["a", "b", "p"]], frame()[["a", "b", "p"]].iloc[:0],
                          extension_frame()[["a", "b", "c"]], frame()[["a"]].astype("float32"),
                          pd.DataFrame({"a": [np.nan] * 4, "p": [0.0, np.nan, 1.0, np.nan]})])
TARGETS = st.sampled_from([frame()["y"], frame()["y"].iloc[:0], frame()["a"],
                           pd.Series([1, None, 0, 1], dtype="Int64"),
                           pd.Series([np.nan] * 6), pd.Series(["u", "v"] * 3)])
TREE_KEYWORDS = st.sampled_from(["depth", "min_leaf_size", "continuous", "privileged",
                                 "unprivileged", "build", "max_depth", "nme"])


def call_arguments(name):
    if name.endswith("DecisionTree"):
        return (st.tuples(TABLES, TARGETS).map(list),
                st.dictionaries(TREE_KEYWORDS, VALUES, max_size=3))
    return st.lists(VALUES, max_size=4), st.dictionaries(KEYWORDS, VALUES, max_size=2)


def targets():
    for name in kelo_core.__all__:
        obj = getattr(kelo_core, name)
        if callable(obj) and name not in ("PipelineState",):
            yield name, obj


failures = []


def check(name, fn):
    positional, keywords = call_arguments(name)

    @settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=True,
              suppress_health_check=list(HealthCheck))
    @given(args=positional, kwargs=keywords)
    def run(args, kwargs):
        with open(CALL_FILE, "w") as f:
            f.write(f"{name}(*{args!r:.2000}, **{kwargs!r:.2000})")
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                fn(*args, **kwargs)
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as error:
            text = f"{type(error).__name__}: {error}"
            if isinstance(error, BAD_TYPES) or BAD_TEXT.search(text):
                failures.append(f"{name}: {text[:300]!r} for args {args!r:.300} "
                                f"kwargs {kwargs!r:.300}")

    run()


def main():
    for name, fn in targets():
        check(name, fn)
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
