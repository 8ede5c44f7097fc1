"""Calls every public function and constructor of the package with odd inputs, drawn by
hypothesis, and the analysis steps (one by one and in a pipeline) with stores whose parts
disagree in shape, and reports each call whose error is not Python's own.

Run by test_odd_inputs.py in a process of its own (a crash or a hang must not take the test
run with it), in a scratch working directory with its own data directory. Writes the call
in progress to the file named by the first argument, so that the parent can name the call
that crashed or hung, and prints one line per bad error; exits 1 when there were any.
"""
import decimal
import fractions
import re
import sys
import types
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


# ---- steps and pipelines over stores whose parts disagree in shape ------------------------
# A dataset's parts are drawn one by one: tables of 0, 1 and 6 rows and 1 or 3 columns of
# several dtypes, more or fewer feature names than columns, labels, groups, validation rows,
# segment masks and cluster labels one row short or one row long.

ROWS = [0, 1, 6, 12]
WIDTHS = [1, 3]
TABLE_DTYPES = ["float64", "int64", "float32", "object", "bool"]
ROW_DTYPES = ["int64", "float64", "float32", "object", "bool"]


def column_of(n, dtype, seed):
    values = (np.arange(n) + seed) % 2
    return values.astype(dtype)


@st.composite
def shapes(draw):
    rows = draw(st.sampled_from(ROWS))
    width = draw(st.sampled_from(WIDTHS))
    off = st.sampled_from([0, 0, -1, 1])

    def length(n):
        return max(n + draw(off), 0)

    def table(n):
        base = (np.arange(n * width).reshape(n, width) * 7) % 5
        return base.astype(draw(st.sampled_from(TABLE_DTYPES)))

    def per_row(n, seed):
        return column_of(length(n), draw(st.sampled_from(ROW_DTYPES)), seed)

    x_train, x_valid = table(rows), table(draw(st.sampled_from(ROWS)))
    names = ["f%d" % i for i in range(max(width + draw(st.sampled_from([0, 0, -1, 1, -width])),
                                          0))]
    masks = {}
    for s in range(draw(st.integers(min_value=0, max_value=2))):
        mask = (np.arange(length(rows)) + s) % 3 != 0
        masks["s%d" % s] = mask.astype(draw(st.sampled_from(["bool", "bool", "int64", "object"])))
    return dict(
        x_train=x_train, y_train=per_row(rows, 0), protected_train=per_row(rows, 1),
        x_valid=x_valid, y_valid=per_row(len(x_valid), 0),
        protected_valid=per_row(len(x_valid), 1), names=names, masks=masks,
        cluster_labels=list(range(length(rows))), pred=per_row(len(x_valid), 0),
        bias_metrics={key: 0.5 for key in ["s0", "s1", "other"][:draw(st.integers(0, 3))]})


def odd_dataset(parts):
    from kelo_core import BiasParams

    names = parts["names"]
    col = {"features_col": names, "cat_col": names[:1], "cont_col": names[1:]}
    x_train, x_valid = parts["x_train"], parts["x_valid"]
    return types.SimpleNamespace(
        x_train=x_train, y_train=parts["y_train"], protected_train=parts["protected_train"],
        x_valid=x_valid, y_valid=parts["y_valid"], protected_valid=parts["protected_valid"],
        col=col, history=[], bias_params=BiasParams("p", 1, 0, 1, 0),
        get_dataset_column_names=lambda: list(names),
        get_dataset_x_train=lambda: x_train,
        get_dataset_protected_train=lambda: parts["protected_train"],
        get_dataset_cont_col=lambda: col["cont_col"],
        get_dataset_cat_col=lambda: col["cat_col"],
        get_dataset_column=lambda name: (x_train[:, names.index(name)],
                                         x_valid[:, names.index(name)]))


class OddModel:
    """A model whose predictions are given (of any length), fitted on anything."""

    def __init__(self, pred):
        self.pred = pred
        self.model_fitted = "fitted"

    def fit(self, x, y):
        self.model_fitted = "fitted"

    def predict(self, x):
        return self.pred


class OddProject:
    id = None
    run_validated = True

    def update_kpis(self, **kwargs):
        pass


def odd_store(parts):
    from kelo_core import BiasParams, Store

    store = Store()
    store.dataset = odd_dataset(parts)
    store.bias_params = BiasParams("p", 1, 0, 1, 0)
    store.segment_labels = dict(parts["masks"])
    store.segment_bias_metrics = dict(parts["bias_metrics"])
    for key in ("computed_metrics", "protected_metrics", "diff_metrics", "kpis"):
        store.set_default(key, {})
    store.pred = parts["pred"]
    store.tags = []
    store.biased_segment_labels = list(parts["masks"])[:1]
    store.all_segment_labels = list(parts["masks"])
    store.repaired_datasets = [odd_dataset(parts)]
    return store


