"""Recorded pipeline runs that report KPIs to their project, as the data pipeline's KPI step
does; imported by the processes of db_processes (the pipelines pickle their steps by name)."""
import os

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
