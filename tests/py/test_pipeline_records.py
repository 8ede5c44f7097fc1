"""Recording a whole data -> debias -> evaluation run. What the database holds afterwards is
what the plain way of recording gives (every row loaded whole, the pipeline pickled and written
again at every change, the run columns flushed as they come): a plain recorder, subscribed to
the same events of the same run, writes a database of its own, and the two are compared row by
row. The package's handlers never read a stored pickled pipeline back, write a finished run
with one UPDATE and do not write a pickled pipeline again when its bytes are unchanged."""
import datetime
import json
import pickle
import uuid

import pytest
import sqlalchemy as sa
from sqlalchemy.orm import scoped_session, sessionmaker

from kelo_core import (BiasParams, DataPipeline, DebiasPipeline, DefaultLogisticRegression,
                       EncodeLabels, EvaluateDebiasPipeline, IdentifyBiasSources, Project,
                       RepairResamplePipeline, dataset_loader_from_pandas, get_current_project,
                       load_sample)
from kelo_core.db import handlers, models
from kelo_core.db.events import EVENT_HANDLERS, Events, handle_event
from kelo_core.db.migrate import migrate
from kelo_core.db.serializer import json_serializer

SEX = BiasParams("sex", "Male", "Female", ">50K", "<=50K")
PIPELINE_EVENTS = {Events.PIPELINE_CREATED: "store_pipeline",
                   Events.PIPELINE_MODIFIED: "record_pipeline_change",
                   Events.PIPELINE_FINISHED: "record_pipeline_run"}


class PlainRecorder:
    """Records the pipeline events into a SQLite file of its own, the plain way."""

    def __init__(self, path):
        self.engine = sa.create_engine("sqlite:///%s" % path, json_serializer=json_serializer)
        self.registry = scoped_session(sessionmaker(bind=self.engine))
        migrate(self.engine, self.registry)
        self.ids = {}  # pipeline name -> its row here

    def created(self, pipeline):
        if not pipeline.record_to_db:
            return
        if not pipeline.project_id:
            pipeline.project_id = get_current_project().id
        with self.registry() as session:
            record = models.PipelineRecord.to_db(session, pipeline)
            session.commit()
            self.ids[pipeline.name] = record.id

    def modified(self, pipeline):
        if not pipeline.record_to_db:
            return
        with self.registry() as session:
            record = session.get(models.PipelineRecord, self.ids[pipeline.name])
            record.raw_pipeline = pickle.dumps(pipeline)
            session.commit()

    def finished(self, pipeline):
        if not pipeline.record_to_db:
            return
        with self.registry() as session:
            record = session.get(models.PipelineRecord, self.ids[pipeline.name])
            record.start_date = pipeline.start_date
            record.last_modified_date = datetime.datetime.utcnow()
            record.state = pipeline.state
            if pipeline.parent_id:
                record.parent_id = pipeline.parent_id
            for kind in ("computed", "diff", "protected"):
                for result in handlers.get_metric_from_pipeline(pipeline, kind):
                    record.metrics.append(models.MetricsRecord(kind=kind, result=result))
            issues = json.loads(pipeline.store.get("issues__summary_json", "[]"))
            for element in issues:
                if "segments" in element:
                    element["segments"] = json.dumps(element["segments"])
            record.issues_summary = issues
            record.profiler_top5 = json.loads(pipeline.store.get("profiler_json_top5", "[]"))
            session.commit()


class Watch:
    """The statements the package's pipeline handlers send to the database and the pickles
    they make, per handler call."""

    def __init__(self):
        self.calls = []  # (handler name, pipeline name, statements, pickles)

    def wrap(self, name, handler):
        def watched(pipeline):
            self.calls.append((name, pipeline.name, [], [0]))
            try:
                handler(pipeline)
            finally:
                self.calls.append(None)  # closes the call
        return watched

    def current(self):
        if self.calls and self.calls[-1] is not None:
            return self.calls[-1]
        return None

    def statement(self, conn, cursor, statement, *args):
        call = self.current()
        if call is not None:
            call[2].append(" ".join(statement.split()))

    def pickled(self):
        call = self.current()
        if call is not None:
            call[3][0] += 1

    def of(self, name):
        return [c for c in self.calls if c is not None and c[0] == name]


@pytest.fixture
def recorders(tmp_path, monkeypatch):
    """The plain recorder and the watch on the package's handlers, both subscribed for the
    test's duration (the plain recorder's pipeline-created handler runs first: it pickles the
    pipeline before its id is set, as the package's handler does)."""
    plain = PlainRecorder(tmp_path / "plain.db")
    watch = Watch()
    saved = {event: list(EVENT_HANDLERS[event]) for event in PIPELINE_EVENTS}
    for event, name in PIPELINE_EVENTS.items():
        ours = getattr(handlers, name)
        EVENT_HANDLERS[event][:] = [watch.wrap(name, h) if h is ours else h
                                    for h in EVENT_HANDLERS[event]]
    EVENT_HANDLERS[Events.PIPELINE_CREATED].insert(0, plain.created)
    EVENT_HANDLERS[Events.PIPELINE_MODIFIED].append(plain.modified)
    EVENT_HANDLERS[Events.PIPELINE_FINISHED].append(plain.finished)
    engine = models.get_engine()
    sa.event.listen(engine, "before_cursor_execute", watch.statement)
    dumps = pickle.dumps

    def counted_dumps(*args, **kwargs):
        watch.pickled()
        return dumps(*args, **kwargs)

    monkeypatch.setattr(pickle, "dumps", counted_dumps)
    yield plain, watch
    sa.event.remove(engine, "before_cursor_execute", watch.statement)
    for event, handlers_before in saved.items():
        EVENT_HANDLERS[event][:] = handlers_before
    plain.registry.remove()
    plain.engine.dispose()


