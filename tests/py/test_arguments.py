"""Wrong calls of the package's functions, methods and constructors raise Python's own
errors, worded as Python words them; odd inputs never crash, hang or show the binding
library's messages."""
import logging
import os
import re
import subprocess
import sys
import types

import numpy as np
import pandas as pd
import pytest

import kelo_core
from conftest import BUILD_DIR
from kelo_core import (BiasParams, BinningStep, DataPipeline, Dataset, DatasetLoader, Project,
                       Store, abscorrcoef, flag_biased_groups, save_obj)
from kelo_core.pipelines.steps import ResampleCustomSegmentsStep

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


# ---- keywords forwarded by the package --------------------------------------------------

def tree_table():
    x = pd.DataFrame({"a": [1.0, 2, 3, 4, 5, 6, 7, 8] * 3, "b": list("xyxyyxyx") * 3,
                      "p": [1, 0, 1, 0, 1, 0, 1, 0] * 3})
    y = pd.Series([1, 0, 0, 1, 1, 0, 1, 0] * 3)
    return x, y


def skew_tree():
    x = pd.DataFrame({"g": [1, 1, 1, 1, 2, 2, 2, 2], "v": [1.0, 2, 3, 4, 5, 6, 7, 8],
                      "p": [0, 0, 1, 1, 0, 0, 1, 1]})
    y = pd.Series([1, 1, 0, 0, 0, 0, 0, 0])
    return kelo_core.SkewIssueDecisionTree(
        x, y, build=False, min_samples=1, categorical=["g"], continuous=["v"], threshold=0.6,
        protected="p", privileged=1, unprivileged=0, positive_class=1, negative_class=0)


def eda_tree():
    x, y = tree_table()
    return kelo_core.KeloEDADecisionTree(x, y, max_depth=1, min_samples=1, build=False)


@pytest.mark.parametrize("tree", [eda_tree, skew_tree])
@pytest.mark.parametrize("key", ["x", "depth", "min_samples", "segment_name", "build"])
def test_a_config_entry_repeating_a_child_setting_is_a_keyword_given_twice(tree, key):
    t = tree()
    t.config[key] = 3
    with pytest.raises(TypeError, match=re.escape(
            f"build_decision_tree() got multiple values for keyword argument '{key}'") + "$"):
        t.build_decision_tree()


def test_a_config_key_that_is_not_a_text_is_refused_as_python_refuses_it():
    t = eda_tree()
    t.config[3] = 1
    with pytest.raises(TypeError, match=r"^build_decision_tree\(\) keywords must be strings$"):
        t.build_decision_tree()


def debias_constructors():
    from kelo_core import (DebiasPipeline, EvaluateDebiasPipeline, IdentifyBiasSources,
                           IdentifyBiasSourcesAuto, IdentifyFeatureLeakPipeline,
                           IdentifyFeatureLeakPipelineAuto, RepairResamplePipeline)
    return [
        lambda **kw: DebiasPipeline(data_pipeline=object(), **kw),
        lambda **kw: EvaluateDebiasPipeline(debias_pipeline=object(), **kw),
        lambda **kw: RepairResamplePipeline(**kw),
        lambda **kw: IdentifyBiasSources(**kw),
        lambda **kw: IdentifyBiasSourcesAuto(**kw),
        lambda **kw: IdentifyFeatureLeakPipeline(**kw),
        lambda **kw: IdentifyFeatureLeakPipelineAuto(**kw),
    ]


@pytest.mark.parametrize("index", range(7))
def test_a_parent_pipeline_keyword_collides_with_the_one_the_constructor_passes(index):
    build = debias_constructors()[index]
    with pytest.raises(TypeError, match=re.escape(
            "__init__() got multiple values for keyword argument 'parent_pipeline'") + "$"):
        build(parent_pipeline=object())


# ---- texts of the binding library and the C++ runtime never reach a caller ------------------

FOREIGN = re.compile(r"pybind11|PYBIND11|#define|\bstd::|_M_|basic_string|vector::|C\+\+")


def issue_tree(name, **cfg):
    x = pd.DataFrame({"g": [1, 1, 1, 1, 2, 2, 2, 2], "v": [1.0, 2, 3, 4, 5, 6, 7, 8],
                      "p": [0, 0, 1, 1, 0, 0, 1, 1]})
    return getattr(kelo_core, name)(x, pd.Series([1, 1, 0, 0, 0, 0, 0, 0]), **cfg)


ISSUE_TREES = {"skew": "SkewIssueDecisionTree", "correlation": "CorrelationIssueDecisionTree",
               "proxy": "ProxyIssueDecisionTree"}
