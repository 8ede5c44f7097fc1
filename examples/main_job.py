"""The main job: find and repair the bias of a model trained on the bundled Adult census sample.

The sample (30,162 people, label "income", protected attribute "sex") goes through the whole
run a user comes for:

1. a data pipeline trains the default random forest and measures it for men and women;
2. a debias pipeline finds the segments of the training rows where the bias arises (with
   decision-tree segmentation), resamples the training rows so that within every segment both
   groups have the same share of each outcome, refits the model on the repaired rows and
   measures it again;
3. an evaluation pipeline runs the identification again on the repaired rows.

The report shows the groups, the model's metrics per group before and after the repair, the
biased segments, the KPIs, how many predictions changed and where the run was recorded. Every
pipeline is recorded in the local database (the SQLite file in the user's data directory).
Pass --verbose to see the pipelines' own log lines.
"""
import argparse
import logging
import math
import sys
import time

import kelo_core
from kelo_core import (BiasParams, DataPipeline, DebiasPipeline, DefaultRandomForestClassifier,
                       EncodeLabels, EvaluateDebiasPipeline, IdentifyBiasSourcesAuto,
                       PipelineState, RepairResamplePipeline, accuracy,
                       dataset_loader_from_pandas, demographic_parity, load_sample,
                       true_pos_rate)
from kelo_core.db.models import SQLITE_DB_PATH, get_session

BIAS = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                  positive_outcome_label=">50K", negative_outcome_label="<=50K")
METRICS = [accuracy, true_pos_rate, demographic_parity]
PRIV, UNPRIV, GOOD = BIAS.privileged, BIAS.unprivileged, BIAS.positive_outcome_label

# metric name -> (label, decimals, what a lower value means for a group)
METRIC_TEXTS = {
    "accuracy": ("accuracy", 2, "the model is right less often for {group}"),
    "true_pos_rate": ("true positive rate", 3,
                      "{group} earning " + GOOD + " are recognised less often"),
    "demographic_parity": ("share predicted " + GOOD, 3,
                           "{group} are predicted " + GOOD + " less often"),
}

# KPI key -> (meaning, unit)
KPI_TEXTS = [
    ("percentage_fn_privileged",
     PRIV + " earning " + GOOD + " whom the model predicts lower (false negatives)", "%"),
    ("percentage_fn_unprivileged",
     UNPRIV + " earning " + GOOD + " whom the model predicts lower (false negatives)", "%"),
    ("diff_priv_unpriv_due_mislabel",
     "false-negative gap: " + UNPRIV + " minus " + PRIV + " (0 when not worse)", "points"),
    ("nr_customers_mislabeled_due_bias",
     UNPRIV + " validation rows predicted lower because of that gap", "rows"),
    ("additional_good_customers_potential_gain",
     UNPRIV + " earning " + GOOD + " who would be recognised if the gap closed", "%"),
]
DECREASE_TEXTS = [
    ("decrease_in_diff_priv_unpriv_due_mislabel", "reduction of the false-negative gap"),
    ("decrease_in_nr_customers_mislabeled_due_bias",
     "reduction of the rows predicted lower because of the gap"),
    ("percentage_capture_additional_good_customers",
     "share of the potential gain that the repair captured"),
]
CHANGE_TEXTS = [
    ("neg_outcome_changed", "predicted " + BIAS.negative_outcome_label + " before, " + GOOD +
     " after"),
    ("pos_outcome_changed", "predicted " + GOOD + " before, " + BIAS.negative_outcome_label +
     " after"),
    ("all_outcome_changed", "predictions changed in all"),
    ("count_all_pos_changed", "net change in the number of " + GOOD + " predictions"),
]


class Phases:
    """Prints one line per phase: what it does, then how long it took."""

    def __init__(self):
        self.started = time.perf_counter()
        self.lines = []

    def run(self, text, work):
        print("  %-66s" % (text + " ..."), end="", flush=True)
        start = time.perf_counter()
        result = work()
        print("%6.1f s" % (time.perf_counter() - start), flush=True)
        return result

    def total(self):
        return time.perf_counter() - self.started


