"""Test set-up: the built extension comes first on sys.path, and the home folder and the
per-user data directory (created at import) point into a temporary folder, removed at the end
of the run, so that no test or child interpreter touches a real home."""
import atexit
import os
import re
import shutil
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.path.abspath(os.environ.get("KELO_BUILD_DIR", os.path.join(ROOT, "build")))
if BUILD_DIR not in sys.path:
    sys.path.insert(0, BUILD_DIR)

_TEST_ROOT = tempfile.mkdtemp(prefix="kelo-test-home-")
atexit.register(shutil.rmtree, _TEST_ROOT, ignore_errors=True)
_DATA_HOME = os.path.join(_TEST_ROOT, "data")
os.environ["HOME"] = os.path.join(_TEST_ROOT, "home")
os.environ["XDG_DATA_HOME"] = _DATA_HOME
os.makedirs(os.environ["HOME"])
os.environ.setdefault("KELO_TEST_ROOT", ROOT)


# ---- a stand-in project -----------------------------------------------------------------
import pytest  # noqa: E402


# ---- warnings about the package's own calls -----------------------------------------------
# A FutureWarning or DeprecationWarning that a dependency raises about a call of the package
# fails the test. The extension has no Python frames of its own, so such a warning is
# attributed to the Python frame that called into it: a test module or a helper module of
# this folder. What a dependency deprecates inside its own code (a library calling another
# library) is attributed to that library's frame and stays a warning.
def our_modules():
    here = os.path.dirname(os.path.abspath(__file__))
    names = sorted(os.path.splitext(f)[0] for f in os.listdir(here) if f.endswith(".py"))
    return r"(kelo_core(\..+)?|" + "|".join(re.escape(n) for n in names) + ")$"


def pytest_configure(config):
    modules = our_modules()
    for category in ("FutureWarning", "DeprecationWarning"):
        config.addinivalue_line("filterwarnings", f"error::{category}:{modules}")
    config.addinivalue_line(
        "markers", "processes: starts interpreters by the dozen to test the database's locking "
        "(left out of the sanitizer run, which checks the same code paths in one process)")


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


# ---- databases ----------------------------------------------------------------------------
# Database tests run against SQLite (the default) and PostgreSQL. The PostgreSQL server is
# started on first use and stopped at the end of the run (see pg_cluster.py).


@pytest.fixture(scope="session")
def postgres():
    from pg_cluster import PostgresCluster

    cluster = PostgresCluster().start()
    yield cluster
    cluster.stop()


@pytest.fixture(params=["sqlite", "postgresql"])
def db_dsn(request, tmp_path):
    """The address of a new, empty database, for each database kind in turn."""
    if request.param == "sqlite":
        yield "sqlite:///" + str(tmp_path / "kelo.db")
        return
    cluster = request.getfixturevalue("postgres")
    name = cluster.create_database()
    yield cluster.dsn(name)
    cluster.drop_database(name)


@pytest.fixture
def db_engine(db_dsn):
    """An engine on a new, empty database, made with the package's JSON serialiser."""
    import sqlalchemy as sa
    from kelo_core.db.serializer import json_serializer

    kwargs = {"json_serializer": json_serializer}
    if db_dsn.startswith("sqlite:"):
        kwargs["connect_args"] = {"check_same_thread": False}
    engine = sa.create_engine(db_dsn, **kwargs)
    yield engine
    engine.dispose()


@pytest.fixture
def db_session(db_engine):
    """A session on a new database, migrated as the first session request of a process does."""
    from sqlalchemy.orm import scoped_session, sessionmaker
    from kelo_core.db.migrate import migrate

    registry = scoped_session(sessionmaker(bind=db_engine))
    migrate(db_engine, registry)
    yield registry()
    registry.remove()
