"""The pipeline core: construction, runs, phases, failures, events and the family operations."""
import datetime
import gc
import logging
import os
import pickle
import re
import subprocess
import sys
import types
import weakref

import numpy as np
import pytest

import kelo_core
from kelo_core.db.events import Events, register_handler
from kelo_core.pipeline import Pipeline, PipelineState, Step, _pipelines_by_id
from kelo_core.store import Store

from conftest import StubProject


# ---- helpers ------------------------------------------------------------------------------

SEEN = []  # (event, weak pipeline, state at firing)


def _recorder(event):
    def record(pipeline):
        if getattr(pipeline, "fail_on_create", False):
            SEEN.append((event, weakref.ref(pipeline), None))
            raise ValueError("recording failed")
        SEEN.append((event, weakref.ref(pipeline), pipeline.state))
    return record


for _event in (Events.PIPELINE_CREATED, Events.PIPELINE_FINISHED):
    register_handler(_event, _recorder(_event))


def seen(pipeline, event):
    return [state for e, ref, state in SEEN if e is event and ref() is pipeline]


def make(project, *args, cls=Pipeline, **kwargs):
    kwargs.setdefault("record_to_db", False)
    return cls(*args, project=project, **kwargs)


class Append(Step):
    """Appends its label to the store's list "trail"."""

    def __init__(self, label):
        self.label = label

    def execute(self, log, pipeline):
        pipeline.store.set_default("trail", [])
        pipeline.store.trail.append(self.label)
        log.info("step %s", self.label)


class Fail(Step):
    def __init__(self, error=ValueError("bad value")):
        self.error = error

    def execute(self, log, pipeline):
        raise self.error


class Prepared(Pipeline):
    """A subclass that sets its store and model before the base constructor."""
    TYPE = "identify-feature-leak-auto"

    def __init__(self, *args, store=None, **kwargs):
        self.store = store if store is not None else Store()
        self.store.prepared = True
        self.model = "the model"
        super().__init__(*args, **kwargs)

    def init_steps(self):
        if self.steps is None:
            self.steps = [Append("default")]


class NoCheck(Pipeline):
    def init_steps(self):
        pass


class Model:
    def __init__(self, name):
        self.NAME = name


# ---- construction -------------------------------------------------------------------------

@pytest.mark.parametrize("type_, prefix", [("base", "BasePipeline"), ("EDA", "EdaPipeline"),
                                           ("identify-feature-leak-auto",
                                            "IdentifyFeatureLeakAutoPipeline")])
def test_default_name(project, type_, prefix):
    cls = type("Typed", (Pipeline,), {"TYPE": type_})
    for name in (None, ""):
        p = make(project, name, cls=cls)
        m = re.fullmatch(prefix + r"(\d{4})", p.name)
        assert m and 1 <= int(m.group(1)) <= 1000
        assert p.log.name == "kelo_core.pipeline." + p.name
    # numpy's global generator is reseeded by some analyses; names must not follow it
    names = set()
    for _ in range(5):
        np.random.seed(13)
        names.add(make(project).name)
    assert len(names) > 1


def test_store_precedence_and_name_answer(project):
    given, inherited = Store(), Store()
    inherited.base = "from parent"
    assert make(project, "a", store=given, inherit_store=inherited).store is given
    p = make(project, "B", inherit_store=inherited)
    assert p.store is not inherited and p.store.base == "from parent"
    p.store.new = 1
    assert inherited.get("new", None) is None
    assert p.store.b is p.store
    q = make(project, "Q", cls=Prepared)
    assert q.store.prepared and q.model == "the model" and q.store.q is q.store
    plain = make(project, "plain")
    assert plain.model is None and plain.store._db == {} and plain.store.plain is plain.store
    # a store given to two pipelines answers only the newest one's name
    make(project, "second", store=given)
    assert given.second is given and given.get("a", None) is None


def test_construction_attributes_events_and_registry(project):
    parent = make(project, "parent")
    p = make(project, "child", steps=[], parent_pipeline=parent)
    assert (p.state, p.deleted, p.child_pipelines, p.id) == (PipelineState.IDLE, False, [], -1)
    assert (p.parent_id, p.start_date, p.project, p.project_id) == (-1, None, project, None)
    x = make(project, "x")
    assert p.record_to_db is False and x.parent_id is None
    assert seen(p, Events.PIPELINE_CREATED) == [PipelineState.IDLE]
    assert _pipelines_by_id[-1] is x  # built last, it holds the shared key
    last = make(project, "last")
    assert _pipelines_by_id[-1] is last
    ref = weakref.ref(last)
    del last
    gc.collect()
    assert ref() is None and -1 not in _pipelines_by_id  # the registry keeps nothing alive