def odd_pipeline(parts, store):
    from kelo_core.metrics import accuracy, individual_fairness_cf, true_pos_rate

    model = OddModel(parts["pred"])
    p = types.SimpleNamespace(name="odd", id=-1, store=store, model=model, tags=[],
                              project=OddProject(), random_seed=0, data_pipeline=None,
                              metrics=[accuracy, true_pos_rate, individual_fairness_cf])
    p.add_tag = p.tags.append
    p.get_model = lambda: p.model
    p.get_identify_segment_all_labels = lambda: list(parts["masks"])
    return p


def odd_steps(parts):
    from kelo_core import BiasParams
    from kelo_core.metrics import (accuracy, demographic_parity, individual_fairness,
                                   true_neg_rate, true_pos_rate)
    from kelo_core.pipelines import steps as s

    valid = dict(x=parts["x_valid"], pred=parts["pred"], label=parts["y_valid"],
                 protected=parts["protected_valid"], bias_params=BiasParams("p", 1, 0, 1, 0))
    every_metric = [accuracy, true_pos_rate, true_neg_rate, demographic_parity,
                    individual_fairness]
    made = [
        lambda: s.ProtectedStatsStep(group_threshold=0),
        lambda: s.ProfilerStep(group_threshold=0),
        lambda: s.TargetLeakageStep(group_threshold=0),
        lambda: s.DemographicLeakageStep(group_threshold=0),
        lambda: s.NearestNeighborsStep(),
        lambda: s.BinningStep(),
        lambda: s.CalculateMetricsStep(**valid),
        lambda: s.CalculateMetricsStep(**valid, metrics=every_metric),
        lambda: s.DataPipelineKPIsStep(),
        lambda: s.GetGroupLabelStep(group_def=["feature_level"]),
        lambda: s.GetGroupLabelStep(cluster_labels=parts["cluster_labels"],
                                    group_def=["unsupervised"]),
        lambda: s.GetTreeSegmentLabelStep(group_threshold=1, max_tree_depth=2),
        lambda: s.FitSegmentStep(OddModel(parts["pred"])),
        lambda: s.RankBiasedSegmentsStep(),
        lambda: s.ResampleBiasedSegmentsStep(),
        lambda: s.ResampleUnbiasedSegmentsStep(),
        lambda: s.ResampleCustomSegmentsStep(segment_masks=dict(parts["masks"])),
        lambda: s.CalculateRepairedMetricsStep(),
        lambda: s.FitRepairedModelStep(),
        lambda: s.DebiasPipelineKPIsStep(),
    ]
    out = []
    for make in made:
        try:
            out.append(make())
        except Exception:  # a step this package version does not offer
            pass
    return out


def check_steps():
    import logging

    from kelo_core import Pipeline
    from kelo_core.db.events import Events, register_handler

    log = logging.getLogger("kelo_core.odd-inputs")
    register_handler(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE,
                     lambda p: setattr(p, "run_validated", True)
                     if isinstance(p, OddProject) else None)

    @settings(max_examples=max(EXAMPLES // 2, 1), deadline=None, database=None,
              derandomize=True, suppress_health_check=list(HealthCheck))
    @given(parts=shapes())
    def run(parts):
        summary = {k: (v.shape, v.dtype) if isinstance(v, np.ndarray) else v
                   for k, v in parts.items() if k != "masks"}
        summary["masks"] = {k: (m.shape, m.dtype) for k, m in parts["masks"].items()}
        for step in odd_steps(parts):
            name = type(step).__name__
            with open(CALL_FILE, "w") as f:
                f.write(f"{name}.execute on a store of {summary!r:.3000}")
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    step.execute(log, odd_pipeline(parts, odd_store(parts)))
            except (KeyboardInterrupt, SystemExit):
                raise
            except BaseException as error:
                text = f"{type(error).__name__}: {error}"
                if isinstance(error, BAD_TYPES) or BAD_TEXT.search(text):
                    failures.append(f"{name}.execute: {text[:300]!r} for {summary!r:.600}")
        # The same steps in one pipeline run: each step reads what the earlier ones wrote.
        with open(CALL_FILE, "w") as f:
            f.write(f"Pipeline.run on a store of {summary!r:.3000}")
        store = odd_store(parts)
        pipeline = Pipeline("odd", steps=odd_steps(parts), store=store, project=OddProject(),
                            record_to_db=False)
        pipeline.model = OddModel(parts["pred"])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pipeline.run()

    logging.disable(logging.CRITICAL)
    try:
        run()
    finally:
        logging.disable(logging.NOTSET)


def main():
    for name, fn in targets():
        check(name, fn)
    check_steps()
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
