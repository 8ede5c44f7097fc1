"""The README's install path: pip installs the extension built by the project's CMake build into
a virtual environment that sees the system's packages, and the installed package works. The
install reuses the module of this run's build tree (KELO_BUILD_DIR), so the test checks the
packaging without compiling the extension a second time."""
import os
import shutil
import subprocess
import sys

ROOT = os.environ["KELO_TEST_ROOT"]
BUILD_DIR = os.path.abspath(os.environ.get("KELO_BUILD_DIR", os.path.join(ROOT, "build")))


def test_pip_install_into_a_virtual_environment(tmp_path):
    # Build from a copy of the sources so that the checkout's own build trees stay untouched.
    src = tmp_path / "src"
    shutil.copytree(ROOT, src, ignore=shutil.ignore_patterns(
        "build*", ".git", "__pycache__", "*.egg-info", ".pytest_cache"))
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                   check=True)
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTEST_CURRENT_TEST")}
    env["KELO_BUILD_DIR"] = BUILD_DIR
    install = subprocess.run([python, "-m", "pip", "install", "-q", "--no-build-isolation",
                              str(src)], capture_output=True, text=True, env=env, timeout=600)
    assert install.returncode == 0, install.stdout + install.stderr
    code = ("import kelo_core, os; "
            "assert os.path.dirname(kelo_core.__file__).startswith(%r); "
            "print(kelo_core.__version__, kelo_core.load_sample('adult').shape)" % str(venv))
    run = subprocess.run([python, "-c", code], capture_output=True, text=True, env=env,
                         cwd=str(tmp_path), timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "1.2.4 (30162, 15)"
