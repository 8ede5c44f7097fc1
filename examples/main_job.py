"""The main job: a short demonstration of kelo_core's pipeline core.

It builds a pipeline of three user-written steps that share one store, runs it for a small
project whose runs a permission handler allows, and prints what the steps left in the store.
Everything the package writes goes to a temporary data directory.
"""
import os
import statistics
import tempfile

# The package creates its data directory at import: point it at a temporary location first.
os.environ["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="kelo-main-job-")

import kelo_core  # noqa: E402
from kelo_core import Pipeline, PipelineState, Step  # noqa: E402
from kelo_core.db.events import Events, register_handler  # noqa: E402


class DemoProject:
    """The least a project needs: an id and the flag the permission check sets."""

    def __init__(self):
        self.id = None
        self.run_validated = False


def allow_every_run(project):
    project.run_validated = True


class LoadScores(Step):
    """Puts a small table of credit scores per group into the store."""

    def __init__(self, rows):
        self.rows = rows

    def execute(self, log, pipeline):
        pipeline.store.rows = list(self.rows)
        log.info("Loaded %d rows", len(self.rows))


class GroupMeans(Step):
    """Mean score of each group."""

    def execute(self, log, pipeline):
        groups = {}
        for group, score in pipeline.store.rows:
            groups.setdefault(group, []).append(score)
        pipeline.store.means = {g: statistics.mean(s) for g, s in sorted(groups.items())}


class MeanGap(Step):
    """Difference between the privileged and the unprivileged group's mean score."""

    def __init__(self, privileged, unprivileged):
        self.privileged, self.unprivileged = privileged, unprivileged

    def execute(self, log, pipeline):
        means = pipeline.store.means
        pipeline.store.gap = means[self.privileged] - means[self.unprivileged]
        pipeline.add_tag("gap-measured")


def main():
    register_handler(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, allow_every_run)
    rows = [("A", 710), ("A", 680), ("A", 745), ("B", 640), ("B", 700), ("B", 655)]
    pipeline = Pipeline(
        "ScoreGap",
        steps=[LoadScores(rows), GroupMeans(), MeanGap("A", "B")],
        project=DemoProject(),
    )
    pipeline.run()

    print("kelo_core", kelo_core.__version__)
    print("pipeline:", pipeline, "steps:", pipeline.steps)
    print("group means:", pipeline.store.means)
    print("gap between groups:", round(pipeline.store.gap, 2))
    print("tags:", pipeline.store.tags)
    print("state:", pipeline.state.name)
    return 0 if pipeline.state is PipelineState.COMPLETE else 1


if __name__ == "__main__":
    raise SystemExit(main())
