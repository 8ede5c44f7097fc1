"""Projects and run recording: the project API and the database handlers, exercised with real
pipelines of user-written steps on the test session's temporary database (and, for what must
outlive a process, on a database of its own shared by subprocesses)."""
import json
import math
import os
import re
import subprocess
import sys
import textwrap
import uuid

import numpy as np
import pytest
import sqlalchemy as sa
from sqlalchemy.orm.exc import MultipleResultsFound, NoResultFound

import kelo_core
from kelo_core import Project, get_all_projects, get_current_project, set_current_project
from kelo_core import project as project_module
from kelo_core.biasparams import BiasParams
from kelo_core.db import handlers, models, serializer
from kelo_core.db.events import EVENT_HANDLERS, Events, handle_event
from kelo_core.pipeline import Pipeline, PipelineState, Step

import kpi_runs


# ---- user-written steps and pipelines ---------------------------------------------------

class WriteResults(Step):
    """Leaves metric results and summaries in the store as the analysis steps do."""

    def execute(self, log, pipeline):
        store = pipeline.store
        store.computed_metrics = {pipeline.name: [{"accuracy": 0.75}, {"tpr": float("nan")}]}
        store.diff_metrics = {pipeline.name: [{"accuracy": 0.125}]}
        store.protected_metrics = {
            pipeline.name: [{"accuracy": ["privileged", 0.8, "unprivileged", 0.675]}]}
        store.issues__summary_json = json.dumps(
            [{"issue": "proxy_issue", "segments": ["a", "b"]}, {"issue": "no_issue"}])
        store.profiler_json_top5 = json.dumps([{"feature": "age", "rank": 1}])


class Fail(Step):
    def execute(self, log, pipeline):
        raise ValueError("step failed")


class Loader:
    """What a pipeline record reads of a dataset loader."""
    label = "income"
    splits = [0.6, 0.2, 0.2]
    natural_bias_params = BiasParams("sex", "Male", "Female", ">50K", "<=50K")


class LoaderPipeline(Pipeline):
    TYPE = "data"

    def __init__(self, **kwargs):
        self.dataset_loader = Loader()
        super().__init__(**kwargs)


class DebiasLike(Pipeline):
    TYPE = "debias"


def data_entry(pipeline, diff, fn_priv=10.0):
    return {"pipeline_id": pipeline.id, "pipeline_name": pipeline.name, "nr_issues_tested": 0,
            "nr_issues_found": 0, "percentage_fn_privileged": fn_priv,
            "percentage_fn_unprivileged": fn_priv + diff, "diff_priv_unpriv_due_mislabel": diff,
            "nr_customers_mislabeled_due_bias": 3, "additional_good_customers_potential_gain": 7,
            "decrease_in_diff_priv_unpriv_due_mislabel": 0,
            "decrease_in_nr_customers_mislabeled_due_bias": 0,
            "percentage_capture_additional_good_customers": 0}


def debias_entry(pipeline, decrease):
    entry = data_entry(pipeline, 1.0)
    entry.update(decrease_in_diff_priv_unpriv_due_mislabel=decrease,
                 decrease_in_nr_customers_mislabeled_due_bias=decrease / 2,
                 percentage_capture_additional_good_customers=decrease / 4)
    return entry


# ---- helpers ----------------------------------------------------------------------------

def unique(prefix):
    return "%s-%s" % (prefix, uuid.uuid4().hex[:8])


def read(fn):
    """Runs fn(session) in the thread's session and returns its result."""
    with models.get_session() as session:
        return fn(session)


def project_row(pid):
    return read(lambda s: (lambda r: None if r is None else {
        "name": r.name, "owner": r.owner.username if r.owner else None, "kpis": r.kpis,
        "initial": r.initial_pipeline_id, "final": r.final_pipeline_id})(
            s.get(models.ProjectRecord, pid)))


def pipeline_row(pid):
    def fetch(s):
        r = s.get(models.PipelineRecord, pid)
        if r is None:
            return None
        return {"name": r.name, "type": r.type, "state": r.state, "project_id": r.project_id,
                "has_pickle": r.raw_pipeline is not None, "start": r.start_date,
                "modified": r.last_modified_date, "parent_id": r.parent_id,
                "metrics": [(m.kind, m.result) for m in r.metrics],
                "issues": r.issues_summary, "profiler": r.profiler_top5,
                "loaders": [(d.label, d.test_splits,
                             [(b.protected, b.privileged, b.unprivileged,
                               b.positive_outcome_label, b.negative_outcome_label)
                              for b in d.bias_params]) for d in r.datasets]}
    return read(fetch)


@pytest.fixture
def current():
    """A new project of the user "demo": recorded and made the current project."""
    return Project(unique("project"))


# ---- the project and the current project ------------------------------------------------

def test_register_db_handlers_subscribed_each_handler_once_in_order():
    order = [(Events.PIPELINE_CREATED, "store_pipeline"),
             (Events.PIPELINE_FINISHED, "record_pipeline_run"),
             (Events.PIPELINE_MODIFIED, "record_pipeline_change"),
             (Events.PROJECT_CREATED, "store_created_project"),
             (Events.PROJECT_UPDATED, "store_updated_project"),
             (Events.ASSIGN_FINAL, "assign_final_pipeline"),
             (Events.PROJECT_KPIS_UPDATED, "store_updated_kpis"),
             (Events.DB_RECORD_CREATED, "push_content_to_dashboard"),
             (Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, "validate_permissions_to_run_pipeline")]
    for member, name in order:
        ours = [h for h in EVENT_HANDLERS[member] if h is getattr(handlers, name)]
        assert len(ours) == 1 and EVENT_HANDLERS[member][0] is ours[0]
    assert handlers.__all__ == ["register_db_handlers"]


