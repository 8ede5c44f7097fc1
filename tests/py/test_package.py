"""The package as a whole: the one exported symbol, the module tree, pickling by name."""
import glob
import importlib
import importlib.util
import os
import pickle
import subprocess
import sys

import pytest

import kelo_core
from kelo_core.biasparams import BiasParams


def test_only_pyinit_is_exported():
    so = kelo_core.__file__
    out = subprocess.run(["nm", "-D", "--defined-only", so], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert [line.split()[-1] for line in out] == ["PyInit_kelo_core"]


def test_sanitizer_build_reports_name_function_and_line():
    """An instrumented module keeps its line tables, so a sanitizer report names the function
    and the source line of each frame rather than a raw address."""
    so = kelo_core.__file__
    needed = subprocess.run(["readelf", "-d", so], capture_output=True, text=True,
                            check=True).stdout
    if "libasan" not in needed:
        pytest.skip("not the sanitizer build")
    symbols = subprocess.run(["nm", "-D", "--defined-only", so], capture_output=True, text=True,
                             check=True).stdout.split()
    address = symbols[symbols.index("PyInit_kelo_core") - 2]
    where = subprocess.run(["addr2line", "-f", "-e", so, address], capture_output=True,
                           text=True, check=True).stdout.split()
    assert where[0] == "PyInit_kelo_core"
    assert os.path.basename(where[1]).startswith("module.cpp:")
    assert not where[1].endswith(":0")


@pytest.mark.parametrize("name", ["kelo_core.db.events", "kelo_core.pipeline",
                                  "kelo_core.biasparams", "kelo_core.db", "kelo_core.pipelines",
                                  "kelo_core.store"])
def test_submodules_import_like_files(name):
    mod = importlib.import_module(name)
    assert sys.modules[name] is mod
    assert importlib.util.find_spec(name) is not None


def test_missing_submodule_is_module_not_found():
    with pytest.raises(ModuleNotFoundError, match="No module named 'kelo_core.nope'"):
        importlib.import_module("kelo_core.nope")


def test_version_and_export_list_are_consistent():
    assert kelo_core.__version__ == "1.2.4"
    assert kelo_core.__doc__.splitlines()[0] == "KELO CORE"
    assert len(set(kelo_core.__all__)) == len(kelo_core.__all__)
    for name in kelo_core.__all__:
        assert hasattr(kelo_core, name)
    for hidden in ("register_db_handlers", "IS_INTERACTIVE", "sys"):
        assert hidden not in kelo_core.__all__
    assert kelo_core.sys is sys


def test_bias_params_is_a_named_record():
    by_position = BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    by_name = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                         positive_outcome_label=">50K", negative_outcome_label="<=50K")
    assert by_position == by_name and by_position.protected == "sex"
    assert repr(by_position).startswith("BiasParams(protected='sex', privileged='Male'")
    assert pickle.loads(pickle.dumps(by_position)) == by_position
    with pytest.raises(TypeError):
        BiasParams("sex", "Male", "Female", 1)
    with pytest.raises(AttributeError):
        by_position.protected = "race"


def _run(code, interactive=False):
    env = dict(os.environ)
    env.pop("PYTEST_CURRENT_TEST", None)
    env["PYTHONPATH"] = os.path.dirname(kelo_core.__file__)
    args = [sys.executable, "-i"] if interactive else [sys.executable, "-c", code]
    return subprocess.run(args, input=code if interactive else None, capture_output=True,
                          text=True, env=env, timeout=120)


def test_banner_only_when_interactive():
    quiet = _run("import kelo_core")
    assert quiet.returncode == 0 and quiet.stdout == ""
    loud = _run("import kelo_core\nimport kelo_core\nprint(kelo_core.IS_INTERACTIVE)\n",
                interactive=True)
    assert loud.stdout.count("Thank you for trying out kelo_core") == 1
    assert "True" in loud.stdout


def fresh_python(code, **env):
    """Runs `code` in a new interpreter that imports this build of the package."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(kelo_core.__file__), **env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          timeout=120)


def test_failed_start_up_raises_the_underlying_error(tmp_path):
    # A data directory that cannot be made: its parent is an ordinary file.
    blocker = tmp_path / "file"
    blocker.write_text("")
    code = ("import sys\n"
            "try:\n"
            "    import kelo_core\n"
            "except OSError as e:\n"
            "    print(type(e).__name__, sorted(m for m in sys.modules if m.startswith('kelo_core')))\n")
    out = fresh_python(code, XDG_DATA_HOME=str(blocker / "below"))
    assert out.stdout.strip() == "NotADirectoryError []", out.stderr


# Names the modules take from heavy dependencies: read on first use, not at import.
LAZY_NAMES = [
    ("kelo_core.metrics", "NearestNeighbors", "sklearn.neighbors", "NearestNeighbors"),
    ("kelo_core.metrics", "StandardScaler", "sklearn.preprocessing", "StandardScaler"),
    ("kelo_core.pipelines.steps", "KMeans", "sklearn.cluster", "KMeans"),
    ("kelo_core.pipelines.steps", "entropy", "scipy.stats", "entropy"),
    ("kelo_core.pipelines.steps", "NearestNeighbors", "sklearn.neighbors", "NearestNeighbors"),
    ("kelo_core.model", "RandomForestClassifier", "sklearn.ensemble", "RandomForestClassifier"),
    ("kelo_core.model", "LogisticRegression", "sklearn.linear_model", "LogisticRegression"),
    ("kelo_core.model", "XGBClassifier", "xgboost", "XGBClassifier"),
    ("kelo_core.pipelines.eda_pipeline", "ks_2samp", "scipy.stats", "ks_2samp"),
]


def test_heavy_dependencies_load_when_first_used():
    heavy = sorted({row[2] for row in LAZY_NAMES})
    code = ("import sys, importlib, kelo_core\n"
            f"print([m for m in {heavy!r} if m in sys.modules])\n"
            f"for mod, name, _, _ in {LAZY_NAMES!r}:\n"
            "    assert name in dir(importlib.import_module(mod)), (mod, name)\n"
            "print([m for m in sys.modules if m.split('.')[0] in ('xgboost', 'sklearn')\n"
            "       and m.startswith(('xgboost', 'sklearn.cluster', 'sklearn.ensemble'))])\n"
            "from kelo_core.model import XGBClassifier\n"
            "print('xgboost' in sys.modules, XGBClassifier.__module__.split('.')[0])\n")
    out = fresh_python(code)
    assert out.stdout.splitlines() == ["[]", "[]", "True xgboost"], out.stderr


@pytest.mark.parametrize("module,name,source,attr", LAZY_NAMES)
def test_lazy_names_are_the_dependencys_own_objects(module, name, source, attr):
    mod = importlib.import_module(module)
    first = getattr(mod, name)
    assert first is getattr(importlib.import_module(source), attr)
    assert getattr(mod, name) is first and mod.__dict__[name] is first
    assert name in dir(mod)


def test_unknown_module_attribute_is_attribute_error():
    from kelo_core import metrics
    with pytest.raises(AttributeError, match="module 'kelo_core.metrics' has no attribute 'nope'"):
        metrics.nope
    assert not hasattr(metrics, "nope")
