"""Record classes of the local database, on SQLite and on PostgreSQL: configuration, users,
projects and contributors, pipeline records with their pickled pipeline, loader, bias-parameter,
metric and dataset records."""
import contextlib
import pickle
import threading
import uuid

import numpy as np
import pytest
import sqlalchemy as sa
from sqlalchemy.orm.exc import MultipleResultsFound

from kelo_core.biasparams import BiasParams
from kelo_core.db.models import (BiasParamsRecord, Config, Contributor, DatasetKind,
                                 DatasetLoaderRecord, DatasetRecord, KPIRecord, MetricsRecord,
                                 PipelineRecord, ProjectRecord, SchemaVersion, User)
from kelo_core.pipeline import Pipeline, PipelineState

import db_processes
from conftest import BUILD_DIR, StubProject


def column_text(session, sql, **params):
    """A value as the database holds it, read past the ORM."""
    return session.execute(sa.text(sql), params).scalar()


# ---- configuration ------------------------------------------------------------------------

def test_current_project_pair(db_session):
    assert Config.get_current_project_id(db_session) is None
    Config.set_current_project_id(db_session, 7)
    assert Config.get_current_project_id(db_session) == 7
    assert Config.get(db_session, "current-project") == 7
    Config.set_current_project_id(db_session, 8)
    rows = db_session.query(Config).filter_by(key=Config.CURRENT_PROJECT).all()
    assert [r.value for r in rows] == [8]


def test_get_and_set(db_session):
    assert Config.get(db_session, "never-set") is None
    Config.set(db_session, "dashboard.server", "https://dash.example")
    Config.set(db_session, "dashboard.server", None)
    assert Config.get(db_session, "dashboard.server") is None
    value = {"a": [1, 2.5, "x"], "b": None}
    Config.set(db_session, "settings", value)
    db_session.close()
    assert Config.get(db_session, "settings") == value


def test_setters_commit_pending_changes(db_session):
    db_session.add(User(username="pending"))
    Config.set(db_session, "k", 1)
    db_session.rollback()
    assert db_session.query(User).filter_by(username="pending").count() == 1


def test_text_forms_of_plain_rows(db_session):
    version = db_session.query(SchemaVersion).one()
    assert repr(version) == str(version) == "<KELO:Schema version 5>"
    ident = Config.get(db_session, "uuid")
    assert str(db_session.get(Config, "uuid")) == f"<KELO:Config uuid={ident}>"


@pytest.mark.parametrize("key, value, shown", [
    ("dashboard.token", "s3cr3t-token", "********"),
    ("dashboard.token", None, "None"),
    ("dashboard.server", "http://ann:s3cr3t@127.0.0.1:5000", "http://ann:***@127.0.0.1:5000"),
    ("dashboard.server", "https://ann:s3cr3t:x@s3cr3t.example",
     "https://ann:***@s3cr3t.example"),
    ("dashboard.server", "https://ann@dash.example", "https://ann@dash.example"),
    ("dashboard.server", "http://ann:s3cr3t@[::1", "********"),  # not an address
    ("dashboard.server", None, "None"),
])
def test_text_forms_hide_the_dashboard_login(db_session, key, value, shown):
    Config.set(db_session, key, value)
    row = db_session.get(Config, key)
    assert str(row) == f"<KELO:Config {key}={shown}>"
    assert ":s3cr3t" not in repr(row) and "s3cr3t-" not in repr(row)
    assert Config.get(db_session, key) == value


# ---- users, projects, contributors -----------------------------------------------------------

def test_default_user_and_project(db_session):
    project = ProjectRecord.get_default_project(db_session)
    demo = User.get_current_user(db_session)
    assert (project.name, project.owner, project.owner_id) == ("Default Project", demo, demo.id)
    assert project.kpis == {} and project.created_date is not None
    assert project.end_date is project.initial_pipeline_id is project.final_pipeline_id is None
    assert ProjectRecord.get_default_project(db_session) is project
    assert demo.is_active and demo.projects == [project]
    assert repr(demo) == f'<User [{demo.id}] demo "None">'


def test_another_users_default_project_does_not_count(db_session):
    other = User(username="other")
    db_session.add(ProjectRecord(name="Default Project", owner=other))
    db_session.commit()
    mine = ProjectRecord.get_default_project(db_session)
    assert mine.owner.username == "demo"
    assert db_session.query(ProjectRecord).filter_by(name="Default Project").count() == 2


def test_duplicate_demo_users_are_reported(db_session):
    db_session.add(User(username="demo"))
    db_session.commit()
    with pytest.raises(MultipleResultsFound):
        User.get_current_user(db_session)