def test_new_project_is_recorded_current_and_renamed(monkeypatch):
    forwarded = []
    monkeypatch.setattr(kelo_core.saas, "submit_record_to_dashboard", forwarded.append)
    name = unique("created")
    project = Project(name)
    assert isinstance(project.id, int)
    assert get_current_project() is project
    assert read(lambda s: models.Config.get_current_project_id(s)) == project.id
    assert project_row(project.id) == {"name": name, "owner": "demo", "kpis": {},
                                       "initial": None, "final": None}
    assert [type(r).__name__ for r in forwarded] == ["ProjectRecord"]

    project.name = "renamed"
    project.name = "renamed"  # an unchanged name is written again
    assert project_row(project.id)["name"] == "renamed" and len(forwarded) == 3
    assert repr(project) == "<KELO:Project [%d] renamed>" % project.id
    assert list(project.kpis)[:3] == ["nr_issues_found", "nr_issues_tested", "nr_pipelines_run"]
    assert len(project.kpis) == 13

    listed = [p for p in get_all_projects() if p.id == project.id]
    assert listed == [project] and listed[0] is not project
    with pytest.raises(TypeError):
        hash(project)
    assert project != object() and Project("x", _id=project.id, kpis={"own": 1}) == project


def test_project_built_with_an_id_touches_nothing(current):
    mine = {"nr_pipelines_run": 4, "own": "kept"}
    stored = Project("other", _id=0, kpis=mine)
    assert stored.kpis is mine and list(mine)[:2] == ["nr_pipelines_run", "own"]
    assert mine["nr_pipelines_run"] == 4 and mine["types_pipeline_run"] == []
    assert get_current_project() is current


@pytest.mark.parametrize("pid, name, text", [
    (3, "credit", "<KELO:Project [3] credit>"),
    (None, "x", "<KELO:Project [None] x>"),
    (7, "half \ud800 pair", "<KELO:Project [7] half \ud800 pair>"),
])
def test_repr_shows_any_id_and_name(pid, name, text):
    project = Project.__new__(Project)
    project._name, project.id = name, pid
    assert repr(project) == text


def test_current_project_with_missing_record_fails_without_writing(current, monkeypatch):
    missing = 987654
    read(lambda s: models.Config.set_current_project_id(s, missing))
    monkeypatch.setitem(project_module.__dict__, "__current_project", None)
    for _ in range(2):  # nothing is cached: every call fails the same way
        with pytest.raises(LookupError, match=str(missing)):
            get_current_project()
    assert read(lambda s: models.Config.get_current_project_id(s)) == missing
    assert project_module.__dict__["__current_project"] is None
    set_current_project(current)
    assert get_current_project() is current


# ---- recording pipelines and runs -------------------------------------------------------

def test_pipeline_without_project_is_recorded_in_current_project_with_loader_rows(current):
    first = LoaderPipeline(name=unique("first"), steps=[WriteResults()])
    second = Pipeline(name=unique("second"), steps=[WriteResults()])
    assert first.project is current and first.project_id == current.id
    assert first.id > 0 and second.id > first.id

    row = pipeline_row(first.id)
    assert (row["name"], row["type"], row["state"], row["project_id"], row["has_pickle"]) == (
        first.name, "data", PipelineState.IDLE, current.id, True)
    assert row["loaders"] == [("income", [0.6, 0.2, 0.2],
                               [("sex", "Male", "Female", ">50K", "<=50K")])]
    assert pipeline_row(second.id)["loaders"] == []
    # the project's first recorded pipeline is its initial pipeline, whatever comes later
    assert project_row(current.id)["initial"] == first.id
    initial = current.get_initial_pipeline()
    assert initial.id == first.id and initial.name == first.name and initial is not first
    assert current.get_final_pipeline() is None
    assert [p.id for p in current.get_all_data_pipelines()] == [first.id, second.id]
    assert [p.id for p in current.get_all_pipelines_by_type(LoaderPipeline)] == [first.id]
    # a modified pipeline is stored again
    first.store.note = "changed"
    handle_event(Events.PIPELINE_MODIFIED, first)
    assert current.get_data_pipeline(first.id).store.note == "changed"


@pytest.mark.parametrize("steps, state", [
    ([WriteResults()], PipelineState.COMPLETE),
    ([WriteResults(), Fail()], PipelineState.FAILED),
])
def test_finished_run_writes_state_dates_metric_rows_and_summaries(current, steps, state):
    pipeline = Pipeline(name=unique("run"), steps=steps)
    pipeline.run()
    row = pipeline_row(pipeline.id)
    assert row["state"] is state
    assert row["start"] == pipeline.start_date and row["modified"] >= pipeline.start_date
    assert row["metrics"] == [("computed", {"accuracy": 0.75}), ("computed", {"tpr": "nan"}),
                              ("diff", {"accuracy": 0.125}),
                              ("protected", {"accuracy": ["privileged", 0.8, "unprivileged",
                                                          0.675]})]
    assert row["issues"] == [{"issue": "proxy_issue", "segments": '["a", "b"]'},
                             {"issue": "no_issue"}]
    assert row["profiler"] == [{"feature": "age", "rank": 1}]
    assert row["parent_id"] is None

    pipeline.run()  # a second run keeps the first run's rows and adds its own
    assert len(pipeline_row(pipeline.id)["metrics"]) == 8


def test_child_run_records_parent_and_unrecorded_pipelines_write_nothing(current):
    parent = Pipeline(name=unique("parent"), steps=[WriteResults()])
    child = Pipeline(name=unique("child"), steps=[WriteResults()])
    parent.steps.append(child)
    parent.run()
    assert pipeline_row(child.id)["parent_id"] == parent.id

    before = read(lambda s: s.query(models.PipelineRecord).count())
    loose = Pipeline(name=unique("loose"), steps=[WriteResults()], record_to_db=False)
    loose.run()
    assert loose.id == -1 and loose.state is PipelineState.COMPLETE
    assert read(lambda s: s.query(models.PipelineRecord).count()) == before


# ---- permission check -------------------------------------------------------------------

def _project_of_alice(contributor_rows):
    """A project owned by another user, with the given contributor rows of "demo"."""
    def write(s):
        alice = models.User(username=unique("alice"))
        record = models.ProjectRecord(name=unique("alice-project"), owner=alice)
        s.add_all([alice, record])
        s.flush()
        demo = models.User.get_current_user(s)
        for read_only in contributor_rows:
            s.add(models.Contributor(user_id=demo.id, project_id=record.id, read_only=read_only))
        s.commit()
        return Project.from_record(record)
    return read(write)