def test_failed_creation_handler_propagates_and_nothing_is_registered(project):
    cls = type("FailsToRecord", (Pipeline,), {"fail_on_create": True})
    with pytest.raises(ValueError, match="recording failed"):
        make(project, "unrecorded", cls=cls)
    built = [ref() for e, ref, state in SEEN if state is None]
    assert built and all(b is None or _pipelines_by_id.get(-1) is not b for b in built)


def test_default_project_is_looked_up_at_call_time(monkeypatch):
    mod = sys.modules.get("kelo_core.project")
    if mod is None:
        mod = types.ModuleType("kelo_core.project")
        monkeypatch.setitem(sys.modules, "kelo_core.project", mod)
    current = StubProject(id=3)
    monkeypatch.setattr(mod, "get_current_project", lambda: current, raising=False)
    p = Pipeline("current", record_to_db=False)
    assert p.project is current and p.project_id == 3

    def refuse():
        raise AssertionError("not asked when a project is given")
    monkeypatch.setattr(mod, "get_current_project", refuse)
    assert Pipeline("given", project=StubProject(id=4), record_to_db=False).project_id == 4


# ---- runs -----------------------------------------------------------------------------------

def messages(caplog, logger_name):
    return [r.getMessage() for r in caplog.records if r.name == logger_name]


def test_successful_run(project, caplog):
    caplog.set_level(logging.INFO)
    p = make(project, "Good", steps=[Append(1), Append(2)])
    before = datetime.datetime.utcnow()
    assert p.run() is None
    assert p.store.trail == [1, 2] and p.state is PipelineState.COMPLETE
    assert messages(caplog, "kelo_core.pipeline.Good") == [
        "Starting pipeline", "step 1", "step 2", "Completed pipeline"]
    assert seen(p, Events.PIPELINE_FINISHED) == [PipelineState.COMPLETE]
    assert p.start_date.tzinfo is None and before <= p.start_date <= datetime.datetime.utcnow()
    p.run()  # runs again, with no reset
    assert p.store.trail == [1, 2, 1, 2] and len(seen(p, Events.PIPELINE_FINISHED)) == 2


def test_failing_step_is_logged_with_traceback_and_stops_the_run(project, caplog):
    caplog.set_level(logging.INFO)
    p = make(project, "Bad", steps=[Fail(), Append("never")])
    assert p.run() is None
    assert p.state is PipelineState.FAILED and "trail" not in p.store._db
    records = [r for r in caplog.records if r.name == "kelo_core.pipeline.Bad"]
    assert [r.getMessage() for r in records] == ["Starting pipeline", "Execution failed.",
                                                 "bad value"]
    err = records[-1]
    assert err.levelno == logging.ERROR and err.exc_info[0] is ValueError
    assert "in execute" in caplog.text and "raise self.error" in caplog.text
    assert seen(p, Events.PIPELINE_FINISHED) == [PipelineState.FAILED]


def test_refused_run_and_missing_steps_change_nothing(project, caplog):
    caplog.set_level(logging.INFO)
    refused = make(StubProject(allowed=False), "Refused", steps=[Append(1)])
    assert refused.run() is None
    empty = make(project, "Empty")
    with pytest.raises(NotImplementedError, match="^Pipeline must define steps$"):
        empty.run()
    for p in (refused, empty):
        assert (p.state, p.start_date) == (PipelineState.IDLE, None)
        assert seen(p, Events.PIPELINE_FINISHED) == []
    assert messages(caplog, "kelo_core.pipeline.Refused") == []
    assert messages(caplog, "kelo_core.pipeline.Empty") == []


@pytest.mark.parametrize("steps, state", [([], PipelineState.COMPLETE),
                                          (None, PipelineState.FAILED)])
def test_subclass_without_step_check(project, steps, state):
    p = make(project, steps=steps, cls=NoCheck)
    p.run()
    assert p.state is state


def test_interruption_passes_through_and_leaves_running(project):
    p = make(project, steps=[Fail(KeyboardInterrupt())])
    with pytest.raises(KeyboardInterrupt):
        p.run()
    assert p.state is PipelineState.RUNNING and seen(p, Events.PIPELINE_FINISHED) == []


def test_subclass_overrides_and_default_steps(project):
    p = make(project, "Sub", cls=Prepared)
    assert p.TYPE == "identify-feature-leak-auto"
    p.run()
    assert p.store.trail == ["default"] and p.state is PipelineState.COMPLETE


