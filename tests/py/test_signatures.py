"""inspect.signature and help() show the parameters of every public function, constructor and
method of the package, with their defaults and annotations."""
import inspect
import pydoc
import re
import sys
import types
import typing

import pandas as pd
import pytest

import kelo_core
from kelo_core import (BiasEDAPipeline, BiasParams, DataPipeline, DatasetLoader, SimpleDataset,
                       SimpleDatasetBuilder, Store, dataset_loader_from_pandas)
from kelo_core.pipelines import eda_pipeline


def public_names(module):
    names = getattr(module, "__all__", None)
    if names is None:
        names = [n for n in vars(module) if not n.startswith("_")]
    return names


def own(obj):
    return (getattr(obj, "__module__", None) or "").startswith("kelo_core")


def public_callables():
    """(name, callable) for every public function, class constructor and public method."""
    modules = [kelo_core] + [m for n, m in sorted(sys.modules.items())
                             if n.startswith("kelo_core.") and isinstance(m, types.ModuleType)]
    seen = set()
    for module in modules:
        for name in public_names(module):
            obj = getattr(module, name, None)
            if obj is None or isinstance(obj, types.ModuleType) or not own(obj):
                continue
            if id(obj) in seen:
                continue
            seen.add(id(obj))
            if isinstance(obj, type):
                for attr, value in vars(obj).items():
                    if attr.startswith("_") and attr != "__init__":
                        continue
                    if isinstance(value, (property, type)) or not callable(getattr(obj, attr)):
                        continue
                    yield f"{module.__name__}.{name}.{attr}", getattr(obj, attr)
            elif callable(obj):
                yield f"{module.__name__}.{name}", obj


CALLABLES = sorted(public_callables(), key=lambda item: item[0])


def test_the_walk_reaches_the_package_callables():
    names = {name for name, _ in CALLABLES}
    for expected in ["kelo_core.DatasetLoader.__init__", "kelo_core.DataPipeline.__init__",
                     "kelo_core.dataset_loader_from_pandas", "kelo_core.BiasEDAPipeline.__init__",
                     "kelo_core.BiasEDAPipeline.get_EDA_summary",
                     "kelo_core.pipelines.eda_pipeline.hellinger_distance"]:
        assert expected in names


@pytest.mark.parametrize("name, fn", CALLABLES, ids=[name for name, _ in CALLABLES])
def test_every_public_callable_shows_its_parameters(name, fn):
    signature = inspect.signature(fn)
    kinds = [p.kind for p in signature.parameters.values() if p.name not in ("self", "cls")]
    assert kinds != [inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD], name
    text = pydoc.plain(pydoc.render_doc(fn))
    for parameter in signature.parameters.values():
        assert parameter.name in text, (name, parameter.name)


def property_accessors():
    """(name, function) for the getter, setter and deleter of every property of a public class."""
    for module in [kelo_core] + [m for n, m in sorted(sys.modules.items())
                                 if n.startswith("kelo_core.") and isinstance(m, types.ModuleType)]:
        for name in public_names(module):
            cls = getattr(module, name, None)
            if not isinstance(cls, type) or not own(cls):
                continue
            for attr, value in vars(cls).items():
                if isinstance(value, property):
                    for role in ("fget", "fset", "fdel"):
                        if getattr(value, role) is not None:
                            yield f"{module.__name__}.{name}.{attr}.{role}", getattr(value, role)


def test_no_parameter_is_named_by_its_position():
    # A parameter without a name of its own shows as arg0, arg1, ... and takes no keyword.
    offenders = [f"{name}: {parameter}"
                 for name, fn in CALLABLES + list(property_accessors())
                 for parameter in inspect.signature(fn).parameters
                 if re.fullmatch(r"arg\d+", parameter)]
    assert offenders == []
    builder = SimpleDatasetBuilder().add_name(dataset_name="d").add_target_name(target_name="t")
    assert (builder.name, builder.target_name) == ("d", "t")


P = inspect.Parameter