@pytest.mark.parametrize("rows, flag", [
    ("owner", True),
    ([False], 1),
    ([False, False, True], 2),
    ([True], 0),
    ([], 0),
])
def test_permission_check_runs_only_for_owner_or_writer(rows, flag):
    project = Project(unique("mine")) if rows == "owner" else _project_of_alice(rows)
    pipeline = Pipeline(name=unique("guarded"), steps=[WriteResults()], project=project)
    pipeline.run()
    assert project.run_validated == flag and type(project.run_validated) is type(flag)
    row = pipeline_row(pipeline.id)
    if flag:
        assert row["state"] is PipelineState.COMPLETE and len(row["metrics"]) == 4
    else:  # refused: nothing ran and the record is untouched
        assert pipeline.state is PipelineState.IDLE and pipeline.start_date is None
        assert row["state"] is PipelineState.IDLE and row["metrics"] == []


def test_handlers_name_the_missing_row_and_commit_nothing(current):
    ghost = Project("ghost", _id=424242)
    with pytest.raises(LookupError, match="424242"):
        ghost.name = "still a ghost"
    with pytest.raises(LookupError, match="424242"):
        ghost.update_kpis(nr_pipelines_run=1)
    with pytest.raises(LookupError, match="424242"):
        ghost.get_initial_pipeline()
    before = read(lambda s: s.query(models.PipelineRecord).count())
    with pytest.raises(LookupError, match="424242"):
        Pipeline(name=unique("orphan"), steps=[WriteResults()], project=ghost)
    assert read(lambda s: s.query(models.PipelineRecord).count()) == before
    with pytest.raises(LookupError, match="424242"):
        Pipeline(name=unique("orphan"), steps=[WriteResults()], project=ghost,
                 record_to_db=False).run()
    assert ghost.run_validated is False


# ---- stored pipelines, parents and the final pipeline ------------------------------------

def test_get_data_pipeline_by_name_or_id(current):
    name = unique("named")
    pipeline = Pipeline(name=name, steps=[WriteResults()])
    assert current.get_data_pipeline(name).id == pipeline.id
    assert current.get_data_pipeline(pipeline.id).name == name
    assert current.get_data_pipeline(10 ** 9) is None
    with pytest.raises(NoResultFound, match="^There are no pipelines matching nobody$"):
        current.get_data_pipeline("nobody")
    Pipeline(name=name, steps=[WriteResults()])
    with pytest.raises(MultipleResultsFound,
                       match="^Found more than one pipeline with the name %s$" % name):
        current.get_data_pipeline(name)
    for bad in (2.0, None):
        with pytest.raises(TypeError, match="^id should either be an integer id or string name$"):
            current.get_data_pipeline(bad)


def test_parent_walk_finds_live_ancestors_and_stops_on_loops(current):
    root = LoaderPipeline(name=unique("root"), steps=[WriteResults()])
    middle = Pipeline(name=unique("middle"), steps=[WriteResults()], parent_pipeline=root)
    leaf = Pipeline(name=unique("leaf"), steps=[WriteResults()], parent_pipeline=middle)
    assert handlers.get_pipeline_parent(leaf, LoaderPipeline) is root
    assert handlers.get_pipeline_parent(leaf, DebiasLike) is None
    assert handlers.get_metric_from_pipeline(None, "computed") == []

    # unrecorded pipelines share the registry key -1, so parent chains can come back round:
    # a recorded pipeline built on an unrecorded one, and the last unrecorded one built on it
    first = Pipeline(name=unique("u1"), steps=[WriteResults()], record_to_db=False)
    recorded = Pipeline(name=unique("r"), steps=[WriteResults()], parent_pipeline=first)
    last = Pipeline(name=unique("u2"), steps=[WriteResults()], record_to_db=False,
                    parent_pipeline=recorded)
    assert last.parent is recorded and recorded.parent is last
    assert handlers.get_pipeline_parent(last, DebiasLike) is None
    assert handlers.get_pipeline_parent(recorded, LoaderPipeline) is None


def test_kpi_rules_and_final_pipeline(current, monkeypatch):
    # Reading a stored pipeline back can take seconds: each is read once per update, the
    # final one again only after the first rule assigned it.
    reads = []
    for getter in ("get_final_pipeline", "get_initial_pipeline"):
        real = getattr(Project, getter)
        monkeypatch.setattr(Project, getter,
                            lambda self, real=real, getter=getter: (reads.append(getter),
                                                                    real(self))[1])
    data = LoaderPipeline(name=unique("data"), steps=[WriteResults()])
    current.update_kpis(nr_pipelines_run=1, types_pipeline_run=["data", "data"],
                        data_pipeline_kpis=data_entry(data, 5.0))
    current.update_kpis(nr_pipelines_run=1, types_pipeline_run=["data"],
                        data_pipeline_kpis=data_entry(data, 2.0, fn_priv=1.0))
    assert reads == ["get_initial_pipeline"] * 2
    kpis = current.kpis
    assert kpis["nr_pipelines_run"] == 2 and kpis["types_pipeline_run"] == ["data"]
    assert kpis["diff_priv_unpriv_due_mislabel"] == 5.0  # the larger gap is kept
    assert len(kpis["data_pipeline_kpis"]) == 2

    final_events = []
    handlers_then = EVENT_HANDLERS[Events.ASSIGN_FINAL]
    monkeypatch.setitem(EVENT_HANDLERS, Events.ASSIGN_FINAL,
                        handlers_then + [lambda p: final_events.append(p.name)])
    first = DebiasLike(name=unique("debias"), steps=[WriteResults()], parent_pipeline=data)
    current.update_kpis(debias_pipeline_kpis=debias_entry(first, 40.0), pipeline_object=first)
    assert current.get_final_pipeline().id == first.id
    assert kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 40.0
    assert final_events == [first.name, first.name]  # rule B confirms what rule A chose

    worse = DebiasLike(name=unique("worse"), steps=[WriteResults()])
    del reads[:]
    current.update_kpis(debias_pipeline_kpis=debias_entry(worse, 10.0), pipeline_object=worse)
    assert reads == ["get_final_pipeline"]
    assert current.get_final_pipeline().id == first.id

    # an unrecorded pipeline never becomes final, however good its report
    loose = DebiasLike(name=unique("loose"), steps=[WriteResults()], record_to_db=False)
    current.update_kpis(debias_pipeline_kpis=debias_entry(loose, 99.0), pipeline_object=loose)
    loose.assign_final()
    assert project_row(current.id)["final"] == first.id
    assert kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 40.0

    better = DebiasLike(name=unique("better"), steps=[WriteResults()])
    current.update_kpis(debias_pipeline_kpis=debias_entry(better, 40.0), pipeline_object=better)
    assert project_row(current.id)["final"] == better.id
    assert len(kpis["debias_pipeline_kpis"]) == 4
    assert project_row(current.id)["kpis"] == json.loads(json.dumps(kpis))

    frame = current.get_kpis_dataframe()
    assert list(frame.index) == list(range(6))
    assert list(frame.columns)[:2] == ["pipeline_id", "pipeline_name"]
    assert json.loads(current.get_kpis())["nr_pipelines_run"] == 2


