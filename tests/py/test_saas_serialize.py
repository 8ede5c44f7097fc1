"""The object tree of a database record: every row reachable through the relationships, each
once, filed by table and id, links written as record refs; user rows only as ref targets.
Built on SQLite and PostgreSQL records made directly in a session."""
import datetime
import json

import pytest

from kelo_core.db.models import (BiasParamsRecord, DatasetLoaderRecord, MetricsRecord,
                                 PipelineRecord, ProjectRecord, User)
from kelo_core.pipeline import PipelineState
from kelo_core.saas.serialize import ObjectTree, _record_ref, create_object_tree

CREATED = datetime.datetime(2024, 3, 5, 7, 8, 9)
STARTED = datetime.datetime(2024, 3, 5, 7, 8, 9, 120)


def ref(table, row):
    return {"__tablename__": table, "id": row.id}


def assert_rows(rows, expected):
    """Rows equal to `expected`, rows and members in the same order."""
    assert list(rows) == list(expected)
    for key, row in expected.items():
        assert list(rows[key].items()) == list(row.items())


@pytest.fixture
def graph(db_session):
    """A project whose first pipeline is both its initial and final pipeline, has two metric
    rows, a child pipeline and a loader with bias parameters."""
    demo = db_session.query(User).filter_by(username="demo").one()
    project = ProjectRecord(name="graph", owner=demo, kpis={"nr_pipelines_run": 2},
                            created_date=CREATED)
    first = PipelineRecord(name="first", type="data", state=PipelineState.COMPLETE,
                           created_date=CREATED, start_date=STARTED, project=project,
                           algorithm_class="RandomForest", raw_pipeline=b"\x80\x04pickled",
                           issues_summary=[{"issue": "proxy_issue"}], profiler_top5=None)
    child = PipelineRecord(name="child", type="identify", state=PipelineState.FAILED,
                           created_date=CREATED, project=project, parent=first)
    metrics = [MetricsRecord(kind="computed", result={"accuracy": 0.75}, pipeline=first),
               MetricsRecord(kind="diff", result=[1, "nan"], pipeline=first)]
    loader = DatasetLoaderRecord(label="income", test_splits=[0.6, 0.2, 0.2],
                                 data_pipeline=first)
    params = BiasParamsRecord(protected="sex", privileged=["Male"], unprivileged=["Female"],
                              positive_outcome_label=">50K", negative_outcome_label="<=50K",
                              dataloader=loader)
    db_session.add_all([project, first, child, *metrics, loader, params])
    db_session.flush()
    project.initial_pipeline = project.final_pipeline = first
    db_session.commit()
    return dict(demo=demo, project=project, first=first, child=child, metrics=metrics,
                loader=loader, params=params)