def test_project_to_db_builds_an_unsaved_row(db_session):
    class Named:
        name = "Churn"

    record = ProjectRecord.to_db(db_session, Named())
    assert (record.name, record.owner.username, record.id) == ("Churn", "demo", None)
    assert record not in db_session
    db_session.commit()
    assert db_session.query(ProjectRecord).filter_by(name="Churn").count() == 0
    with pytest.raises(AttributeError):
        ProjectRecord.to_db(db_session, object())


@pytest.mark.parametrize("roles, names", [
    (None, []), ("", [""]), ("admin,user", ["admin", "user"]), ("a, b", ["a", " b"]),
    ("a,", ["a", ""]),
])
def test_rolenames(roles, names):
    assert User(roles=roles).rolenames == names


def test_json_field_lists():
    assert "password" not in User().__json__()
    assert "owner" in ProjectRecord().__json__() and "kpis" not in ProjectRecord().__json__()
    assert Contributor().__json__() == ("id", "user_id", "project_id", "read_only")


def test_passwords_are_stored_as_salted_hashes(db_session):
    a, b = User(username="a", password="vumo"), User(username="b", password="vumo")
    db_session.add_all([a, b])
    db_session.commit()
    stored = column_text(db_session, 'SELECT password FROM "user" WHERE username = :u', u="a")
    assert "vumo" not in stored and stored.startswith("scrypt$")
    assert a.password != b.password  # salted
    assert a.check_password("vumo") and not a.check_password("vumo!")
    assert not User(username="c").check_password("")
    b.password = a.password  # a stored hash is kept as it is
    assert b.check_password("vumo")
    with pytest.raises(TypeError):
        User(password=b"bytes")


def test_contributors(db_session):
    owner, guest = User(username="owner"), User(username="guest")
    project = ProjectRecord(name="p", owner=owner)
    db_session.add_all([owner, guest, project, Contributor(user=guest, project=project)])
    db_session.commit()
    (membership,) = guest.users
    assert membership.project is project and membership.read_only is False
    assert (membership.user_id, membership.project_id) == (guest.id, project.id)


# ---- pipeline records -----------------------------------------------------------------------

class Loader:
    """Stands in for a dataset loader: the three members that are recorded."""

    def __init__(self, label="income", splits=None, bias=None):
        self.label = label
        self.splits = [0.6, 0.2, 0.2] if splits is None else splits
        self.natural_bias_params = bias or BiasParams(
            protected="sex", privileged="Male", unprivileged="Female",
            positive_outcome_label=1, negative_outcome_label=0)


class LoaderPipeline(Pipeline):
    TYPE = "data"

    def __init__(self, loader, **kwargs):
        self.dataset_loader = loader
        super().__init__(**kwargs)


@pytest.fixture
def project(db_session):
    return StubProject(id=ProjectRecord.get_default_project(db_session).id)


def make_pipeline(project, cls=Pipeline, **kwargs):
    return cls(project=project, record_to_db=False, **kwargs)


def test_pipeline_record_round_trip(db_session, project):
    pipeline = make_pipeline(project, name="Churn run")
    record = PipelineRecord.to_db(db_session, pipeline)
    assert record in db_session and record.id is None and record.created_date is None
    assert repr(record) == "<PipelineRecord None base>"
    db_session.commit()
    assert record.id is not None and record.created_date is not None
    assert record.state is PipelineState.IDLE
    assert column_text(db_session, "SELECT state FROM pipeline WHERE id = :i", i=record.id) == "IDLE"
    assert (record.name, record.type, record.project_id) == ("Churn run", "base", project.id)
    assert record.project.data_pipelines == [record]
    first, second = record.pipeline_object, record.pipeline_object
    assert first is not second and first is not pipeline
    assert (first.id, second.id, first.name) == (record.id, record.id, "Churn run")
    assert pipeline.id == -1
    assert record.datasets == []


class Unpicklable:
    def __init__(self, error):
        self.error = error

    def __reduce__(self):
        raise self.error


@pytest.mark.parametrize("error", [pickle.PicklingError("no"), AttributeError("no")])
def test_tolerated_pickling_failures(db_session, project, monkeypatch, error):
    pipeline = make_pipeline(project)
    pipeline.store.bad = Unpicklable(error)
    monkeypatch.setenv("PYTEST_CURRENT_TEST", "")
    record = PipelineRecord.to_db(db_session, pipeline)
    assert record.raw_pipeline is None
    db_session.commit()
    assert record.pipeline_object is None

    monkeypatch.delenv("PYTEST_CURRENT_TEST")
    with pytest.raises(type(error)):
        PipelineRecord.to_db(db_session, pipeline)
    assert not db_session.new