def stored_kpis(pid):
    return project_row(pid)["kpis"]


def test_kpi_update_merges_into_the_stored_mapping_not_a_stale_copy(current):
    data = LoaderPipeline(name=unique("data"), steps=[WriteResults()])
    (other,) = [p for p in get_all_projects() if p.id == current.id]
    assert other is not current
    kpis = current.kpis
    current.update_kpis(nr_pipelines_run=1, data_pipeline_kpis=data_entry(data, 2.0))
    other.update_kpis(nr_pipelines_run=1, data_pipeline_kpis=data_entry(data, 5.0),
                      types_pipeline_run=["data"])
    assert [e["diff_priv_unpriv_due_mislabel"] for e in other.kpis["data_pipeline_kpis"]] == [
        2.0, 5.0]
    assert stored_kpis(current.id) == json.loads(json.dumps(other.kpis))
    # the first object's copy is outdated until its next update, which brings it up to date
    assert len(kpis["data_pipeline_kpis"]) == 1
    current.update_kpis(nr_issues_found=3)
    assert current.kpis is kpis and kpis == other.kpis | {"nr_issues_found": 3}
    assert kpis["nr_pipelines_run"] == 2 and kpis["diff_priv_unpriv_due_mislabel"] == 5.0
    assert stored_kpis(current.id) == json.loads(json.dumps(kpis))


def test_kpi_update_keeps_keys_of_the_callers_own(current):
    current.kpis["note"] = "mine"
    current.update_kpis(nr_pipelines_run=1)
    assert stored_kpis(current.id)["note"] == "mine"
    (other,) = [p for p in get_all_projects() if p.id == current.id]
    other.kpis["note"] = "stale"  # the stored value wins over an outdated copy's
    other.update_kpis()
    assert other.kpis["note"] == "mine"


@pytest.mark.parametrize("key, value, field", [
    ("data_pipeline_kpis", [1, 2], "'data_pipeline_kpis' holds 1, of type int, where a mapping"),
    ("debias_pipeline_kpis", "[]", "'debias_pipeline_kpis' holds '[]', of type str"),
])
def test_kpi_table_names_a_wrong_value_in_the_objects_own_mapping(current, monkeypatch, key,
                                                                 value, field):
    monkeypatch.setitem(current.kpis, key, value)
    with pytest.raises(TypeError) as caught:
        current.get_kpis_dataframe()
    assert str(caught.value).startswith(
        "get_kpis_dataframe() cannot read the project's KPIs (its attribute 'kpis'): ")
    assert field in str(caught.value)


def failing_handler(*args):
    raise RuntimeError("handler failed")


@pytest.mark.parametrize("how", ["debias entry without its pipeline", "a failing handler"])
def test_failed_kpi_update_changes_nothing(current, monkeypatch, how):
    data = LoaderPipeline(name=unique("data"), steps=[WriteResults()])
    current.update_kpis(nr_pipelines_run=1, data_pipeline_kpis=data_entry(data, 2.0))
    before_memory = json.dumps(current.kpis)
    before_stored = stored_kpis(current.id)
    if how == "a failing handler":
        monkeypatch.setitem(EVENT_HANDLERS, Events.PROJECT_KPIS_UPDATED,
                            EVENT_HANDLERS[Events.PROJECT_KPIS_UPDATED] + [failing_handler])
        with pytest.raises(RuntimeError, match="handler failed"):
            current.update_kpis(nr_pipelines_run=1, data_pipeline_kpis=data_entry(data, 9.0))
    else:
        with pytest.raises(ValueError, match="pipeline_object"):
            current.update_kpis(debias_pipeline_kpis=debias_entry(data, 4.0))
    assert json.dumps(current.kpis) == before_memory
    assert stored_kpis(current.id) == before_stored


def _with(entry, **values):
    return {**entry, **values}


