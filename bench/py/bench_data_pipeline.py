"""A whole DataPipeline.run on the Adult sample: the system's own time against the estimator's.

The pipeline is the main job's: the bundled Adult table through a dataset loader (protected
attribute "sex"), the default random forest, five metrics, and the four default steps (fit,
metrics, KPIs, binning), recorded in a SQLite database. The estimator is wrapped so that its
own fit and predict calls are timed; everything else in the run (the permission check, the
metric evaluation, the KPIs and their project update, the binning, the recording of the run)
is the system's overhead. Prints the run time, the estimator's share, the overhead and its share
of the run (goal: at most 10%), the median of several runs; and, apart, the construction time
(which records the new pipeline with its pickled form).
"""
import os
import statistics
import tempfile
import time

# The runs are recorded in a database of their own.
os.environ["XDG_DATA_HOME"] = tempfile.mkdtemp(prefix="kelo-bench-")

from kelo_core import (BiasParams, DataPipeline, DefaultRandomForestClassifier,  # noqa: E402
                       EncodeLabels, Model, accuracy, dataset_loader_from_pandas,
                       demographic_parity, equal_opportunity, load_sample, true_neg_rate,
                       true_pos_rate)

RUNS = 3
BIAS = BiasParams("sex", "Male", "Female", ">50K", "<=50K")
METRICS = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_opportunity]


class TimedEstimator:
    """The default random forest, with the time spent in its fit and predict added up."""

    def __init__(self, estimator):
        self.estimator = estimator
        self.seconds = 0.0

    def fit(self, x, y):
        start = time.perf_counter()
        self.estimator.fit(x, y)
        self.seconds += time.perf_counter() - start
        return self

    def predict(self, x):
        start = time.perf_counter()
        result = self.estimator.predict(x)
        self.seconds += time.perf_counter() - start
        return result


def one_run(loader):
    estimator = TimedEstimator(DefaultRandomForestClassifier().model_architecture)
    start = time.perf_counter()
    pipeline = DataPipeline(loader, model=Model(model_architecture=estimator), metrics=METRICS)
    built = time.perf_counter() - start
    start = time.perf_counter()
    pipeline.run()
    run = time.perf_counter() - start
    assert pipeline.state.name == "COMPLETE", pipeline.state
    return built, run, estimator.seconds


def main():
    loader = dataset_loader_from_pandas(load_sample("adult"), "income", bias_params=BIAS,
                                        transforms=[EncodeLabels])
    rows = len(loader.initial_dataset.x_train), len(loader.initial_dataset.x_valid)
    one_run(loader)  # warm-up: first database session, imports of the estimator's modules
    results = [one_run(loader) for _ in range(RUNS)]
    built = statistics.median(r[0] for r in results)
    run = statistics.median(r[1] for r in results)
    estimator = statistics.median(r[2] for r in results)
    overhead = statistics.median(r[1] - r[2] for r in results)
    share = statistics.median((r[1] - r[2]) / r[1] for r in results)
    print("DataPipeline.run on the Adult sample (%d training, %d validation rows), median of %d"
          % (rows[0], rows[1], RUNS))
    print("  run                         %8.3f s" % run)
    print("  estimator fit + predict     %8.3f s" % estimator)
    print("  system overhead             %8.3f s  = %.1f%% of the run (goal <= 10%%)"
          % (overhead, 100 * share))
    print("  construction (recorded)     %8.3f s" % built)


if __name__ == "__main__":
    main()
