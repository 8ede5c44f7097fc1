"""The main job: a baseline data pipeline on the bundled Adult census sample.

It loads the sample, describes it with a dataset loader (label "income", protected attribute
"sex" with the privileged value "Male"), trains the default random forest in a DataPipeline,
measures the model on the validation rows for each group, and prints the metrics per group and
the pipeline's KPIs. The project and the run are recorded in the local database (the SQLite
file in the user's data directory).
"""
import math
import time

import kelo_core
from kelo_core import (BiasParams, DataPipeline, DefaultRandomForestClassifier, EncodeLabels,
                       PipelineState, accuracy, dataset_loader_from_pandas, demographic_parity,
                       equal_opportunity, load_sample, true_neg_rate, true_pos_rate)
from kelo_core.db.models import SQLITE_DB_PATH

BIAS = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                  positive_outcome_label=">50K", negative_outcome_label="<=50K")
METRICS = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_opportunity]


def number(value):
    if isinstance(value, float):
        return "nan" if math.isnan(value) else "%.4f" % value
    return str(value)


def main():
    started = time.perf_counter()
    data = load_sample("adult")
    loader = dataset_loader_from_pandas(data, "income", bias_params=BIAS,
                                        transforms=[EncodeLabels])
    pipeline = DataPipeline(loader, model=DefaultRandomForestClassifier(), metrics=METRICS)
    pipeline.run()

    dataset = pipeline.get_dataset()
    print()
    print("kelo_core %s: %s on %d training and %d validation rows of the Adult sample"
          % (kelo_core.__version__, pipeline.name, len(dataset.x_train), len(dataset.x_valid)))
    print("project %r, pipeline record %d in %s"
          % (pipeline.project.name, pipeline.id, SQLITE_DB_PATH))

    differences = {}
    for result in pipeline.get_diff_metrics().get(pipeline.name, []):
        differences.update(result)
    overall = {}
    for result in pipeline.get_metrics_for_pipeline().get(pipeline.name, []):
        overall.update(result)
    print()
    print("%-20s %10s %10s %10s %12s" % ("metric", "all rows", "Male", "Female", "difference"))
    for result in pipeline.get_protected_metrics().get(pipeline.name, []):
        for name, (_, privileged, _, unprivileged) in result.items():
            print("%-20s %10s %10s %10s %12s" % (
                name, number(overall.get(name, "-")), number(privileged), number(unprivileged),
                number(differences.get(name, "-"))))

    print()
    print("KPIs")
    for key, value in pipeline.store.kpis.items():
        print("  %-46s %s" % (key, number(value)))
    print()
    print("binned %d continuous columns; state %s; %.1f s"
          % (len(pipeline.store.feature_thresholds), pipeline.state.name,
             time.perf_counter() - started))
    return 0 if pipeline.state is PipelineState.COMPLETE else 1


if __name__ == "__main__":
    raise SystemExit(main())