def test_other_pickling_failures_always_fail(db_session, project):
    pipeline = make_pipeline(project)
    pipeline.store.lock = threading.Lock()
    with pytest.raises(TypeError):
        PipelineRecord.to_db(db_session, pipeline)
    assert not db_session.new


def test_loader_rows(db_session, project):
    pipeline = make_pipeline(project, cls=LoaderPipeline, loader=Loader())
    record = PipelineRecord.to_db(db_session, pipeline)
    db_session.commit()
    (loader,) = record.datasets
    assert loader.test_splits == [0.6, 0.2, 0.2] and loader.data_pipeline_id == record.id
    (bias,) = loader.bias_params
    assert bias.dataloader_id == loader.id
    assert (bias.protected, bias.privileged, bias.unprivileged) == ("sex", "Male", "Female")
    assert (bias.positive_outcome_label, bias.negative_outcome_label) == ("1", "0")
    assert repr(loader) == f"<DatasetLoaderRecord {loader.id} income>"
    # The loader itself is not part of the pickled pipeline's store.
    assert record.pipeline_object.dataset_loader.label == "income"

    no_loader = make_pipeline(project, cls=LoaderPipeline, loader=None)
    assert PipelineRecord.to_db(db_session, no_loader).datasets == []


def test_numeric_group_values_keep_their_json_type(db_session):
    bias = BiasParamsRecord.to_db(db_session, BiasParams("age", 1, 0.5, "yes", "no"))
    db_session.commit()
    assert (bias.privileged, bias.unprivileged) == (1, 0.5)
    text = column_text(db_session, "SELECT privileged FROM biasparams WHERE id = :i", i=bias.id)
    assert str(text).strip() == "1"


def test_loader_record_is_pending_until_commit(db_session):
    record = DatasetLoaderRecord.to_db(db_session, Loader(splits=(0.5, 0.25, 0.25)))
    (bias,) = record.bias_params
    assert record.id is None and bias.id is None and record.data_pipeline is None
    db_session.commit()
    assert record.test_splits == [0.5, 0.25, 0.25]


def test_loader_without_a_bias_field(db_session):
    Partial = __import__("collections").namedtuple("Partial", "protected privileged unprivileged "
                                                              "positive_outcome_label")
    with pytest.raises(AttributeError):
        DatasetLoaderRecord.to_db(db_session, Loader(bias=Partial("s", 1, 0, 1)))
    assert [type(r) for r in db_session.new] == [DatasetLoaderRecord]


@pytest.mark.parametrize("state", list(PipelineState))
def test_is_complete(state):
    assert PipelineRecord(state=state).is_complete is (state is PipelineState.COMPLETE)


def kpi_entry(pipeline_id, **values):
    return {"pipeline_id": pipeline_id, "pipeline_name": f"P{pipeline_id}", **values}


def test_kpis(db_session):
    project = ProjectRecord(name="kpi", kpis={})
    data, debias, other = (PipelineRecord(type="data", project=project),
                           PipelineRecord(type="debias", project=project),
                           PipelineRecord(type="data", project=project))
    db_session.add_all([project, data, debias, other])
    db_session.commit()
    project.kpis = {
        "data_pipeline_kpis": [kpi_entry(data.id, percentage_fn_privileged=0.1),
                               kpi_entry(data.id, percentage_fn_privileged=0.2,
                                         percentage_fn_unprivileged=np.float32(0.5))],
        "debias_pipeline_kpis": [kpi_entry(debias.id, diff_priv_unpriv_due_mislabel=0.3,
                                           nr_customers_mislabeled_due_bias=4,
                                           additional_good_customers_potential_gain=5.5)],
    }
    db_session.commit()
    db_session.expire_all()
    assert data.kpis == [KPIRecord("pipeline name", f"P{data.id}"),
                         KPIRecord("percentage_fn_privileged", 0.2),
                         KPIRecord("percentage_fn_unprivileged", 0.5),
                         KPIRecord("diff_mislabeled_due_bias", None),
                         KPIRecord("mislabeled_due_bias", None),
                         KPIRecord("additional_prospects", None)]
    assert [k.value for k in debias.kpis][3:] == [0.3, 4, 5.5]
    assert [k.name for k in other.kpis] == PipelineRecord.KPI_COLUMNS
    assert all(k.value is None for k in other.kpis)
    assert repr(other.kpis[0]) == "KPI(name='pipeline name', value=None)"
    with pytest.raises(AttributeError):
        PipelineRecord().kpis