def test_tree_of_a_pipeline_holds_its_connected_rows_in_walk_order(graph):
    g = graph
    project, first, child, loader, params = (g["project"], g["first"], g["child"],
                                             g["loader"], g["params"])
    m1, m2 = g["metrics"]
    tree = create_object_tree(first)

    # Tables in the order the depth-first walk first reaches them; no "user" table.
    assert list(tree) == ["pipeline", "project", "metrics", "datasetloader", "biasparams"]
    assert list(tree["pipeline"]) == [first.id, child.id]
    assert_rows({first.id: tree["pipeline"][first.id]}, {first.id: {
        "id": first.id, "name": "first", "type": "data", "state": 3,
        "created_date": "2024-03-05T07:08:09", "start_date": "2024-03-05T07:08:09.000120",
        "last_modified_date": None, "project_id": project.id,
        "algorithm_class": "RandomForest", "issues_summary": [{"issue": "proxy_issue"}],
        "profiler_top5": None, "parent_id": None,
        "project": ref("project", project),
        "metrics": [ref("metrics", m1), ref("metrics", m2)],
        "children": [ref("pipeline", child)],
        "datasets": [ref("datasetloader", loader)]}})
    # A stored pickle is never sent; a null one is present as null.
    child_row = tree["pipeline"][child.id]
    assert child_row["raw_pipeline"] is None and child_row["state"] == 2
    assert list(child_row)[-5:] == ["project", "metrics", "children", "parent", "datasets"]
    assert child_row["parent"] == ref("pipeline", first)

    assert_rows(tree["project"], {project.id: {
        "id": project.id, "name": "graph", "owner_id": g["demo"].id,
        "created_date": "2024-03-05T07:08:09", "end_date": None,
        "kpis": {"nr_pipelines_run": 2}, "initial_pipeline_id": first.id,
        "final_pipeline_id": first.id, "owner": ref("user", g["demo"]),
        "initial_pipeline": ref("pipeline", first), "final_pipeline": ref("pipeline", first),
        "data_pipelines": [ref("pipeline", first), ref("pipeline", child)]}})
    assert_rows(tree["metrics"], {
        m.id: {"id": m.id, "pipeline_id": first.id, "kind": m.kind, "result": m.result,
               "pipeline": ref("pipeline", first)} for m in (m1, m2)})
    assert_rows(tree["datasetloader"], {loader.id: {
        "id": loader.id, "label": "income", "test_splits": [0.6, 0.2, 0.2],
        "data_pipeline_id": first.id, "data_pipeline": ref("pipeline", first),
        "bias_params": [ref("biasparams", params)]}})
    assert_rows(tree["biasparams"], {params.id: {
        "id": params.id, "dataloader_id": loader.id, "protected": "sex",
        "privileged": ["Male"], "unprivileged": ["Female"], "positive_outcome_label": ">50K",
        "negative_outcome_label": "<=50K", "dataloader": ref("datasetloader", loader)}})

    # The same connected part, reached from the project; the demo user's other projects are
    # only reachable through the user, which is never walked.
    from_project = create_object_tree(project)
    assert list(from_project) == ["project", "pipeline", "metrics", "datasetloader",
                                  "biasparams"]
    assert list(from_project["project"]) == [project.id]
    assert {t: sorted(rows) for t, rows in from_project.items()} == \
        {t: sorted(rows) for t, rows in tree.items()}
    assert json.loads(json.dumps(from_project)) == json.loads(json.dumps(tree))


def test_project_without_pipelines_is_one_row(db_session):
    demo = db_session.query(User).filter_by(username="demo").one()
    project = ProjectRecord(name="alone", owner=demo)
    db_session.add(project)
    db_session.commit()
    tree = create_object_tree(project)
    row = tree["project"][project.id]
    assert list(tree) == ["project"] and list(tree["project"]) == [project.id]
    assert row["end_date"] is None and row["kpis"] == {}
    assert row["owner"] == {"__tablename__": "user", "id": demo.id}
    assert row["data_pipelines"] == []
    assert "initial_pipeline" not in row and "final_pipeline" not in row
    # JSON: row ids become member names in decimal text, ids inside stay numbers.
    text = json.dumps(tree)
    assert json.loads(text)["project"][str(project.id)]["id"] == project.id


def test_user_rows_and_rows_already_present_leave_the_tree_unchanged(graph):
    assert create_object_tree(graph["demo"]) == {}
    given = {"pipeline": {graph["first"].id: {"kept": True}}}
    assert create_object_tree(graph["first"], given) is given
    assert given == {"pipeline": {graph["first"].id: {"kept": True}}}
    # A given tree is filled in place, after what it holds.
    given = {"other": {}}
    create_object_tree(graph["params"], given)
    assert list(given) == ["other", "biasparams", "datasetloader", "pipeline", "project",
                           "metrics"]


def test_record_ref_and_tree_type(graph):
    first = graph["first"]
    assert list(_record_ref(first).items()) == [("__tablename__", "pipeline"), ("id", first.id)]
    assert "Dict" in repr(ObjectTree)


def test_errors_reach_the_caller(db_session):
    class NoTable:
        id = 1

    with pytest.raises(AttributeError):
        create_object_tree(NoTable())
    with pytest.raises(TypeError):
        create_object_tree(PipelineRecord(id=1), _tree=[])  # not a mapping


@pytest.mark.parametrize("db_dsn", ["sqlite"], indirect=True)
def test_a_long_parent_chain_is_walked_without_recursion(db_session):
    pipelines = [PipelineRecord(name="p0", type="data")]
    for i in range(1, 1200):
        pipelines.append(PipelineRecord(name="p%d" % i, type="data", parent=pipelines[-1]))
    db_session.add_all(pipelines)
    db_session.commit()
    tree = create_object_tree(pipelines[-1])
    assert list(tree) == ["pipeline"]
    assert list(tree["pipeline"]) == [p.id for p in reversed(pipelines)]
    assert tree["pipeline"][pipelines[0].id]["children"] == [ref("pipeline", pipelines[1])]
