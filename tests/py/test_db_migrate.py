"""Schema migration on SQLite and PostgreSQL: new databases, older versions, interrupted runs."""
import json
import uuid

import pytest
import sqlalchemy as sa
from sqlalchemy.orm import scoped_session, sessionmaker
from sqlalchemy.orm.exc import MultipleResultsFound

import kelo_core.db.migrate as migrate_module
from kelo_core.db.migrate import LATEST_SCHEMA_VERSION, migrate
from kelo_core.db.models import Base

TABLES = {"schema_version", "config", "user", "project", "contributor", "pipeline",
          "datasetloader", "biasparams", "metrics", "datasetrecord"}

# The columns each version added, by the version that added them.
ADDED = {2: [("project", "initial_pipeline_id"), ("project", "final_pipeline_id"),
             ("pipeline", "raw_pipeline")],
         3: [("project", "kpis")],
         5: [("pipeline", "issues_summary"), ("pipeline", "profiler_top5")]}


def missing_at(version):
    return {col for v, cols in ADDED.items() if v > version for col in cols}


def build_database(engine, version, identifier=None, without=()):
    """Tables as a database of `version` has them, its version row and (from version 4 on)
    its identifier. Columns in `without` are left out as well."""
    leave_out = (missing_at(version) if version is not None else set()) | set(without)
    metadata = sa.MetaData()
    for table in Base.metadata.tables.values():
        sa.Table(table.name, metadata,
                 *[c._copy() for c in table.columns if (table.name, c.name) not in leave_out])
    metadata.create_all(engine)
    with engine.begin() as conn:
        if version is not None:
            conn.execute(sa.text("INSERT INTO schema_version (version) VALUES (:v)"), {"v": version})
        if identifier:
            conn.execute(sa.text("INSERT INTO config (key, value) VALUES ('uuid', :u)"),
                         {"u": json.dumps(identifier)})


def run_migration(engine):
    registry = scoped_session(sessionmaker(bind=engine))
    try:
        migrate(engine, registry)
    finally:
        registry.remove()


def columns(engine):
    inspector = sa.inspect(engine)
    return {(t, c["name"]) for t in inspector.get_table_names() for c in inspector.get_columns(t)}


def rows(bind, sql):
    """The rows of `sql`, read on an engine or inside a connection's transaction (the version
    steps run on the migration's connection)."""
    if isinstance(bind, sa.engine.Connection):
        return [tuple(r) for r in bind.execute(sa.text(sql))]
    with bind.connect() as conn:
        return [tuple(r) for r in conn.execute(sa.text(sql))]


def identifiers(engine):
    texts = rows(engine, "SELECT CAST(value AS TEXT) FROM config WHERE key = 'uuid'")
    assert all(len(text) == 38 for (text,) in texts)  # a JSON string: quotes included
    return [json.loads(text) for (text,) in texts]


def default_rows(engine):
    return rows(engine, 'SELECT p.name, u.username FROM project p JOIN "user" u '
                        "ON p.owner_id = u.id")


@pytest.fixture
def step_calls(monkeypatch):
    """Records which version steps run, in order."""
    calls = []
    for n in (2, 3, 4, 5):
        step = getattr(migrate_module, f"migrate_version_{n}")
        monkeypatch.setattr(migrate_module, f"migrate_version_{n}",
                            lambda engine, n=n, step=step: (calls.append(n), step(engine))[1])
    return calls


def assert_current(engine, version=LATEST_SCHEMA_VERSION):
    assert TABLES <= set(sa.inspect(engine).get_table_names())
    assert not missing_at(0) - columns(engine)
    assert rows(engine, "SELECT version FROM schema_version") == [(version,)]
    (ident,) = identifiers(engine)
    assert len(ident) == 36 and uuid.UUID(ident).version == 1


def test_new_database(db_engine, step_calls):
    run_migration(db_engine)
    assert_current(db_engine)
    assert step_calls == [4]
    assert default_rows(db_engine) == [("Default Project", "demo")]
    run_migration(db_engine)  # a second open changes nothing
    assert_current(db_engine)
    assert len(rows(db_engine, 'SELECT id FROM "user"')) == 1


@pytest.mark.parametrize("version, steps", [(0, [2, 3, 4, 5]), (1, [2, 3, 4, 5]),
                                            (2, [3, 4, 5]), (4, [5])])
