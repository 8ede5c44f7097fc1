"""Recorded pipeline runs that report KPIs to their project, as the data pipeline's KPI step
does; imported by the processes of db_processes and by the new processes of test_project (the
pipelines pickle their steps by name)."""
import json
import os
import sys
import uuid

from kelo_core.pipeline import Pipeline, PipelineState, Step

FAILURES = []  # what failed inside a step: a failed step marks its pipeline failed, no more


class ReportKpis(Step):
    """Reports one data-pipeline KPI entry whose gap is the pipeline's `gap`."""

    def __init__(self, gap):
        self.gap = gap

    def execute(self, log, pipeline):
        try:
            self.report(pipeline)
        except Exception as error:
            FAILURES.append(f"{pipeline.name}: {type(error).__name__}: {error}")
            raise

    def report(self, pipeline):
        pipeline.project.update_kpis(
            nr_pipelines_run=1, types_pipeline_run=["data"],
            data_pipeline_kpis={"pipeline_id": pipeline.id, "pipeline_name": pipeline.name,
                                "percentage_fn_privileged": 1.0,
                                "percentage_fn_unprivileged": 1.0 + self.gap,
                                "diff_priv_unpriv_due_mislabel": self.gap,
                                "additional_good_customers_potential_gain": 3})


def run_in_threads(threads, runs):
    """`threads` threads at once each record `runs` pipelines of the current project and run
    them; returns the errors met, as texts."""
    from db_processes import at_once

    unfinished = []

    def work(thread):
        for run in range(runs):
            name = f"run-{os.getpid()}-{thread}-{run}"
            gap = float((os.getpid() * 31 + thread * 7 + run) % 97)
            pipeline = Pipeline(name=name, steps=[ReportKpis(gap)])
            pipeline.run()
            if pipeline.state is not PipelineState.COMPLETE:
                unfinished.append(f"{name}: {pipeline.state}")

    errors = at_once(threads, work)
    return unfinished + errors + FAILURES


def read_every_way(project, forget_current_project):
    """Reads the stored KPIs of the current project `project` every way the package does:
    {how: "ErrorType: message", or None when the read succeeded}. forget_current_project()
    makes the process forget its current project, as a new process starts without one."""
    from kelo_core import get_all_projects, get_current_project
    from kelo_core.db import models

    outcomes = {}

    def attempt(how, operation):
        try:
            operation()
            outcomes[how] = None
        except Exception as error:
            outcomes[how] = "%s: %s" % (type(error).__name__, error)

    def pipeline_record_kpis():
        with models.get_session() as session:
            return session.get(models.PipelineRecord, run.id).kpis

    # a run of the project known to this process reads them when it reports its KPIs
    failures_before = len(FAILURES)
    run = Pipeline(name="run-" + uuid.uuid4().hex[:8], steps=[ReportKpis(1.0)])
    run.run()
    outcomes["run"] = (FAILURES.pop().split(": ", 1)[1]
                       if len(FAILURES) > failures_before else None)
    assert (run.state is PipelineState.FAILED) == (outcomes["run"] is not None)
    attempt("update_kpis", lambda: project.update_kpis(nr_pipelines_run=1))
    attempt("pipeline record", pipeline_record_kpis)
    # a new process's first look at its current project reads them before any run
    forget_current_project()
    attempt("get_current_project", get_current_project)
    attempt("get_all_projects", get_all_projects)
    attempt("KPI table", lambda: [p for p in get_all_projects()
                                  if p.id == project.id][0].get_kpis_dataframe())
    attempt("new pipeline", lambda: Pipeline(name="run-" + uuid.uuid4().hex[:8], steps=[]))
    return outcomes


def read_cells(dsn, cells):
    """In a new process, on the new database `dsn`: writes each of the texts `cells` into the
    "kpis" cell of a new current project, past every check, and reads it every way; prints
    the project's name and id and the outcomes of each cell, as JSON."""
    import sqlalchemy as sa
    from kelo_core import Project, project as project_module
    from kelo_core.db import models

    models.set_dsn(dsn)
    project = Project("cells")

    def forget_current_project():
        project_module.__dict__["__current_project"] = None

    outcomes = []
    for cell in cells:
        with models.get_session() as session:
            session.execute(sa.text("UPDATE project SET kpis = :cell WHERE id = :id"),
                            {"cell": cell, "id": project.id})
            session.commit()
        outcomes.append(read_every_way(project, forget_current_project))
        project_module.__dict__["__current_project"] = project
    print(json.dumps([project.name, project.id, outcomes]))


def run_deep_in_the_stack():
    """In a new process: a recorded run of the current project that reports KPIs completes,
    started half the recursion limit deep in the caller's stack, and the project's KPI table
    and the list of all projects read its mapping."""
    from kelo_core import get_all_projects, get_current_project

    project = get_current_project()

    def nested_call(frames):
        if frames:
            return nested_call(frames - 1)
        pipeline = Pipeline(name="deep-" + uuid.uuid4().hex[:8], steps=[ReportKpis(1.0)])
        pipeline.run()
        return pipeline.state

    state = nested_call(sys.getrecursionlimit() // 2)
    assert state is PipelineState.COMPLETE and not FAILURES, (state, FAILURES)
    assert len(project.get_kpis_dataframe()) == len(project.kpis["data_pipeline_kpis"])
    assert project.id in [p.id for p in get_all_projects()]


def print_current_kpis():
    """In a new process: the current project's KPIs as get_kpis() writes them."""
    from kelo_core import get_current_project

    print(get_current_project().get_kpis())