# (the arguments of update_kpis given a recorded pipeline, the error, the start of its message
# after the argument's quote: the argument's name and what is wrong with it)
BAD_KPI_REPORTS = {
    "tag of two texts": (lambda p: dict(types_pipeline_run=[("a", "b")]), TypeError,
                         "types_pipeline_run"),
    "tag list nested": (lambda p: dict(types_pipeline_run=["data", ["x"]]), TypeError,
                        "types_pipeline_run"),
    "tags as one text": (lambda p: dict(types_pipeline_run="data"), TypeError,
                         "types_pipeline_run"),
    "count as text": (lambda p: dict(nr_pipelines_run="1"), TypeError, "nr_pipelines_run"),
    "count as fraction": (lambda p: dict(nr_issues_found=1.5), TypeError, "nr_issues_found"),
    "count as list": (lambda p: dict(nr_issues_tested=[3]), TypeError, "nr_issues_tested"),
    "entry as list": (lambda p: dict(data_pipeline_kpis=[1, 2]), TypeError,
                      "data_pipeline_kpis"),
    "entry without its figures": (lambda p: dict(data_pipeline_kpis={"pipeline_id": p.id}),
                                  TypeError, "data_pipeline_kpis"),
    "debias entry missing a figure": (lambda p: dict(debias_pipeline_kpis={
        k: v for k, v in debias_entry(p, 1.0).items()
        if k != "percentage_capture_additional_good_customers"}, pipeline_object=p),
        TypeError, "debias_pipeline_kpis"),
    "gap as text": (lambda p: dict(data_pipeline_kpis=_with(
        data_entry(p, 1.0), diff_priv_unpriv_due_mislabel="high")), TypeError,
        "data_pipeline_kpis"),
    "decrease missing a value": (lambda p: dict(debias_pipeline_kpis=_with(
        debias_entry(p, 1.0), decrease_in_diff_priv_unpriv_due_mislabel=None),
        pipeline_object=p), TypeError, "debias_pipeline_kpis"),
    "pipeline by name": (lambda p: dict(debias_pipeline_kpis=debias_entry(p, 1.0),
                                        pipeline_object=p.name), TypeError, "pipeline_object"),
    # a number beyond a float's range fails the KPI table, which reads each entry's values
    "gap beyond a float": (lambda p: dict(data_pipeline_kpis=_with(
        data_entry(p, 1.0), diff_priv_unpriv_due_mislabel=10 ** 400)), TypeError,
        "data_pipeline_kpis' must hold a number a float can carry under "
        "'diff_priv_unpriv_due_mislabel', not 1000"),
    "own figure beyond a float": (lambda p: dict(debias_pipeline_kpis=_with(
        debias_entry(p, 1.0), mine=-2 ** 1024), pipeline_object=p), TypeError,
        "debias_pipeline_kpis' must hold a number a float can carry under 'mine', not -1797"),
    "count beyond a float": (lambda p: dict(nr_issues_found=2 ** 1024), TypeError,
                             "nr_issues_found' must be an integer a float can carry, not 1797"),
    # the largest integer a float carries, added to the stored count of 1: the sum is beyond
    "count whose sum is beyond a float": (
        lambda p: dict(nr_pipelines_run=2 ** 1024 - 2 ** 970 - 1), TypeError,
        "nr_pipelines_run' cannot be stored: added to the project's count it gives 1797"),
    # what the project's record cannot hold, in the entry as it would sit there: the mapping,
    # the list of entries, the entry, its own figure 98 levels deep
    "entry nested too deeply": (lambda p: dict(data_pipeline_kpis=_with(
        data_entry(p, 1.0), own=nested(98))), ValueError,
        "data_pipeline_kpis' cannot be stored: 'data_pipeline_kpis' holds lists and mappings "
        "nested more than 99 levels deep, where a KPI mapping may nest 100 levels"),
    "entry nested far too deeply": (lambda p: dict(debias_pipeline_kpis=_with(
        debias_entry(p, 1.0), own={"a": nested(120)}), pipeline_object=p), ValueError,
        "debias_pipeline_kpis' cannot be stored: 'debias_pipeline_kpis' holds lists and "
        "mappings nested more than 99 levels deep"),
    "entry holding a set": (lambda p: dict(data_pipeline_kpis=_with(
        data_entry(p, 1.0), own={1, 2})), TypeError,
        "data_pipeline_kpis' cannot be stored: Object of type set is not JSON serializable"),
    "figure that is an object": (lambda p: dict(debias_pipeline_kpis=_with(
        debias_entry(p, 1.0), percentage_capture_additional_good_customers=object()),
        pipeline_object=p), TypeError,
        "debias_pipeline_kpis' cannot be stored: Object of type object is not JSON "
        "serializable"),
}


@pytest.mark.parametrize("report, error, argument", list(BAD_KPI_REPORTS.values()),
                         ids=list(BAD_KPI_REPORTS))
def test_kpi_report_of_the_wrong_kind_is_refused_before_anything_is_stored(current, report,
                                                                           error, argument):
    data = LoaderPipeline(name=unique("data"), steps=[WriteResults()])
    current.update_kpis(nr_pipelines_run=1, types_pipeline_run=["data"],
                        data_pipeline_kpis=data_entry(data, 2.0))
    before_memory, before_stored = json.dumps(current.kpis), stored_kpis(current.id)
    with pytest.raises(error, match=r"^update_kpis\(\) argument '%s" % argument):
        current.update_kpis(**report(data))
    assert json.dumps(current.kpis) == before_memory
    assert stored_kpis(current.id) == before_stored
    # the project goes on as before, in this process and in a rebuilt copy
    (rebuilt,) = [p for p in get_all_projects() if p.id == current.id]
    rebuilt.update_kpis(nr_pipelines_run=1, types_pipeline_run=("data", "debias pipeline"))
    assert sorted(stored_kpis(current.id)["types_pipeline_run"]) == ["data", "debias pipeline"]


def a_recorded_run_completes(project):
    """A recorded run of the current project `project` that reports KPIs completes and its
    report is stored."""
    runs = stored_kpis(project.id).get("nr_pipelines_run", 0)
    pipeline = Pipeline(name=unique("after"), steps=[kpi_runs.ReportKpis(1.0)])
    pipeline.run()
    assert pipeline.project is project
    assert pipeline.state is PipelineState.COMPLETE, kpi_runs.FAILURES[-1:]
    assert stored_kpis(project.id)["nr_pipelines_run"] == runs + 1


# (a mapping or the values it holds besides the project's own, a pattern of the TypeError's
# problem text); the JSON column gives a tuple back as a list and a function as its name
WRONG_KPIS = [
    ([1, 2], r"must be a mapping, not list"),
    ({"types_pipeline_run": [["a", "b"]]},
     r"'types_pipeline_run' holds \['a', 'b'\], of type list,"),
    ({"data_pipeline_kpis": {}}, r"'data_pipeline_kpis' holds \{\}, of type dict, where a list"),
    ({"nr_pipelines_run": "2"}, r"'nr_pipelines_run' holds '2', of type str, where a number"),
    ({"types_pipeline_run": [("a", "b")]},
     r"'types_pipeline_run' holds \['a', 'b'\], of type list, where a text"),
    ({"data_pipeline_kpis": [1, 2]},
     r"'data_pipeline_kpis' holds 1, of type int, where a mapping \(a KPI entry\) is needed"),
    ({"debias_pipeline_kpis": [{"pipeline_id": 1}, ("x",)]},
     r"'debias_pipeline_kpis' holds .*, where a mapping \(a KPI entry\)"),
    ({"nr_issues_found": len}, r"'nr_issues_found' holds .*, where a number"),
    ({"note": {1, 2}}, r"Object of type set is not JSON serializable"),
    ({"diff_priv_unpriv_due_mislabel": 10 ** 400},
     r"'diff_priv_unpriv_due_mislabel' holds 1000.*, of type int, where a number a float can"),
    ({"data_pipeline_kpis": [{"pipeline_id": 1, "mine": -2 ** 1024}]},
     r"'data_pipeline_kpis' holds an entry whose 'mine' is -1797.*, of type int, where a "
     r"number a float can carry is needed"),
]