def test_relationships_and_metrics(db_session):
    parent, child = PipelineRecord(type="debias"), PipelineRecord(type="identify")
    child.parent = parent
    assert parent.children == [child]
    metric = MetricsRecord(kind="computed", result={"accuracy": np.float32("nan")})
    parent.metrics.append(metric)
    assert metric.pipeline is parent
    db_session.add(parent)
    db_session.commit()
    assert child.parent_id == parent.id and metric.pipeline_id == parent.id
    assert metric.result == {"accuracy": "nan"}
    assert repr(metric) == "<Metric: computed {'accuracy': 'nan'}>"
    parent.issues_summary = {"issues": [1, float("inf")]}
    db_session.commit()
    db_session.expire_all()
    assert parent.issues_summary == {"issues": [1, "inf"]}


def test_dataset_record(db_session):
    class Dataset:
        name = None

    record = DatasetRecord.to_db(db_session, Dataset())
    assert (record.name, record.kind, record.loader) == (None, DatasetKind.INITIAL, None)
    db_session.commit()
    assert column_text(db_session, "SELECT kind FROM datasetrecord WHERE id = :i",
                       i=record.id) == "INITIAL"
    assert DatasetKind.REPAIRED.value == "repaired"


# ---- engine and sessions (a process each: they are made once per process) --------------------

def test_default_location_engine_and_sessions(tmp_path):
    data_home = str(tmp_path / "missing" / "data")
    db_processes.run("check_default_location", data_home, env={"XDG_DATA_HOME": data_home},
                     build_dir=BUILD_DIR)


def test_folders_made_for_the_data_are_private_under_any_umask(tmp_path):
    data_home = str(tmp_path / "made" / "data")
    db_processes.run("check_private_folders", data_home, env={"XDG_DATA_HOME": data_home},
                     build_dir=BUILD_DIR)


def test_existing_sqlite_file_keeps_its_page_size(tmp_path):
    db_processes.run("check_existing_file_keeps_its_pages", str(tmp_path / "old.db"),
                     env={"XDG_DATA_HOME": str(tmp_path)}, build_dir=BUILD_DIR)


@pytest.mark.processes
def test_concurrent_first_open(db_dsn, tmp_path):
    db_processes.run("check_concurrent_first_open", db_dsn,
                     env={"XDG_DATA_HOME": str(tmp_path)}, build_dir=BUILD_DIR)


@contextlib.contextmanager
def new_databases(kind, request, tmp_path, count):
    """The addresses of `count` new databases of `kind`; PostgreSQL ones are dropped at the end."""
    if kind == "sqlite":
        yield [f"sqlite:///{tmp_path}/db{i}.sqlite" for i in range(count)]
        return
    cluster = request.getfixturevalue("postgres")
    names = [cluster.create_database() for _ in range(count)]
    try:
        yield [cluster.dsn(n) for n in names]
    finally:
        for name in names:
            cluster.drop_database(name)


@pytest.mark.processes
@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
def test_new_database_taken_into_use_by_many_processes_at_once(kind, request, tmp_path):
    # 4 processes x 8 threads on each of 20 new databases: one of each first-use row every time.
    with new_databases(kind, request, tmp_path, 20) as dsns:
        db_processes.run("check_many_openers", dsns, build_dir=BUILD_DIR)


@pytest.mark.processes
@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
def test_database_that_lost_its_default_rows_gets_one_of_each_back(kind, request, tmp_path):
    # migrated, then robbed of the demo user, the default project and the identifier; opened
    # by 2 processes x 8 threads at once
    with new_databases(kind, request, tmp_path, 4) as dsns:
        db_processes.run("check_many_openers", dsns, 2, True, build_dir=BUILD_DIR)


def test_failed_first_use_is_tried_again(db_dsn, tmp_path):
    db_processes.run("check_failed_first_use_is_retried", db_dsn, str(tmp_path),
                     env={"XDG_DATA_HOME": str(tmp_path)}, build_dir=BUILD_DIR)


@pytest.mark.processes
def test_concurrent_kpi_updates_keep_every_entry(db_dsn, tmp_path):
    # 3 processes x 3 threads x 2 recorded runs, each reporting a KPI entry to the one project
    db_processes.run("check_concurrent_kpi_updates", db_dsn, 3, 3, 2,
                     env={"XDG_DATA_HOME": str(tmp_path)}, build_dir=BUILD_DIR)
