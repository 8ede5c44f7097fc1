"""Test set-up: the built extension comes first on sys.path, and the per-user data directory
(created at import) points into a temporary folder so that no test touches a real home."""
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.path.abspath(os.environ.get("KELO_BUILD_DIR", os.path.join(ROOT, "build")))
if BUILD_DIR not in sys.path:
    sys.path.insert(0, BUILD_DIR)

_DATA_HOME = tempfile.mkdtemp(prefix="kelo-test-home-")
os.environ["XDG_DATA_HOME"] = _DATA_HOME
os.environ.setdefault("KELO_TEST_ROOT", ROOT)