@pytest.mark.parametrize("kpis, problem", WRONG_KPIS)
def test_kpis_of_the_wrong_kind_are_never_stored(current, kpis, problem):
    if isinstance(kpis, dict):
        kpis = dict(current.kpis, **kpis)
    before = stored_kpis(current.id)
    with pytest.raises(TypeError, match=r"^store_updated_kpis\(\) argument 'kpis' "
                                        r"(cannot be stored: .*)?" + problem):
        handlers.store_updated_kpis(current, kpis)
    assert stored_kpis(current.id) == before
    assert current.id in [p.id for p in get_all_projects()]
    a_recorded_run_completes(current)


@pytest.mark.parametrize("kpis, problem", [row for row in WRONG_KPIS if isinstance(row[0], dict)])
def test_kpi_update_refuses_what_its_own_mapping_would_store_wrongly(current, kpis, problem):
    # The record's mapping lacks these keys (a new project's holds none): the update takes them
    # from the project's own mapping, and refuses them there, as it merges or before it stores.
    assert stored_kpis(current.id) == {}
    mine = current.kpis
    mine.update(kpis)
    before = dict(mine)
    with pytest.raises(TypeError, match=r"^update_kpis\(\) cannot (merge into|store) the "
                                        r"project's KPIs \(its attribute 'kpis'\): "
                                        r"(as JSON gives it back, )?" + problem):
        current.update_kpis(nr_pipelines_run=1)
    assert current.kpis is mine and mine == before
    assert stored_kpis(current.id) == {}
    for key in kpis:  # the caller's mapping keeps what was put there until the caller mends it
        del mine[key]
    a_recorded_run_completes(current)


@pytest.mark.parametrize("kpis", [
    {"types_pipeline_run": ["data", 3]},  # tags of other kinds, as earlier versions stored them
    {"types_pipeline_run": ("data", "debias")},
    {"nr_issues_found": float("nan"), "diff_priv_unpriv_due_mislabel": float("inf")},
    {"data_pipeline_kpis": [{"pipeline_id": 1, "diff_priv_unpriv_due_mislabel": float("nan")}]},
])
def test_kpis_that_read_back_usable_are_stored_as_given(current, kpis):
    kpis = dict(current.kpis, **kpis)
    handlers.store_updated_kpis(current, kpis)
    stored = stored_kpis(current.id)
    assert stored == json.loads(json.dumps(serializer.substitute_named_floats(kpis)))
    a_recorded_run_completes(current)


@pytest.fixture
def stored_wrongly(current):
    """Stores kpis in the current project's record as they are, bypassing every check; puts
    back what it held at the end (other tests list all projects)."""
    def store(kpis):
        def write(s):
            s.get(models.ProjectRecord, current.id).kpis = kpis
            s.commit()
        read(write)

    kept = stored_kpis(current.id)
    yield store
    store(kept)


def read_every_way(project, monkeypatch):
    """kpi_runs.read_every_way in this process: the current project is forgotten until the
    test ends."""
    return kpi_runs.read_every_way(project, lambda: monkeypatch.setitem(
        project_module.__dict__, "__current_project", None))


def nested(levels):
    """A list nested `levels` deep: [[...[0]...]]."""
    value = 0
    for _ in range(levels):
        value = [value]
    return value


# (what the project's record holds, written past every check; the error every reader raises
# and a part of its message, or None when every reader reads it)
STORED_KPIS = [
    ([1, 2], TypeError, "they are [1, 2], of type list, where a mapping"),
    ("high", TypeError, "they are 'high', of type str, where a mapping"),
    ({"types_pipeline_run": [["a", "b"]]}, TypeError, "'types_pipeline_run' holds ['a', 'b']"),
    ({"data_pipeline_kpis": "[]"}, TypeError, "'data_pipeline_kpis' holds '[]'"),
    ({"nr_issues_found": [1]}, TypeError, "'nr_issues_found' holds [1]"),
    ({"data_pipeline_kpis": [1, 2]}, TypeError,
     "'data_pipeline_kpis' holds 1, of type int, where a mapping (a KPI entry) is needed"),
    ({"debias_pipeline_kpis": [{"pipeline_id": 1}, "x"]}, TypeError,
     "'debias_pipeline_kpis' holds 'x', of type str, where a mapping (a KPI entry)"),
    ({"diff_priv_unpriv_due_mislabel": "high"}, TypeError,
     "'diff_priv_unpriv_due_mislabel' holds 'high'"),
    ({"nr_issues_found": 10 ** 400}, TypeError,
     "'nr_issues_found' holds 1" + "0" * 59 + "..., of type int, where a number a float can "
     "carry is needed"),
    ({"data_pipeline_kpis": [{"pipeline_id": 1, "diff_priv_unpriv_due_mislabel": 2 ** 1024}]},
     TypeError, "'data_pipeline_kpis' holds an entry whose 'diff_priv_unpriv_due_mislabel' is "
     "1797"),
    # as deep as the writer accepted up to now: every later run failed to pickle its pipeline
    ({"note": nested(499)}, ValueError, "'note' holds lists and mappings nested more than 99 "
     "levels deep, where a KPI mapping may nest 100 levels, itself included"),
    # what earlier versions stored, and rows written before the column existed, still read
    (None, None, None),
    ({}, None, None),
    ({"types_pipeline_run": ["data", 3, 2.5, None]}, None, None),
    # as deep as allowed, as large as a float carries, a large integer inside an entry's list
    ({"note": nested(99), "nr_issues_found": 2 ** 1023,
      "data_pipeline_kpis": [{"pipeline_id": 1, "own": [10 ** 400]}]}, None, None),
    ({"nr_issues_found": float("nan"), "diff_priv_unpriv_due_mislabel": float("inf"),
      "data_pipeline_kpis": [{"pipeline_id": 1, "diff_priv_unpriv_due_mislabel": float("-inf")},
                             {"own": [1]}], "note": [1, {"a": 2}]}, None, None),
]