@pytest.mark.parametrize("fn, expected", [
    (DatasetLoader, ["data", "label", "names_col", "cat_col", "cont_col", "bias_params",
                     "train_valid_test_splits", "transforms", "random_seed", "name"]),
    (BiasEDAPipeline.__init__, ["self", "dataset", "store", "sensitive_features",
                                "distance_metric", "significance_threshold", "min_samples",
                                "simplify_segments", "random_seed", "kwargs"]),
    (BiasEDAPipeline.get_EDA_summary, ["self"]),
    (eda_pipeline.calculate_hellinger_distance, ["dist1", "dist2"]),
    (eda_pipeline.calculate_subset_distance_dist,
     ["parent_dist", "dist2", "distance_statistic", "num_samples"]),
    (eda_pipeline.hellinger_distance, ["dist1", "dist2"]),
    (Store().set_default, ["field", "default_value"]),
    (Store().get, ["name", "default"]),
    (SimpleDatasetBuilder.add_name, ["self", "dataset_name"]),
    (SimpleDatasetBuilder.add_target_name, ["self", "target_name"]),
])
def test_signatures_name_the_parameters_in_order(fn, expected):
    assert list(inspect.signature(fn).parameters) == expected


def test_defaults_and_kinds_are_those_the_call_binds_by():
    sig = inspect.signature(BiasEDAPipeline.__init__)
    assert sig.parameters["significance_threshold"].default == 0.05
    assert sig.parameters["min_samples"].default == 1
    assert sig.parameters["simplify_segments"].default is True
    assert sig.parameters["random_seed"].default == 13
    assert sig.parameters["dataset"].kind is P.POSITIONAL_OR_KEYWORD
    assert sig.parameters["kwargs"].kind is P.VAR_KEYWORD
    assert inspect.signature(eda_pipeline.calculate_subset_distance_dist).parameters[
        "num_samples"].default == 1000
    # A bound method leaves out the instance; a class shows its constructor.
    assert list(inspect.signature(BiasEDAPipeline).parameters)[:2] == ["dataset", "store"]


def test_annotations_are_shown():
    floats = typing.List[float]
    texts = typing.List[str]
    metric = typing.Callable[[floats, floats], typing.Tuple[float, float]]
    sig = inspect.signature(BiasEDAPipeline.__init__)
    assert {name: p.annotation for name, p in sig.parameters.items()
            if p.annotation is not P.empty} == {
        "dataset": SimpleDataset, "store": Store, "sensitive_features": texts,
        "distance_metric": metric, "significance_threshold": float, "min_samples": int,
        "simplify_segments": bool}
    assert inspect.signature(BiasEDAPipeline.get_EDA_summary).return_annotation is pd.DataFrame
    step = inspect.signature(eda_pipeline.GetEDASegmentsStep.__init__)
    assert step.parameters["distance_metric"].annotation == metric
    assert step.parameters["min_samples"].annotation is int
    hellinger = inspect.signature(eda_pipeline.calculate_hellinger_distance)
    assert hellinger.parameters["dist1"].annotation == typing.Collection[typing.Any]
    assert hellinger.return_annotation is float
    assert (inspect.signature(eda_pipeline.hellinger_distance).return_annotation
            == typing.Tuple[float, float])
    assert inspect.signature(DatasetLoader).parameters["bias_params"].annotation is BiasParams


def test_help_shows_the_parameters_and_the_documentation():
    text = pydoc.plain(pydoc.render_doc(BiasEDAPipeline.__init__))
    assert "*args" not in text
    assert "dataset: kelo_core.simple_dataset.SimpleDataset = None" in text
    assert "significance_threshold: float = 0.05" in text
    text = pydoc.plain(pydoc.render_doc(DataPipeline.__init__))
    assert "dataset_loader" in text
    text = pydoc.plain(pydoc.render_doc(eda_pipeline.hellinger_distance))
    assert "hellinger_distance(dist1, dist2)" in text
    assert "permutation p-value" in text


def test_methods_keep_their_names_and_bind_like_python_functions():
    init = BiasEDAPipeline.__dict__["__init__"]
    assert init.__name__ == "__init__"
    assert init.__qualname__ == "BiasEDAPipeline.__init__"
    assert init.__module__ == "kelo_core.pipelines.eda_pipeline"
    assert BiasEDAPipeline.__init__ is init
    store = Store()
    bound = store.set_default
    assert bound.__self__ is store and bound.__func__ is Store.__dict__["set_default"]
    bound("k", 3)
    assert store.k == 3


def test_loader_from_a_frame_shows_its_parameters():
    assert "data" in inspect.signature(dataset_loader_from_pandas).parameters