def whole_run(frame, tag):
    loader = dataset_loader_from_pandas(frame, "income", bias_params=SEX,
                                        transforms=[EncodeLabels])
    data = DataPipeline(loader, model=DefaultLogisticRegression(), name="data-" + tag)
    data.run()
    # the identification takes its parent's model over: its record is changed when it runs
    identify = IdentifyBiasSources(pipeline=data, name="identify-" + tag)
    repair = RepairResamplePipeline(pipeline=data, name="repair-" + tag)
    debias = DebiasPipeline(data, identify_pipeline=identify, repair_pipeline=repair,
                            name="debias-" + tag)
    debias.run()
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, name="evaluation-" + tag)
    evaluation.run()  # runs the identification again
    return [data, identify, repair, debias, evaluation]


def pipeline_state(record):
    """What a reader gets back from a row's pickled pipeline."""
    p = record.pipeline_object
    if p is None:
        return None
    assert p.id == record.id
    return {"class": type(p).__name__, "name": p.name, "state": p.state,
            "parent_id": p.parent_id, "project_id": p.project_id, "deleted": p.deleted,
            "attributes": sorted(vars(p)), "store": sorted(p.store._db),
            "model": type(p.model).__name__,
            "fitted": getattr(p.model, "model_fitted", None) is not None}


def describe(session, ids):
    """The recorded content of each pipeline, by name; database ids are left out (each
    database numbers its rows) and the two insert/update times are only said to be there."""
    out = {}
    for name, row_id in ids.items():
        r = session.get(models.PipelineRecord, row_id)
        out[name] = {
            "row": (r.name, r.type, r.state, r.project_id, r.algorithm_class, r.parent_id,
                    r.start_date, r.created_date is not None, r.last_modified_date is not None),
            "raw_pipeline": r.raw_pipeline,
            "issues_summary": r.issues_summary, "profiler_top5": r.profiler_top5,
            "metrics": [(m.kind, m.result) for m in r.metrics],
            "loaders": [(d.label, d.test_splits,
                         [(b.protected, b.privileged, b.unprivileged, b.positive_outcome_label,
                           b.negative_outcome_label) for b in d.bias_params])
                        for d in r.datasets],
            "pipeline": pipeline_state(r)}
    return out


def test_a_recorded_run_stores_what_plain_recording_stores(recorders):
    plain, watch = recorders
    tag = uuid.uuid4().hex[:8]
    Project("records-" + tag)
    frame = load_sample("adult").iloc[:3000].reset_index(drop=True)
    pipelines = whole_run(frame, tag)
    data, identify, repair, debias, evaluation = pipelines

    # Told twice that an unchanged pipeline changed: written once; then changed for real.
    handle_event(Events.PIPELINE_MODIFIED, repair)
    handle_event(Events.PIPELINE_MODIFIED, repair)
    repair.store.note = "changed after the run"
    handle_event(Events.PIPELINE_MODIFIED, repair)

    with models.get_session() as session:
        ours = describe(session, {p.name: p.id for p in pipelines})
    with plain.registry() as session:
        reference = describe(session, plain.ids)
    assert sorted(ours) == sorted(reference) == sorted(p.name for p in pipelines)
    for name in reference:
        assert ours[name] == reference[name], name
    assert ours[identify.name]["pipeline"]["fitted"]  # the parent's model, taken over
    assert ours[repair.name]["pipeline"]["store"].count("note") == 1
    assert [p["row"][2].name for p in ours.values()] == ["COMPLETE"] * 5

    # what the handlers did on the way
    # (the evaluation's inner pipelines are not recorded: their calls return at once)
    names = {p.name for p in pipelines}
    runs = [c for c in watch.of("record_pipeline_run") if c[1] in names]
    changes = [c for c in watch.of("record_pipeline_change") if c[1] in names]
    # the evaluation runs the identification a second time
    assert sorted(c[1] for c in runs) == sorted([identify.name] + list(names))
    assert [c[1] for c in changes] == [identify.name] * 2 + [repair.name] * 3
    for _, name, statements, _ in runs + changes:
        reads = [s for s in statements if s.startswith("SELECT") and "raw_pipeline" in s]
        assert reads == [], name
    for _, name, statements, pickles in runs:
        assert [s.split(" SET ")[0] for s in statements if s.startswith("UPDATE")] == [
            "UPDATE pipeline"], name
        assert pickles == [0], name
    written = [sum(s.startswith("UPDATE pipeline SET raw_pipeline") for s in c[2])
               for c in changes]
    assert [c[3][0] for c in changes] == [1] * 5  # one pickle per change
    # the evaluation's second identification changed the stored form; the repair pipeline's
    # second, identical change is not written
    assert written == [1, 1, 1, 0, 1]