@pytest.mark.parametrize("stored, error, field", STORED_KPIS)
def test_every_kpi_reader_checks_the_stored_kpis_as_the_writer_does(current, stored_wrongly,
                                                                    monkeypatch, stored, error,
                                                                    field):
    stored_wrongly(stored)
    outcomes = read_every_way(current, monkeypatch)
    if error is None:
        assert set(outcomes.values()) == {None}, outcomes
        return
    project = "the stored KPIs of project %r (id %d) cannot be used: " % (current.name,
                                                                         current.id)
    for how, text in outcomes.items():
        assert text is not None, how
        if how == "pipeline record":
            assert text.startswith("%s: the KPIs of pipeline record " % error.__name__), text
            assert 'table "pipeline") cannot be read: ' + project in text, text
        else:
            assert text.startswith("%s: %s" % (error.__name__, project)), (how, text)
        assert field in text and text.endswith(
            '; correct or remove it in the database (table "project", column "kpis")'), text
    assert stored_kpis(current.id) == stored


def test_numpy_figures_in_kpis_read_the_same_from_the_object_and_a_new_process(current,
                                                                              tmp_path):
    # what counts and sums over numpy arrays give, as counters and as an entry's figures
    data = LoaderPipeline(name=unique("data"), steps=[WriteResults()])
    entry = _with(data_entry(data, 2.0), nr_issues_found=np.int32(4),
                  nr_customers_mislabeled_due_bias=np.uint8(3),
                  diff_priv_unpriv_due_mislabel=np.float32(2.5),
                  percentage_fn_privileged=np.float16(10.0),
                  additional_good_customers_potential_gain=np.float64(7.25))
    current.update_kpis(nr_pipelines_run=np.int64(1), nr_issues_found=np.int64(3),
                        nr_issues_tested=np.uint64(5), types_pipeline_run=["data"],
                        data_pipeline_kpis=entry)
    shown = current.get_kpis()
    assert "\n".join(in_new_process(tmp_path, "print_current_kpis")) == shown
    read = json.loads(shown)
    assert (read["nr_pipelines_run"], read["nr_issues_found"], read["nr_issues_tested"]) == (
        1, 3, 5)
    assert {k: read["data_pipeline_kpis"][-1][k] for k in (
        "nr_issues_found", "nr_customers_mislabeled_due_bias", "diff_priv_unpriv_due_mislabel",
        "percentage_fn_privileged", "additional_good_customers_potential_gain")} == {
        "nr_issues_found": 4, "nr_customers_mislabeled_due_bias": 3,
        "diff_priv_unpriv_due_mislabel": 2.5, "percentage_fn_privileged": 10.0,
        "additional_good_customers_potential_gain": 7.25}


def test_the_deepest_kpi_mapping_allowed_serves_a_later_run_in_a_new_process(current, tmp_path):
    # 100 levels, the mapping's own included; one more is refused by the writers, from the
    # caller's mapping and from the project's own, as they are given (and from a report's
    # entry, as it would sit in the mapping: BAD_KPI_REPORTS)
    deepest = nested(99)
    refused = "'own' holds lists and mappings nested more than 99 levels deep"
    with pytest.raises(ValueError, match=r"^store_updated_kpis\(\) argument 'kpis' cannot be "
                                         "stored: " + refused):
        handlers.store_updated_kpis(current, dict(current.kpis, own=[deepest]))
    current.kpis["own"] = ([deepest],)
    with pytest.raises(ValueError, match=r"^update_kpis\(\) cannot merge into the project's "
                                         r"KPIs \(its attribute 'kpis'\): " + refused):
        current.update_kpis(nr_pipelines_run=1)
    current.kpis["own"] = deepest
    current.update_kpis(nr_pipelines_run=1)
    assert stored_kpis(current.id)["own"] == deepest
    # a report's entry sits in the list under its key: its own values may nest 97 levels
    data = LoaderPipeline(name=unique("data"), steps=[WriteResults()])
    current.update_kpis(data_pipeline_kpis=_with(data_entry(data, 1.0), own=nested(97)))
    assert stored_kpis(current.id)["data_pipeline_kpis"][-1]["own"] == nested(97)
    # the run pickles its pipeline, and with it the project and its mapping
    in_new_process(tmp_path, "run_deep_in_the_stack")
    assert stored_kpis(current.id)["nr_pipelines_run"] == 2


def stored_cell(pid):
    """The project's "kpis" cell as the database holds it."""
    return read(lambda s: s.execute(sa.text("SELECT kpis FROM project WHERE id = :id"),
                                    {"id": pid}).scalar())


DEEPEST_DECODED = "maximum recursion depth exceeded while decoding a JSON array"

# (a "kpis" cell written outside the package, whether PostgreSQL's json column takes it, what
# every reader's error shows of it)
UNDECODED_CELLS = [
    ("not json {", False, "the cell holds 'not json {', of type str, which the JSON decoder "
                          "cannot read (Expecting value: line 1 column 1 (char 0))"),
    ("", False, "the cell holds '', of type str, which the JSON decoder cannot read "
                "(Expecting value: line 1"),
    ('{"nr_pipelines_run": 1', False, "cannot read (Expecting ',' delimiter: line 1 column 23"),
    # JSON, but beyond what Python's decoder follows or reads
    ("[" * 3000 + "]" * 3000, True, "the cell holds '" + "[" * 59 + "..., of type str, which "
     "the JSON decoder cannot read (nested too deeply: " + DEEPEST_DECODED),
    ("[" * 100000 + "]" * 100000, False, "(nested too deeply: " + DEEPEST_DECODED),
    ('{"nr_pipelines_run": 1%s}' % ("0" * 5000), True,
     "cannot read (Exceeds the limit (4300 digits) for integer string conversion: value has "
     "5001 digits"),
]


def assert_named_by_every_reader(outcomes, name, pid, shown):
    for how, text in outcomes.items():
        assert text is not None, how
        assert ("ValueError: " if how != "pipeline record" else "table \"pipeline\") cannot "
                "be read: ") + ("the stored KPIs of project %r (id %d) cannot be used: "
                                % (name, pid)) in text, text
        assert shown in text and text.endswith(
            '; correct or remove it in the database (table "project", column "kpis")'), text


