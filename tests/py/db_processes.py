"""Checks that need a process of their own: the engine, the session registry and the migration
are made once per process, at the first request for a session.

Each `check_*` function runs in a fresh interpreter started by `run` (the tests call it) and
raises AssertionError on a failed check.
"""
import contextlib
import os
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))


def run(check, *args, env=None, build_dir, module="db_processes"):
    """Runs `module`.`check`(*args) in a fresh interpreter; fails with what it printed."""
    code = (f"import sys; sys.path[:0] = [{build_dir!r}, {HERE!r}]; "
            f"import {module}; {module}.{check}(*{args!r})")
    result = subprocess.run([sys.executable, "-c", code], env={**os.environ, **(env or {})},
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stdout


def _count_migrations():
    import kelo_core.db.migrate as migrate_module

    calls = []
    real = migrate_module.migrate

    def counting(engine, registry):
        calls.append(threading.get_ident())
        real(engine, registry)

    migrate_module.migrate = counting
    return calls


def check_default_location(data_home):
    import stat

    import sqlalchemy

    engine_kwargs = []
    real_create_engine = sqlalchemy.create_engine
    sqlalchemy.create_engine = lambda *a, **kw: (engine_kwargs.append(kw),
                                                 real_create_engine(*a, **kw))[1]
    assert not os.path.exists(data_home)
    import kelo_core
    from kelo_core.db import models

    migrations = _count_migrations()
    # The data directory is made at import, parents included, for its owner only.
    assert models.USER_DATA_DIR == os.path.join(data_home, "kelo_core")
    assert stat.S_IMODE(os.stat(models.USER_DATA_DIR).st_mode) == 0o700
    assert models.SQLITE_DB_PATH == os.path.join(models.USER_DATA_DIR, "kelo.db")
    assert models._dsn == "sqlite:///" + models.SQLITE_DB_PATH
    models.close_session()  # before any session: nothing to do, nothing made
    assert models._engine is None and models._session is None
    engine = models.get_engine()
    assert models.get_engine() is engine
    assert engine_kwargs[0]["connect_args"] == {"check_same_thread": False}
    assert not os.path.exists(models.SQLITE_DB_PATH)  # making the engine opens nothing

    session = models.get_session()
    assert stat.S_IMODE(os.stat(models.SQLITE_DB_PATH).st_mode) == 0o600
    assert _page_size(models.SQLITE_DB_PATH) == 65536  # a new file: large pickles, large pages
    assert models.get_session() is session and session.get_bind() is engine
    other = []
    thread = threading.Thread(target=lambda: other.append(models.get_session()))
    thread.start()
    thread.join()
    assert other[0] is not session and other[0].get_bind() is engine
    assert len(migrations) == 1

    # Nested operations share the thread's session; the end of a context closes it.
    with session:
        demo = models.User.lookup("demo")
        assert models.get_session() is session and demo in session
    assert demo not in session
    models.close_session()
    assert models.get_session() is session
    assert models.User.identify(demo.id).username == "demo"

    # A later address changes nothing: the engine is made once.
    models.set_dsn("sqlite:///" + os.path.join(data_home, "other.db"))
    assert models._dsn.endswith("other.db")
    assert models.get_engine() is engine and models.get_session().get_bind() is engine
    assert len(migrations) == 1
    assert "kelo_core.db.factories" not in sys.modules
    assert kelo_core.__version__


def _page_size(path):
    import sqlite3

    with contextlib.closing(sqlite3.connect(path)) as connection:
        return connection.execute("PRAGMA page_size").fetchone()[0]


def check_existing_file_keeps_its_pages(path):
    """A database file made elsewhere keeps its page size and its rows when first used."""
    import sqlite3

    with contextlib.closing(sqlite3.connect(path)) as connection:
        connection.execute("CREATE TABLE notes (text TEXT)")
        connection.execute("INSERT INTO notes VALUES ('kept')")
        connection.commit()
    import kelo_core  # noqa: F401
    from kelo_core.db import models

    models.set_dsn("sqlite:///" + path)
    assert models.User.lookup("demo") is not None  # migrated in place
    assert _page_size(path) == 4096
    with contextlib.closing(sqlite3.connect(path)) as connection:
        assert connection.execute("SELECT text FROM notes").fetchall() == [("kept",)]


def at_once(threads, work):
    """Calls work(i) on `threads` threads, i = 0, 1, ..., all let go together; returns the errors
    they raised, as texts."""
    ready = threading.Barrier(threads)
    errors = []

    def run(i):
        try:
            ready.wait()
            work(i)
        except Exception as error:  # reported by the caller
            errors.append(f"{type(error).__name__}: {error}")

    workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return errors


def check_concurrent_first_open(dsn):
    import kelo_core  # noqa: F401
    from kelo_core.db import models

    migrations = _count_migrations()
    models.set_dsn(dsn)
    sessions = []

    def open_database(_):
        session = models.get_session()
        sessions.append(session)
        models.User.get_current_user(session)

    errors = at_once(4, open_database)
    assert not errors, errors
    assert len(migrations) == 1 and len({id(s) for s in sessions}) == 4
    session = models.get_session()
    assert session.query(models.User).count() == 1
    assert session.query(models.SchemaVersion).one().version == 5


def check_factories(dsn, password):
    if password is not None:
        os.environ["KELO_FACTORY_PASSWORD"] = password
    import sqlalchemy

    import kelo_core  # noqa: F401
    from kelo_core.db import models

    # An address the database library refuses: the import fails, leaves no module behind and
    # is tried again with the address current at the next import.
    models.set_dsn("nosuchdb://nowhere")
    try:
        import kelo_core.db.factories  # noqa: F401
        raise AssertionError("import should fail")
    except sqlalchemy.exc.NoSuchModuleError:
        pass
    assert "kelo_core.db.factories" not in sys.modules and models._engine is None
    models.set_dsn(dsn)
    import kelo_core.db.factories as factories

    session = factories.session
    assert session is models.get_session()
    # The import opened and migrated the database before any factory ran.
    assert session.query(models.SchemaVersion).one().version == 5
    assert [p.name for p in session.query(models.ProjectRecord)] == ["Default Project"]

    def counts():
        return tuple(session.query(c).count()
                     for c in (models.User, models.ProjectRecord, models.Contributor))

    before = counts()
    users = factories.UserFactory.create_batch(2)
    first, second = factories.ProjectRecordFactory(), factories.ProjectRecordFactory()
    contributor = factories.ContributorFactory()
    chosen = factories.UserFactory(username="chosen")
    built = factories.UserFactory.build()
    assert built not in session and built.id is None
    session.commit()
    assert counts() == (before[0] + 4, before[1] + 3, before[2] + 1)

    expected = "vumo" if password is None else password
    assert factories.FACTORY_PASSWORD == expected
    for user in users + [chosen, contributor.user]:
        assert user.full_name and user.username
        assert user.password != expected and user.check_password(expected)
    assert chosen.username == "chosen"
    number = int(first.name.split("#")[1])
    assert first.name == f"project #{number}"
    assert (second.name, contributor.project.name) == (f"project #{number + 1}",
                                                       f"project #{number + 2}")
    assert contributor.read_only is False and contributor.project.owner is None
    assert (contributor.user_id, contributor.project_id) == (contributor.user.id,
                                                             contributor.project.id)

    # Records not committed are dropped when another operation's context closes the session.
    factories.UserFactory(username="pending")
    with models.get_session():
        pass
    assert session.query(models.User).filter_by(username="pending").count() == 0
    factories.UserFactory(username="after-close")
    session.commit()

    assert models.User.lookup("chosen").id == chosen.id
    assert models.User.identify(chosen.id).username == "chosen"
    assert models.User.lookup("no such user") is None and models.User.identify(10 ** 6) is None


def _open_from_threads(dsn, threads=8):
    """Opens `dsn` as this process's database and asks for the current project from `threads`
    threads at once; returns the errors met (all threads must get the same project object)."""
    import kelo_core
    from kelo_core.db import models

    models.set_dsn(dsn)
    projects = []
    errors = at_once(threads, lambda _: projects.append(kelo_core.get_current_project()))
    distinct = len({id(p) for p in projects})
    if distinct > 1:
        errors.append(f"{distinct} current project objects")
    return errors


def _prepare_for_forking():
    """Imports what every child needs before the children are forked from this process (which
    has opened no database), so that each makes its own engine on its first session request."""
    import gc

    import sqlalchemy as sa
    import sqlalchemy.orm

    import kelo_core  # noqa: F401
    from kelo_core.db import models

    assert models._engine is None
    import sqlalchemy.dialects.postgresql.psycopg2  # noqa: F401  (imported once, not per child)
    import sqlalchemy.dialects.sqlite.pysqlite  # noqa: F401
    sa.orm.configure_mappers()
    gc.freeze()  # the children's collections then leave the inherited objects alone


def _in_forked_processes(processes, work):
    """Forks `processes` children that start `work(index)` all at once (index 0, 1, ...); each
    reports the error texts that work returns. Returns all the texts and the children's exit
    statuses."""
    go_read, go_write = os.pipe()
    report_read, report_write = os.pipe()
    children = []
    for index in range(processes):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(go_write)
                os.close(report_read)
                os.read(go_read, 1)
                errors = work(index)
                os.write(report_write, "".join(e.replace("\n", " ") + "\n"
                                               for e in errors).encode())
                code = 0
            finally:
                os._exit(code)
        children.append(pid)
    os.close(go_read)
    os.close(report_write)
    os.write(go_write, b"x" * processes)  # all start together
    os.close(go_write)
    with os.fdopen(report_read, "rb") as report:
        texts = report.read().decode().splitlines()
    return texts, [os.waitpid(pid, 0)[1] for pid in children]


def _migrated_without_default_rows(dsn):
    """Migrates the new database `dsn`, then deletes the rows its first use wrote: the demo
    user, the default project, the identifier and the current project."""
    import sqlalchemy as sa
    from sqlalchemy.orm import scoped_session, sessionmaker

    from kelo_core.db.migrate import migrate
    from kelo_core.db.serializer import json_serializer

    engine = sa.create_engine(dsn, json_serializer=json_serializer)
    registry = scoped_session(sessionmaker(bind=engine))
    migrate(engine, registry)
    registry.remove()
    with engine.begin() as conn:
        for sql in ("DELETE FROM config", "DELETE FROM project", 'DELETE FROM "user"'):
            conn.execute(sa.text(sql))
    engine.dispose()


def check_many_openers(dsns, processes=4, lose_default_rows=False):
    """Each database in `dsns` is new (with `lose_default_rows`: migrated, then robbed of the
    rows its first use wrote); `processes` processes with 8 threads each take it into use at
    once. Afterwards it holds exactly one of each row that first use writes."""
    import sqlalchemy as sa

    _prepare_for_forking()
    counts = {
        "version rows": "SELECT count(*) FROM schema_version",
        "identifiers": "SELECT count(*) FROM config WHERE key = 'uuid'",
        "current projects": "SELECT count(*) FROM config WHERE key = 'current-project'",
        "users": 'SELECT count(*) FROM "user"',
        "projects": "SELECT count(*) FROM project",
    }
    failures = []
    for dsn in dsns:
        if lose_default_rows:
            _migrated_without_default_rows(dsn)
        texts, statuses = _in_forked_processes(processes, lambda _: _open_from_threads(dsn))
        engine = sa.create_engine(dsn)
        with engine.connect() as conn:
            found = {name: conn.execute(sa.text(sql)).scalar() for name, sql in counts.items()}
        engine.dispose()
        if texts or any(statuses) or set(found.values()) != {1}:
            failures.append((dsn, found, statuses, texts[:3]))
    assert not failures, failures


def check_concurrent_kpi_updates(dsn, processes, threads, runs):
    """`processes` processes with `threads` threads each record and run `runs` pipelines of the
    current project at once on the new database `dsn`, each run reporting one KPI entry. The
    project keeps every entry and counts every run, and keeps the largest gap reported."""
    _prepare_for_forking()
    import kpi_runs
    from kelo_core.db import models

    def work(_):
        models.set_dsn(dsn)
        return kpi_runs.run_in_threads(threads, runs)

    texts, statuses = _in_forked_processes(processes, work)
    assert not texts and not any(statuses), (statuses, texts[:5])
    models.set_dsn(dsn)
    with models.get_session() as session:
        (project,) = session.query(models.ProjectRecord).all()
        pipelines = {p.id: p.name for p in session.query(models.PipelineRecord)}
        kpis = project.kpis
    entries = kpis["data_pipeline_kpis"]
    expected = processes * threads * runs
    assert len(pipelines) == expected
    assert (len(entries), kpis["nr_pipelines_run"]) == (expected, expected)
    assert {e["pipeline_id"]: e["pipeline_name"] for e in entries} == pipelines
    assert kpis["types_pipeline_run"] == ["data"]
    assert kpis["diff_priv_unpriv_due_mislabel"] == max(
        e["diff_priv_unpriv_due_mislabel"] for e in entries)


def check_failed_first_use_is_retried(dsn, folder):
    """A first use of the database that fails is undone: the next call tries it all again,
    and when that fails too, its error is the real cause."""
    import sqlalchemy as sa

    import kelo_core
    from kelo_core.db import migrate as migrate_module
    from kelo_core.db import models

    # An address that cannot be opened (a directory): the engine goes with the failed first
    # use, so the next call opens the address chosen since.
    models.set_dsn("sqlite:///" + folder)
    try:
        models.get_session()
        raise AssertionError("a directory opened as a database")
    except sa.exc.OperationalError:
        pass
    assert models._engine is None and models._session is None
    models.set_dsn(dsn)

    # A migration that fails half-way, twice, for causes that go away.
    causes = [OSError(28, "No space left on device"), TimeoutError("a lock held too long")]
    real_step = migrate_module.migrate_version_4

    def failing_step(engine):
        if causes:
            raise causes.pop(0)
        real_step(engine)

    migrate_module.migrate_version_4 = failing_step
    for cause in list(causes):
        try:
            kelo_core.get_current_project()
            raise AssertionError("the first use should fail")
        except type(cause) as error:
            assert error is cause, error
    project = kelo_core.get_current_project()
    assert project.name == "Default Project"
    session = models.get_session()
    assert session.query(models.SchemaVersion).one().version == 5
    assert [u.username for u in session.query(models.User)] == ["demo"]
    assert session.query(models.Config).filter_by(key="uuid").count() == 1
    assert models.get_engine().url == sa.engine.make_url(dsn)


def check_private_folders(data_home):
    """Under umask 000, every folder the package creates for its data is its owner's alone;
    folders that existed stay as they were."""
    import stat

    os.umask(0)
    top = os.path.dirname(os.path.dirname(data_home))  # exists; the two below do not
    before = os.stat(top).st_mode
    import kelo_core  # noqa: F401
    from kelo_core.db import models

    made = [os.path.dirname(data_home), data_home, models.USER_DATA_DIR]
    assert models.USER_DATA_DIR == os.path.join(data_home, "kelo_core")
    assert {f: oct(stat.S_IMODE(os.stat(f).st_mode)) for f in made} == {f: "0o700" for f in made}
    assert os.stat(top).st_mode == before
