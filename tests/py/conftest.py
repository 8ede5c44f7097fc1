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


# ---- a stand-in project -----------------------------------------------------------------
import pytest  # noqa: E402


class StubProject:
    """Any object with an `id` and a `run_validated` flag can own a pipeline. A stub project's
    runs are allowed when `allowed` is true (the permission handler below sets the flag)."""

    def __init__(self, id=None, allowed=True):
        self.id = id
        self.run_validated = False
        self.allowed = allowed


_GRANT_REGISTERED = []


def _grant_stub_projects(project):
    if isinstance(project, StubProject) and project.allowed:
        project.run_validated = True


@pytest.fixture
def project():
    """A StubProject whose pipelines may run (the permission handler is subscribed once)."""
    if not _GRANT_REGISTERED:
        from kelo_core.db.events import Events, register_handler
        register_handler(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, _grant_stub_projects)
        _GRANT_REGISTERED.append(True)
    return StubProject()