@pytest.mark.parametrize("cell, on_postgresql, shown", UNDECODED_CELLS,
                         ids=["not JSON", "empty", "cut short", "3,000 levels", "100,000 levels",
                              "5,001 digits"])
def test_stored_kpis_that_do_not_decode_are_named_with_their_project(current, stored_wrongly,
                                                                     monkeypatch, cell,
                                                                     on_postgresql, shown):
    def write(s):
        s.execute(sa.text("UPDATE project SET kpis = :cell WHERE id = :id"),
                  {"cell": cell, "id": current.id})
        s.commit()
    read(write)
    outcomes = read_every_way(current, monkeypatch)
    assert_named_by_every_reader(outcomes, current.name, current.id, shown)
    assert stored_cell(current.id) == cell


def test_stored_kpis_that_do_not_decode_are_named_on_postgresql(postgres, tmp_path):
    # the driver decodes a json column itself, in a query that reads every row of the table
    cells = [(cell, shown) for cell, on_postgresql, shown in UNDECODED_CELLS if on_postgresql]
    database = postgres.create_database()
    try:
        lines = in_new_process(tmp_path, "read_cells", postgres.dsn(database),
                               [cell for cell, _ in cells])
    finally:
        postgres.drop_database(database)
    name, pid, outcomes = json.loads(lines[-1])
    for (cell, shown), of_cell in zip(cells, outcomes, strict=True):
        assert_named_by_every_reader(of_cell, name, pid, shown)


def test_dashboard_gets_the_kpi_update_once_it_is_committed(current, monkeypatch):
    # read through a connection of its own: what any other process would see at that moment
    engine = sa.create_engine(models.get_engine().url)
    seen = []

    def submit(record):
        if isinstance(record, models.ProjectRecord):
            with engine.connect() as conn:
                text = conn.execute(sa.text("SELECT kpis FROM project WHERE id = :id"),
                                    {"id": current.id}).scalar()
            stored = text if isinstance(text, dict) else json.loads(text)
            seen.append(stored["nr_pipelines_run"])

    monkeypatch.setattr(kelo_core.saas, "submit_record_to_dashboard", submit)
    try:
        current.update_kpis(nr_pipelines_run=2)
        current.update_kpis(nr_pipelines_run=1)
    finally:
        engine.dispose()
    assert seen == [2, 3]


def test_dashboard_submission_does_nothing_without_a_stored_server(current):
    from kelo_core import saas
    assert saas.get_server_config() == (None, None)
    assert saas.submit_record_to_dashboard(object()) is None


# ---- what outlives a process ------------------------------------------------------------

SCRIPT = textwrap.dedent('''
    import json, math, sys
    from kelo_core import Project, get_current_project
    from kelo_core.db import models
    from kelo_core.pipeline import Pipeline, Step

    class ReportKpis(Step):
        def execute(self, log, pipeline):
            pipeline.project.update_kpis(
                nr_pipelines_run=1, types_pipeline_run=["data"],
                data_pipeline_kpis={"pipeline_id": pipeline.id, "pipeline_name": pipeline.name,
                                    "percentage_fn_privileged": float("nan"),
                                    "percentage_fn_unprivileged": float("inf"),
                                    "diff_priv_unpriv_due_mislabel": float("nan"),
                                    "additional_good_customers_potential_gain": -float("inf")})

    def show(project):
        print(json.dumps({"id": project.id, "name": project.name, "kpis": project.kpis}))

    mode = sys.argv[1]
    if mode == "create":
        project = Project("persisted")
        # without an initial pipeline the report's values are taken over as they are
        pipeline = Pipeline(name="reporter", steps=[ReportKpis()], record_to_db=False)
        pipeline.run()
        assert pipeline.state.name == "COMPLETE", pipeline.state
        Pipeline(name="initial", steps=[ReportKpis()])
    else:
        project = get_current_project()
        kpis = project.kpis
        assert all(isinstance(kpis[k], float) for k in (
            "percentage_fn_privileged", "percentage_fn_unprivileged",
            "diff_priv_unpriv_due_mislabel", "additional_good_customers_potential_gain"))
        assert math.isnan(kpis["data_pipeline_kpis"][0]["diff_priv_unpriv_due_mislabel"])
        if mode == "report-again":
            # compares the stored values with the new report's (the project has an initial
            # pipeline now), which needs numbers, not the texts the database holds
            pipeline = Pipeline(name="reporter-2", steps=[ReportKpis()])
            pipeline.run()
            assert pipeline.state.name == "COMPLETE", pipeline.state
    show(project)
''')


def in_new_process(tmp_path, function, *args, env=None):
    """Runs kpi_runs.function(*args) in a new interpreter; returns the lines it printed."""
    here = os.path.dirname(os.path.abspath(__file__))
    code = "import kpi_runs; kpi_runs.%s(*%r)" % (function, args)
    env = dict(os.environ, **(env or {}))
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(kelo_core.__file__), here])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, timeout=300, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-5000:]
    return done.stdout.strip().splitlines()


def run_script(tmp_path, mode):
    script = tmp_path / "kpi_script.py"
    script.write_text(SCRIPT)
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = str(tmp_path / "home")
    env["PYTHONPATH"] = os.path.dirname(kelo_core.__file__)
    done = subprocess.run([sys.executable, str(script), mode], capture_output=True, text=True,
                          env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()[-1]


def test_current_project_and_kpis_survive_a_restart(tmp_path):
    created = run_script(tmp_path, "create")
    # same project, same KPI values: json.dumps writes NaN and Infinity for floats only
    assert run_script(tmp_path, "reload") == created
    created = json.loads(created)
    assert created["name"] == "persisted" and created["kpis"]["nr_pipelines_run"] == 1
    assert math.isnan(created["kpis"]["diff_priv_unpriv_due_mislabel"])
    again = json.loads(run_script(tmp_path, "report-again"))
    assert again["id"] == created["id"] and again["kpis"]["nr_pipelines_run"] == 2
    assert len(again["kpis"]["data_pipeline_kpis"]) == 2