def test_child_pipelines_run_as_phases_on_the_parents_store(project, caplog):
    caplog.set_level(logging.INFO)
    child = make(project, "Kid", steps=[Append("kid")])
    failing = make(project, "Broken", steps=[Fail()])
    keeps = make(project, "Keeps", steps=[Append("keeps")])
    keeps.parent_id = -1
    parent = make(project, "Parent", steps=[Append("a"), child, failing, keeps, Append("b")])
    parent.id = 7
    parent.run()
    assert parent.store.trail == ["a", "kid", "keeps", "b"]
    assert child.store is parent.store and failing.store is parent.store
    assert (child.parent_id, failing.parent_id, keeps.parent_id) == (7, 7, -1)
    assert (parent.state, child.state, failing.state) == (
        PipelineState.COMPLETE, PipelineState.COMPLETE, PipelineState.FAILED)
    assert messages(caplog, "kelo_core.pipeline.Parent") == [
        "Starting pipeline", "step a", "Start Phase Kid", "Completed Phase Kid",
        "Start Phase Broken", "Completed Phase Broken", "Start Phase Keeps",
        "Completed Phase Keeps", "step b", "Completed pipeline"]
    assert messages(caplog, "kelo_core.pipeline.Kid") == [
        "Starting pipeline", "step kid", "Completed pipeline"]


def test_child_that_raises_outside_its_guard_fails_the_parent(project):
    lost = make(project, "Lost")  # no steps: its init_steps raises
    parent = make(project, "P0", steps=[lost, Append("never")])
    parent.id, parent.parent_id = 0, 9  # without an id of its own, the parent passes its parent's
    parent.run()
    assert parent.state is PipelineState.FAILED and lost.parent_id == 9
    assert "trail" not in parent.store._db


def test_import_configures_logging_to_stdout():
    script = (
        "import kelo_core\n"
        "from kelo_core.db.events import Events, register_handler\n"
        "class P: id = None; run_validated = False\n"
        "register_handler(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE,"
        " lambda p: setattr(p, 'run_validated', True))\n"
        "kelo_core.Pipeline('demo', steps=[1], project=P(), record_to_db=False).run()\n")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(kelo_core.__file__))
    env.pop("PYTEST_CURRENT_TEST", None)
    run = lambda code: subprocess.run([sys.executable, "-c", code], capture_output=True,
                                      text=True, env=env, timeout=120)
    out = run(script)
    assert "INFO:kelo_core.pipeline.demo:Starting pipeline\n" in out.stdout
    assert "ERROR:kelo_core.pipeline.demo:Execution failed.\n" in out.stdout
    assert "AttributeError" in out.stdout and out.stderr == ""
    # a host that configured logging first keeps its configuration
    quiet = run("import logging; logging.basicConfig(level=logging.WARNING)\n" + script)
    assert quiet.returncode == 0 and quiet.stdout == "" and "Starting" not in quiet.stderr


def test_failed_import_leaves_no_submodules_behind():
    code = (
        "import sys\n"
        "sys.modules['logging'] = None\n"
        "try:\n"
        "    import kelo_core\n"
        "except ImportError:\n"
        "    pass\n"
        "else:\n"
        "    raise SystemExit('import should fail')\n"
        "left = [m for m in sys.modules if m.startswith('kelo_core')]\n"
        "assert left == [], left\n"
        "del sys.modules['logging']\n"
        "import kelo_core.pipeline\n"
        "print(kelo_core.Pipeline.__module__, kelo_core.store.Store.__name__)\n")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(kelo_core.__file__))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "kelo_core.pipeline Store\n"


# ---- family operations --------------------------------------------------------------------

class Recorded(Pipeline):
    """Takes a database id during creation, as the recording handler would."""

    def __init__(self, record_id, *args, **kwargs):
        self.record_id = record_id
        super().__init__(*args, **kwargs)


def _give_id(pipeline):
    if hasattr(pipeline, "record_id"):
        pipeline.id = pipeline.record_id


register_handler(Events.PIPELINE_CREATED, _give_id)


class AskParent(Recorded):
    def get_algorithm_class_name(self):
        return self.parent.get_algorithm_class_name() if self.parent else None


def test_parent_and_algorithm_name(project):
    parent = make(project, 11, "parent", cls=Recorded)
    child = make(project, 12, "child", cls=Recorded, parent_pipeline=parent)
    assert child.parent is parent and _pipelines_by_id[11] is parent
    assert child.get_algorithm_class_name() is None
    for model, expected in [(Model("RandomForest"), "RandomForest"), (Model(None), None),
                            (object(), "Unknown")]:
        parent.model = model
        assert child.get_algorithm_class_name() == expected
    del parent
    gc.collect()
    assert child.parent is None and child.get_algorithm_class_name() is None