BEYOND_C_LONG = {"2**63": 2 ** 63, "-2**63-1": -2 ** 63 - 1,
                 "uint64 2**64-1": np.uint64(2 ** 64 - 1)}


def resample_one_segment(ratio):
    from kelo_core.pipelines.steps import resample_group
    x, y, p = np.zeros((8, 1)), np.arange(8) % 2, (np.arange(8) < 6).astype(int)
    resample_group(x, y, p, 1, 0, 1, 0, ratio, 4)


def resample_custom(ratio):
    """Executes the custom resampling step with `ratio` on groups of unequal sizes."""
    x, y, p = np.zeros((8, 1)), np.arange(8) % 2, (np.arange(8) < 6).astype(int)
    store = Store()
    store.dataset = Dataset(x_train=x, y_train=y, protected_train=p, x_valid=x, y_valid=y,
                            protected_valid=p, name="d",
                            col={"features_col": ["a"], "cat_col": [], "cont_col": ["a"]})
    store.bias_params = BiasParams("p", 1, 0, 1, 0)
    host = types.SimpleNamespace(store=store, random_seed=4, add_tag=lambda tag: None)
    step = ResampleCustomSegmentsStep(ratio_resample=ratio, segment_masks={"all": p >= 0})
    step.execute(logging.getLogger("kelo_core.test"), host)


TOO_LARGE = "Python int too large to convert to C long"


def repeated(names, tree, **cfg):
    """Grows `tree` on tree_table's columns under the given names (one repeated)."""
    x, y = tree_table()
    x = pd.concat([x, x["a"] * 2], axis=1)
    x.columns = names
    return getattr(kelo_core, tree)(x, y, min_samples=2, **cfg)


def repeated_text(subject, name):
    return (f"__init__(): the {subject} is repeated in the table x (2 columns are named "
            f"'{name}'); the tree reads this column by its name, so the name must be unique")


@pytest.mark.parametrize("call, error, message", [
    *[(lambda name=name: issue_tree(name).tree_traversal(np.uint64(2 ** 64 - 1)), OverflowError,
       f"tree_traversal() argument 'indent': {TOO_LARGE}")
      for name in ["SkewIssueDecisionTree", "CorrelationIssueDecisionTree",
                   "ProxyIssueDecisionTree"]],
    (lambda: resample_custom(2 ** 63), OverflowError,
     f"execute() cannot use the attribute 'ratio_resample': {TOO_LARGE}"),
    *[(lambda name=name, depth=depth: issue_tree(name, depth=depth), OverflowError,
       f"__init__() argument 'depth': {TOO_LARGE}")
      for name in ISSUE_TREES.values() for depth in BEYOND_C_LONG.values()],
    (lambda: issue_tree("SkewIssueDecisionTree", max_depth=2 ** 1100), OverflowError,
     "__init__() argument 'max_depth': int too large to convert to float"),
    (lambda: issue_tree("ProxyIssueDecisionTree", min_samples=2 ** 1100), OverflowError,
     "__init__() argument 'min_samples': int too large to convert to float"),
    *[(lambda segment=segment: issue_tree("ProxyIssueDecisionTree").score_segment(1, segment),
       OverflowError, f"score_segment() argument 'segment': {TOO_LARGE}")
      for segment in BEYOND_C_LONG.values()],
    (lambda: resample_custom(2 ** 62), OverflowError,
     "execute() cannot use the attribute 'ratio_resample': the resampling target is out of "
     "range"),
    (lambda: resample_custom(float("nan")), ValueError,
     "execute() cannot use the attribute 'ratio_resample': the resampling target is not finite"),
    *[(lambda ratio=ratio: resample_one_segment(ratio), OverflowError,
       "resample_group() argument 'ratio': the resampling target is out of range")
      for ratio in [2 ** 62, np.int64(2 ** 62), -1e300]],
    (lambda: kelo_core.KeloEDADecisionTree(*tree_table(), mask="a"), TypeError,
     "__init__() argument 'mask' must be a one-dimensional sequence of booleans, got dtype <U1 "
     "in 0 dimensions"),
    (lambda: kelo_core.KeloEDADecisionTree(*tree_table(), mask=[True] * 3), IndexError,
     "__init__() argument 'mask' holds 3 entries for a table of 24 rows"),
    (lambda: eda_tree().tree_traversal(2 ** 63), OverflowError,
     f"tree_traversal() argument 'indent': {TOO_LARGE}"),
    (lambda: kelo_core.KeloEDADecisionTree(*tree_table(), segment_name=3), TypeError,
     "__init__() argument 'segment_name' must be str, not int"),
    (lambda: repeated(["p", "b", "p", "a"], "SkewIssueDecisionTree", protected="p",
                      privileged=1, unprivileged=2), ValueError,
     repeated_text("protected column 'p' (argument 'protected')", "p")),
    (lambda: repeated(["p", "p", "b", "a"], "CorrelationIssueDecisionTree", privileged=1,
                      unprivileged=2), ValueError,
     repeated_text("protected column 'p' (the first column, as argument 'protected' is not "
                   "given)", "p")),
    (lambda: repeated(["a", "b", "p", "p"], "ProxyIssueDecisionTree", protected="p"),
     ValueError, repeated_text("protected column 'p' (argument 'protected')", "p")),
    *[(lambda name=name: repeated(["a", "b", "p", "a"], name, score_feature="a",
                                  protected="p", privileged=1, unprivileged=0),
       ValueError, repeated_text("score feature 'a' (argument 'score_feature')", "a"))
      for name in ["ProxyIssueDecisionTree", "CorrelationIssueDecisionTree"]],
    (lambda: repeated(["a", "b", "p", "b"], "KeloEDADecisionTree", categorical=["b"]),
     ValueError, repeated_text("categorical column 'b' (argument 'categorical')", "b")),
    (lambda: repeated(["a", "b", "p", "b"], "KeloEDADecisionTree"), ValueError,
     repeated_text("categorical column 'b' (derived from x)", "b")),
], ids=["skew tree indent", "correlation tree indent", "proxy tree indent", "resample ratio",
        *[f"{tree} tree depth {depth}" for tree in ISSUE_TREES for depth in BEYOND_C_LONG],
        "skew tree max_depth", "proxy tree min_samples",
        *[f"proxy tree segment {segment}" for segment in BEYOND_C_LONG],
        "resample target beyond 64 bits", "resample target not finite",
        "resample_group target 2**62", "resample_group target numpy 2**62",
        "resample_group target -1e300",
        "exploratory tree mask", "exploratory tree mask length", "exploratory tree indent",
        "exploratory tree segment name", "skew tree repeated protected column",
        "correlation tree repeated first column", "proxy tree groups from a repeated column",
        "proxy tree repeated score feature", "correlation tree repeated score feature",
        "exploratory tree repeated categorical column",
        "exploratory tree repeated guessed categorical column"])