def test_older_versions_are_upgraded(db_engine, step_calls, version, steps):
    old_id = str(uuid.uuid1()) if version >= 4 else None
    build_database(db_engine, version, identifier=old_id)
    run_migration(db_engine)
    assert step_calls == steps
    assert_current(db_engine)
    if old_id:
        assert identifiers(db_engine) == [old_id]
    # An existing database that lacks the default rows gets them.
    assert default_rows(db_engine) == [("Default Project", "demo")]


def test_each_step_is_recorded_as_it_completes(db_engine, monkeypatch):
    build_database(db_engine, 2)
    seen = []

    def fail_at_4(engine):
        seen.append(rows(engine, "SELECT version FROM schema_version")[0][0])
        raise RuntimeError("step 4 failed")

    monkeypatch.setattr(migrate_module, "migrate_version_4", fail_at_4)
    with pytest.raises(RuntimeError):
        run_migration(db_engine)
    assert seen == [3]
    assert rows(db_engine, "SELECT version FROM schema_version") == [(3,)]
    assert identifiers(db_engine) == []
    monkeypatch.undo()
    run_migration(db_engine)
    assert_current(db_engine)


@pytest.mark.parametrize("version, present", [
    (1, [("project", "initial_pipeline_id")]),          # step 2 stopped after its first column
    (2, [("project", "kpis")]),                          # step 3 done, its commit lost
    (4, [("pipeline", "issues_summary")]),               # step 5 stopped half-way
])
def test_interrupted_steps_complete_on_the_next_open(db_engine, version, present):
    build_database(db_engine, version, identifier=str(uuid.uuid1()) if version >= 4 else None,
                   without=missing_at(version) - set(present))
    run_migration(db_engine)
    assert_current(db_engine)


def test_new_database_without_its_identifier_gets_one(db_engine):
    build_database(db_engine, LATEST_SCHEMA_VERSION)
    run_migration(db_engine)
    assert_current(db_engine)


def test_tables_without_a_version_row_count_as_new(db_engine):
    build_database(db_engine, None, without=missing_at(2))
    run_migration(db_engine)
    assert_current(db_engine)
    assert rows(db_engine, "SELECT name FROM project") == [("Default Project",)]


def test_newer_database_is_left_alone(db_engine, step_calls):
    build_database(db_engine, 7, identifier=str(uuid.uuid1()))
    run_migration(db_engine)
    assert step_calls == []
    assert_current(db_engine, version=7)


def test_two_version_rows_are_reported(db_engine):
    build_database(db_engine, 2)
    with db_engine.begin() as conn:
        conn.execute(sa.text("INSERT INTO schema_version (version) VALUES (3)"))
    with pytest.raises(MultipleResultsFound):
        run_migration(db_engine)
    assert sorted(rows(db_engine, "SELECT version FROM schema_version")) == [(2,), (3,)]


@pytest.mark.parametrize("lost", [
    ["DELETE FROM project", 'DELETE FROM "user"'],
    ["DELETE FROM project"],
    ["DELETE FROM config WHERE key = 'uuid'"],
    ["UPDATE project SET name = 'renamed'"],
])
def test_default_rows_lost_after_the_migration_are_filled_again(db_engine, step_calls, lost):
    run_migration(db_engine)
    before = identifiers(db_engine)
    with db_engine.begin() as conn:
        for sql in lost:
            conn.execute(sa.text(sql))
    run_migration(db_engine)
    assert_current(db_engine)
    assert step_calls == [4]  # the version steps do not run again
    assert ("Default Project", "demo") in default_rows(db_engine)
    assert len(rows(db_engine, 'SELECT id FROM "user"')) == 1
    if not any("uuid" in sql for sql in lost):
        assert identifiers(db_engine) == before


def test_several_demo_users_are_left_as_they_are(db_engine):
    run_migration(db_engine)
    with db_engine.begin() as conn:
        conn.execute(sa.text("DELETE FROM project"))
        conn.execute(sa.text("INSERT INTO \"user\" (username) VALUES ('demo')"))
    run_migration(db_engine)  # no error, and nothing guessed
    assert_current(db_engine)
    assert rows(db_engine, 'SELECT count(*) FROM "user"') == [(2,)]
    assert rows(db_engine, "SELECT count(*) FROM project") == [(0,)]