def test_parent_loops_end_instead_of_recursing(project):
    # unrecorded pipelines share the key -1: a child built after its unrecorded parent would
    # find itself
    first = make(project, "first")
    itself = make(project, "itself", parent_pipeline=first)
    assert itself.parent_id == -1 and itself.parent is None
    assert itself.get_algorithm_class_name() is None
    # two recorded pipelines naming each other as parent, one asking its parent itself
    a = make(project, 21, "a", cls=Recorded)
    b = make(project, 22, "b", cls=AskParent, parent_pipeline=a)
    a.parent_id = 22
    assert a.get_algorithm_class_name() is None and b.get_algorithm_class_name() is None
    a.model = Model("XGBoost")
    assert b.get_algorithm_class_name() == "XGBoost"


def test_delete_and_undelete_walk_the_family(project, caplog):
    caplog.set_level(logging.INFO)
    root, b, c, d = (make(project, n) for n in ("root", "B", "C", "D"))
    for p, i in ((root, 1), (b, 2), (c, 3), (d, 4)):
        p.id = i
    root.child_pipelines += [b, c]
    b.child_pipelines.append(d)
    d.delete()
    assert d.deleted and caplog.records == []
    root.delete()
    assert all(p.deleted for p in (root, b, c, d))
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("kelo_core.pipeline.B", "WARNING", "Also deleted child pipelines: D"),
        ("kelo_core.pipeline.root", "WARNING", "Also deleted child pipelines: B, C")]
    assert root.undelete(4) is d and not d.deleted
    assert root.deleted and b.deleted and c.deleted
    assert root.undelete(99) is None and root.undelete("1") is None and root.deleted
    assert root.undelete(1) is root and not root.deleted and b.deleted


def test_metric_getters_tags_repr_and_assign_final(project, monkeypatch):
    p = make(project, "Metrics", inherit_store=Store())
    for getter in (p.get_metrics_for_pipeline, p.get_diff_metrics, p.get_protected_metrics):
        assert getter() == {}
    assert p.store._db == {}
    p.store.computed_metrics = {"Metrics": [{"accuracy": 0.9}]}
    p.get_metrics_for_pipeline()["Other"] = []
    assert "Other" in p.store.computed_metrics
    p.add_tag("x")
    p.add_tag("y")
    assert p.store.tags == ["x", "y"]
    parent = Store()
    parent.tags = ["old"]
    q = make(project, "Tagged", inherit_store=parent)
    q.add_tag("new")
    assert parent.tags == ["old", "new"] and "tags" not in q.store._db
    assert repr(p) == "<Metrics (-1)>" and repr(Append(1)) == "<Step: Append>"
    fired = []
    monkeypatch.setattr(kelo_core.pipeline, "handle_event", lambda *a: fired.append(a))
    assert p.assign_final() is None and fired == [(Events.ASSIGN_FINAL, p)]


def test_step_is_abstract():
    with pytest.raises(TypeError):
        Step()
    with pytest.raises(TypeError):
        type("NoExecute", (Step,), {})()
    assert Step.__abstractmethods__ == frozenset({"execute"})


# ---- pickled form -------------------------------------------------------------------------

@pytest.mark.parametrize("cls", [Pipeline, Prepared])
def test_pickle_round_trip(project, cls):
    p = make(project, "Pickled", steps=[Append(1)], cls=cls)
    p.store.dataset, p.store.kept = object(), [1]
    p.child_pipelines.append(make(project, "Child"))
    state = p.__getstate__()
    assert "log" not in state and p.log.name == "kelo_core.pipeline.Pickled"
    registered = _pipelines_by_id.get(-1)
    q = pickle.loads(pickle.dumps(p))
    assert type(q) is cls and _pipelines_by_id.get(-1) is registered
    assert q.log is p.log and q.child_pipelines[0].log.name == "kelo_core.pipeline.Child"
    assert set(vars(q)) == set(vars(p)) and q.TYPE == cls.TYPE
    assert q.store.kept == [1] and q.store.get("dataset", None) is None
    assert q.steps[0].label == 1 and q.project.allowed and q.state is PipelineState.IDLE
    assert p.store.dataset is not None


def test_restoring_without_a_name_gives_no_logger(project):
    p = Pipeline.__new__(Pipeline)
    p.__setstate__({"deleted": False, "child_pipelines": [make(project, "c")]})
    assert not hasattr(p, "log")
    with pytest.raises(AttributeError):
        p.delete()
    assert p.deleted and p.child_pipelines[0].deleted