def number(value, decimals):
    if value is None:
        return "-"
    if isinstance(value, float) and math.isnan(value):
        return "n/a"
    return "%.*f" % (decimals, value)


def per_group(pipeline_results, name):
    """{metric: (privileged value, unprivileged value)} of one pipeline's protected metrics."""
    values = {}
    for result in pipeline_results.get(name, []):
        for metric, (_, privileged, _, unprivileged) in result.items():
            values[metric] = (privileged, unprivileged)
    return values


def direction(metric, privileged, unprivileged):
    label, decimals, lower = METRIC_TEXTS[metric]
    if any(isinstance(v, float) and math.isnan(v) for v in (privileged, unprivileged)):
        return "cannot be compared"
    gap = privileged - unprivileged
    if round(gap, decimals) == 0:
        return "no difference at this precision"
    group = UNPRIV if gap > 0 else PRIV
    return "%s lower by %s: %s" % (group, number(abs(gap), decimals), lower.format(group=group))


def print_groups(frame):
    print("\nGroups in the sample (%d people)" % len(frame))
    print("  %-8s %8s %8s   %s" % ("sex", "people", "share", "base rate: share earning " + GOOD))
    for group in (PRIV, UNPRIV):
        rows = frame[frame[BIAS.protected] == group]
        print("  %-8s %8d %7.1f%%   %.1f%%" % (group, len(rows), 100.0 * len(rows) / len(frame),
                                               100.0 * (rows["income"] == GOOD).mean()))


def print_metrics(before, after):
    print("\nThe model per group on the validation rows (%s = privileged)" % PRIV)
    print("  %-24s %17s   %17s" % ("", "before repair", "after repair"))
    print("  %-24s %8s %8s   %8s %8s" % ("metric", PRIV, UNPRIV, PRIV, UNPRIV))
    for metric, (label, decimals, _) in METRIC_TEXTS.items():
        b = before.get(metric, (None, None))
        a = after.get(metric, (None, None))
        print("  %-24s %8s %8s   %8s %8s" % (label, number(b[0], decimals),
                                              number(b[1], decimals), number(a[0], decimals),
                                              number(a[1], decimals)))
    for metric, (label, _, _) in METRIC_TEXTS.items():
        if metric in before and metric in after:
            print("  %s\n    before: %s\n    after:  %s"
                  % (label, direction(metric, *before[metric]), direction(metric, *after[metric])))


def print_segments(title, store):
    labels = list(store.get("biased_segment_labels", []))
    masks = store.get("segment_labels", {})
    total = len(store.get("all_segment_labels", []))
    print("\n%s: %d of %d segments ranked as biased (training rows, segment)"
          % (title, len(labels), total))
    for label in labels:
        size = int(masks[label].sum()) if label in masks else 0
        print("  %7d  %s" % (size, label))


def print_issues(before, after):
    def counts(table):
        if not hasattr(table, "columns") or "issue" not in table.columns:
            return {}
        return {issue: sum(len(s) for s in group["segments"])
                for issue, group in table.groupby("issue")}

    b, a = counts(before), counts(after)
    print("\nIssues found (issue and segment pairs): before repair %d, after repair %d"
          % (sum(b.values()), sum(a.values())))
    for issue in sorted(set(b) | set(a)):
        print("  %-30s %6d -> %d" % (issue, b.get(issue, 0), a.get(issue, 0)))