def test_an_error_names_the_function_and_the_argument_at_fault(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message


@pytest.mark.parametrize("tree", [eda_tree, skew_tree])
@pytest.mark.parametrize("indent", [10001, 2 ** 31, 2 ** 62])
def test_an_outline_indent_beyond_the_bound_is_refused(tree, indent, capsys):
    t = tree()
    with pytest.raises(ValueError, match=r"^tree_traversal\(\) indent must be at most 10000 tabs, "
                                         rf"not {indent}$"):
        t.tree_traversal(indent)
    assert capsys.readouterr().out == ""
    t.tree_traversal(3)
    assert capsys.readouterr().out.startswith("\t\t\t ")


@pytest.mark.parametrize("call, message", [
    (lambda x, y: kelo_core.KeloEDADecisionTree(x, y, min_samples="a"),
     "__init__() argument 'min_samples' must be float, not str"),
    (lambda x, y: kelo_core.KeloEDADecisionTree(x, y, max_depth=[1]),
     "__init__() argument 'max_depth' must be float, not list"),
])
def test_a_value_the_body_cannot_use_is_named_by_its_argument(call, message):
    x, y = tree_table()
    with pytest.raises(TypeError) as caught:
        call(x, y)
    assert str(caught.value).startswith(message), caught.value
    assert not FOREIGN.search(str(caught.value))


@pytest.mark.parametrize("tree", ["CorrelationIssueDecisionTree", "SkewIssueDecisionTree"])
@pytest.mark.parametrize("x, y, message", [
    (pd.DataFrame({"a": [1.0], "b": ["x"]}), pd.Series([1]),
     "cannot choose privileged: the protected column 'a' holds no value besides 1.0"),
    (pd.DataFrame({"a": [float("nan")] * 4, "b": list("xyxy")}), pd.Series([1, 0, 1, 0]),
     "cannot choose unprivileged: the protected column 'a' holds no value that is not missing"),
])
def test_a_table_without_values_to_draw_the_groups_from_says_so(tree, x, y, message):
    with pytest.raises(KeyError) as caught:
        getattr(kelo_core, tree)(x, y)
    assert caught.value.args == (message,)
