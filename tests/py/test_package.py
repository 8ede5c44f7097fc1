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


def test_failed_start_up_raises_the_underlying_error(tmp_path):
    # A data directory that cannot be made: its parent is an ordinary file.
    blocker = tmp_path / "file"
    blocker.write_text("")
    env = dict(os.environ, XDG_DATA_HOME=str(blocker / "below"))
    env["PYTHONPATH"] = os.path.dirname(kelo_core.__file__)
    code = ("import sys\n"
            "try:\n"
            "    import kelo_core\n"
            "except OSError as e:\n"
            "    print(type(e).__name__, sorted(m for m in sys.modules if m.startswith('kelo_core')))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.stdout.strip() == "NotADirectoryError []", out.stderr