def print_kpis(baseline, repaired):
    print("\nKPIs on the validation rows")
    print("  %-74s %7s %7s" % ("", "before", "after"))
    for key, meaning, unit in KPI_TEXTS:
        decimals = 0 if unit == "rows" else 1
        print("  %-74s %7s %7s" % ("%s (%s)" % (meaning, unit), number(baseline.get(key), decimals),
                                   number(repaired.get(key), decimals)))
    for key, meaning in DECREASE_TEXTS:
        print("  %-74s %15s" % (meaning + " (%)", number(repaired.get(key), 1)))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--verbose", action="store_true", help="show the pipelines' log lines")
    args = parser.parse_args(argv)
    if not args.verbose:
        logging.getLogger("kelo_core").setLevel(logging.ERROR)

    print("kelo_core %s: bias found and repaired on the Adult census sample"
          % kelo_core.__version__)
    print('protected attribute "sex": privileged %r, unprivileged %r; favourable outcome income %r'
          % (PRIV, UNPRIV, GOOD))
    phases = Phases()
    frame = load_sample("adult")
    loader = phases.run(
        "Loading the sample, encoding it, splitting train/validation",
        lambda: dataset_loader_from_pandas(frame, "income", bias_params=BIAS,
                                           transforms=[EncodeLabels]))
    data = DataPipeline(loader, model=DefaultRandomForestClassifier(), metrics=METRICS)
    phases.run("Training the baseline model and measuring it per group", data.run)
    baseline_kpis = dict(data.store.kpis)  # the debias run writes its own values over them

    identify = IdentifyBiasSourcesAuto(pipeline=data)
    repair = RepairResamplePipeline(pipeline=data)
    debias = DebiasPipeline(data, identify_pipeline=identify, repair_pipeline=repair,
                            metrics=METRICS)
    phases.run("Finding biased segments, resampling them, refitting the model",
               debias.run)
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    phases.run("Identifying again on the repaired training rows", evaluation.run)

    print_groups(frame)
    results = data.get_protected_metrics()
    before, after = per_group(results, data.name), per_group(results, debias.name)
    print_metrics(before, after)
    print_segments("Before repair", debias.store)
    print_segments("After repair (segments found afresh on the repaired rows)",
                   evaluation.identify_pipeline.store)
    print_issues(debias.store.get("issues_summary", None),
                 evaluation.get_issues_summary_after_repair())
    repaired_kpis = debias.get_kpis()
    print_kpis(baseline_kpis, repaired_kpis)

    changes = debias.store.compared_pred_metrics
    print("\nPredictions on the %d validation rows, repaired model against the baseline"
          % len(data.get_dataset().x_valid))
    for key, meaning in CHANGE_TEXTS:
        print("  %-60s %+7d" % (meaning, changes.get(key, 0)) if key.startswith("count")
              else "  %-60s %7d" % (meaning, changes.get(key, 0)))

    gap_before = baseline_kpis.get("diff_priv_unpriv_due_mislabel")
    gap_after = repaired_kpis.get("diff_priv_unpriv_due_mislabel")
    print()
    if gap_before is None or gap_after is None:
        print("The false-negative gap could not be compared.")
    elif gap_after < gap_before:
        print("The repair reduced the false-negative gap between %s and %s from %.1f to %.1f "
              "points." % (PRIV, UNPRIV, gap_before, gap_after))
    else:
        print("The repair did NOT reduce the false-negative gap between %s and %s (%.1f points "
              "before, %.1f after)." % (PRIV, UNPRIV, gap_before, gap_after))

    project = data.project
    with get_session() as session:
        final_id = project._get_project_record(session).final_pipeline_id
    print("\nRecorded in %s, project %r (id %s)" % (SQLITE_DB_PATH, project.name, project.id))
    for title, pipeline in [("data", data), ("identify", identify), ("repair", repair),
                            ("debias", debias), ("evaluation", evaluation)]:
        print("  %-10s pipeline %-28s id %-5s parent %-5s %s" % (
            title, pipeline.name, pipeline.id, pipeline.parent_id, pipeline.state.name))
    finals = [p.name for p in (data, identify, repair, debias, evaluation) if p.id == final_id]
    print("  final pipeline of the project: %s" % (
        finals[0] if finals else "id %s (an earlier run)" % final_id))
    print("\nDone in %.1f s" % phases.total())
    states = [p.state for p in (data, identify, repair, debias, evaluation)]
    return 0 if all(s is PipelineState.COMPLETE for s in states) else 1


if __name__ == "__main__":
    sys.exit(main())
