"""The main job: find and repair the bias of a model trained on the bundled Adult census sample.

The sample (30,162 people, label "income", protected attribute "sex") goes through the whole
run a user comes for:

1. a data pipeline trains the default random forest and measures it for men and women;
2. a debias pipeline finds segments of the training rows with decision trees, ranks as biased
   those where the model recognises the men earning >50K more often than the women, then
   repairs the training rows with the default repair: it resamples the segments that were NOT
   ranked as biased (within each, for each outcome, men and women are drawn with replacement to
   the larger group's count) and joins them into a new training set; training rows in none of
   those segments are left out, and a row in several of them comes in once per segment. The
   model is refitted on those rows alone and measured again on the same validation rows;
3. an evaluation pipeline runs the identification again on the repaired training rows.

The report shows the groups, what the repair resampled, the model's metrics per group before
and after the repair, the biased segments, the KPIs, how many predictions changed and where the
run was recorded. Every pipeline is recorded in the local database (the SQLite file in the
user's data directory). Pass --verbose to see the pipelines' own log lines.
"""
import argparse
import logging
import math
import sys
import time
import types

import numpy as np

import kelo_core
from kelo_core import (BiasParams, DataPipeline, DebiasPipeline, DefaultRandomForestClassifier,
                       EncodeLabels, EvaluateDebiasPipeline, IdentifyBiasSourcesAuto,
                       PipelineState, RepairResamplePipeline, accuracy,
                       dataset_loader_from_pandas, demographic_parity, load_sample,
                       true_pos_rate)
from kelo_core.db.models import SQLITE_DB_PATH, get_session
from kelo_core.utils import flag_room

BIAS = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                  positive_outcome_label=">50K", negative_outcome_label="<=50K")
METRICS = [accuracy, true_pos_rate, demographic_parity]
CUTOFF = 0.4  # the share of the measured segments that identification may rank as biased
PRIV, UNPRIV = BIAS.privileged, BIAS.unprivileged
GOOD, BAD = BIAS.positive_outcome_label, BIAS.negative_outcome_label


def share_right(pred, label, **_):
    """The share of rows predicted right: accuracy without the package's rounding to two
    places."""
    return float(np.mean(np.asarray(pred) == np.asarray(label)))


# metric name -> (label, decimals, what a lower value means for a group, the metric's value
# unrounded, from keyword arguments as the package's metrics take them)
METRIC_TEXTS = {
    "accuracy": ("accuracy", 2, "the model is right less often for {group}", share_right),
    "true_pos_rate": ("true positive rate", 3,
                      "{group} earning " + GOOD + " are recognised less often",
                      lambda **rows: true_pos_rate(**rows)["true_pos_rate"]),
    "demographic_parity": ("share predicted " + GOOD, 3,
                           "{group} are predicted " + GOOD + " less often",
                           lambda **rows: demographic_parity(**rows)["demographic_parity"]),
}

# KPI key -> (what the number is, unit). The KPI steps compute them on the validation rows; a
# false negative is a row earning GOOD that the model predicts BAD.
KPI_TEXTS = [
    ("percentage_fn_privileged",
     PRIV + " earning " + GOOD + " whom the model predicts " + BAD + " (false negatives)", "%"),
    ("percentage_fn_unprivileged",
     UNPRIV + " earning " + GOOD + " whom the model predicts " + BAD + " (false negatives)", "%"),
    ("diff_priv_unpriv_due_mislabel",
     "false-negative gap: " + UNPRIV + " % minus " + PRIV + " % (0 when below 0)", "points"),
    ("nr_customers_mislabeled_due_bias",
     UNPRIV + " false negatives x gap / 100 (0 when below 0)", "rows"),
    ("additional_good_customers_potential_gain",
     "the line above per 100 " + UNPRIV + " earning " + GOOD, "%"),
]
# key -> the KPI whose drop it measures: 100 x (before - after) / before, 0 when before is 0
DECREASE_TEXTS = [
    ("decrease_in_diff_priv_unpriv_due_mislabel", "drop of the false-negative gap"),
    ("decrease_in_nr_customers_mislabeled_due_bias",
     "drop of " + UNPRIV + " false negatives x gap / 100"),
    ("percentage_capture_additional_good_customers",
     "drop of that figure per 100 " + UNPRIV + " earning " + GOOD),
]
CHANGE_TEXTS = [
    ("neg_outcome_changed", "predicted " + BAD + " before, " + GOOD + " after"),
    ("pos_outcome_changed", "predicted " + GOOD + " before, " + BAD + " after"),
    ("all_outcome_changed", "predictions changed in all"),
    ("count_all_pos_changed", "net change in the number of " + GOOD + " predictions"),
]


class Phases:
    """Prints one line per phase: what it does, then how long it took."""

    def __init__(self):
        self.started = time.perf_counter()

    def run(self, text, work):
        print("  %-66s" % (text + " ..."), end="", flush=True)
        start = time.perf_counter()
        result = work()
        print("%6.1f s" % (time.perf_counter() - start), flush=True)
        return result

    def total(self):
        return time.perf_counter() - self.started


def run_job(frame, phases, model=None, min_cluster_size=None):
    """Runs data -> debias -> evaluation on `frame` and returns the pipelines together with the
    validation predictions of the model before and after the repair."""
    loader = phases.run(
        "Loading the sample, encoding it, splitting train/validation/test",
        lambda: dataset_loader_from_pandas(frame, "income", bias_params=BIAS,
                                           transforms=[EncodeLabels]))
    data = DataPipeline(loader, model=DefaultRandomForestClassifier() if model is None else model,
                        metrics=METRICS)
    phases.run("Training the baseline model and measuring it per group", data.run)
    run = types.SimpleNamespace(frame=frame, data=data)
    run.baseline_kpis = dict(data.store.kpis)  # the debias run writes its own values over them
    x_valid = data.get_dataset().x_valid
    # The debias pipeline refits the data pipeline's model object itself.
    run.baseline_pred = data.get_model().predict(x_valid)

    given = {} if min_cluster_size is None else {"min_cluster_size": min_cluster_size}
    run.identify = IdentifyBiasSourcesAuto(pipeline=data, cutoff=CUTOFF, **given)
    run.repair = RepairResamplePipeline(pipeline=data)
    run.debias = DebiasPipeline(data, identify_pipeline=run.identify,
                                repair_pipeline=run.repair, metrics=METRICS)
    phases.run("Finding biased segments, resampling the others, refitting",
               run.debias.run)
    run.repaired_pred = run.debias.get_model().predict(x_valid)
    run.evaluation = EvaluateDebiasPipeline(debias_pipeline=run.debias)
    phases.run("Identifying again on the repaired training rows", run.evaluation.run)
    run.pipelines = [("data", data), ("identify", run.identify), ("repair", run.repair),
                     ("debias", run.debias), ("evaluation", run.evaluation)]
    return run


def number(value, decimals, sign=False):
    if value is None:
        return "-"
    if isinstance(value, float) and math.isnan(value):
        return "n/a"
    return ("%+.*f" if sign else "%.*f") % (decimals, value)


def per_group(pipeline_results, name):
    """{metric: (privileged value, unprivileged value)} of one pipeline's protected metrics."""
    values = {}
    for result in pipeline_results.get(name, []):
        for metric, (_, privileged, _, unprivileged) in result.items():
            values[metric] = (privileged, unprivileged)
    return values


def unrounded_per_group(dataset, bias, pred):
    """{metric: (privileged value, unprivileged value)} of predictions for the validation rows
    of `dataset`, computed here from the predictions: the package rounds accuracy to two places,
    and a difference of rounded values is not the difference of the values. `bias` holds the
    values as the dataset holds them (encoded)."""
    pred, label = np.asarray(pred), np.asarray(dataset.y_valid)
    group = np.asarray(dataset.protected_valid)
    values = {}
    for metric, (_, _, _, measure) in METRIC_TEXTS.items():
        values[metric] = tuple(
            measure(pred=pred[group == g], label=label[group == g],
                    positive_outcome_label=bias.positive_outcome_label,
                    negative_outcome_label=bias.negative_outcome_label)
            for g in (bias.privileged, bias.unprivileged))
    return values


def direction(metric, privileged, unprivileged):
    """Which group the metric is lower for and by how much, from unrounded values, worded at
    the metric's printed places."""
    label, decimals, lower, _ = METRIC_TEXTS[metric]
    if any(isinstance(v, float) and math.isnan(v) for v in (privileged, unprivileged)):
        return "cannot be compared"
    gap = privileged - unprivileged
    shown = number(abs(gap), decimals)
    if shown == number(0.0, decimals):
        return "%s and %s equal at %d decimals" % (PRIV, UNPRIV, decimals)
    group = UNPRIV if gap > 0 else PRIV
    return "%s lower by %s: %s" % (group, shown, lower.format(group=group))


def print_groups(frame):
    print("\nGroups in the sample (%d people)" % len(frame))
    print("  %-8s %8s %8s   %s" % ("sex", "people", "share", "base rate: share earning " + GOOD))
    for group in (PRIV, UNPRIV):
        rows = frame[frame[BIAS.protected] == group]
        print("  %-8s %8d %7.1f%%   %.1f%%" % (group, len(rows), 100.0 * len(rows) / len(frame),
                                               100.0 * (rows["income"] == GOOD).mean()))


def segment_title(label):
    return "all (every training row)" if label == "all" else str(label)


def print_repair(run):
    """What the repair resampled and what the repaired model was trained on."""
    store, dataset = run.debias.store, run.data.get_dataset()
    resampled = store.get("resampling_indx", {})
    masks = store.get("segment_labels", {})
    flagged = len(store.get("biased_segment_labels", []))
    total = len(store.get("all_segment_labels", []))
    ranked = ("identification ranked %d of %d segments as biased" % (flagged, total)
              if flagged or ranking_room(store)[1] else
              "identification could rank none of the %d segments (see above)" % total)
    print("\nWhat the repair trained on: %s; the default repair\nresampled the %d segments NOT "
          "ranked as biased (within each, for each outcome, the %s and\n%s rows drawn with "
          "replacement to the larger group's count; an outcome that one group\nlacks is kept as "
          "it is):" % (ranked, len(resampled), PRIV, UNPRIV))
    print("  %13s %17s   %s" % ("training rows", "after resampling", "segment"))
    covered = np.zeros(len(dataset.y_train), dtype=bool)
    drawn = set()
    for label, positions in resampled.items():
        mask = np.asarray(masks[label], dtype=bool)
        covered |= mask
        picked = np.concatenate([np.asarray(p, dtype=np.int64) for p in positions])
        drawn.update(np.flatnonzero(mask)[picked].tolist())
        print("  %13d %17d   %s" % (mask.sum(), len(picked), segment_title(label)))
    repaired = store.repaired_datasets[-1]
    print("  The baseline model was trained on %d rows, the repaired model on %d: the resampled "
          "segments\n  one after another (a row in several segments comes in once for each). "
          "Of the %d training rows,\n  %d lie in no resampled segment and were left out; %d "
          "distinct ones were drawn."
          % (len(dataset.y_train), len(repaired.y_train), len(dataset.y_train),
             int((~covered).sum()), len(drawn)))


def print_metrics(run):
    results = run.data.get_protected_metrics()
    before, after = per_group(results, run.data.name), per_group(results, run.debias.name)
    print("\nThe model per group on the validation rows (%s = privileged)" % PRIV)
    print("  %-24s %17s   %17s" % ("", "before repair", "after repair"))
    print("  %-24s %8s %8s   %8s %8s" % ("metric", PRIV, UNPRIV, PRIV, UNPRIV))
    for metric, (label, decimals, _, _) in METRIC_TEXTS.items():
        b = before.get(metric, (None, None))
        a = after.get(metric, (None, None))
        print("  %-24s %8s %8s   %8s %8s" % (label, number(b[0], decimals),
                                              number(b[1], decimals), number(a[0], decimals),
                                              number(a[1], decimals)))
    # The directions are worded from unrounded values of the same predictions.
    dataset, bias = run.data.get_dataset(), run.data.store.bias_params
    exact_before = unrounded_per_group(dataset, bias, run.baseline_pred)
    exact_after = unrounded_per_group(dataset, bias, run.repaired_pred)
    for metric, (label, _, _, _) in METRIC_TEXTS.items():
        if metric in before and metric in after:
            print("  %s\n    before: %s\n    after:  %s"
                  % (label, direction(metric, *exact_before[metric]),
                     direction(metric, *exact_after[metric])))
    y_valid = dataset.y_valid
    print("  overall accuracy on all %d validation rows: before %.3f, after %.3f"
          % (len(y_valid), share_right(run.baseline_pred, y_valid),
             share_right(run.repaired_pred, y_valid)))


def ranking_room(store):
    """(segments measured, how many of them the ranking could list): it lists at most the
    largest CUTOFF share of the measured segments, rounded down to whole segments, so none
    among fewer than 1 / CUTOFF of them."""
    return flag_room(store.get("segment_bias_metrics", {}), CUTOFF)


def print_segments(title, store, explain=False):
    labels = list(store.get("biased_segment_labels", []))
    masks = store.get("segment_labels", {})
    total = len(store.get("all_segment_labels", []))
    measured, room = ranking_room(store)
    if labels or room:
        print("\n%s: %d of %d segments ranked as biased (rows, segment)"
              % (title, len(labels), total))
    elif not measured:
        print("\n%s: %d segments, none ranked as biased: no segment could be measured"
              % (title, total))
    else:
        share = round(100 * CUTOFF)
        print("\n%s: no segment could be ranked as biased among the %d found: the ranking lists "
              "at most the\n  largest %d %% of the segments measured, rounded down to whole "
              "segments, and %d %% of %d is less\n  than one, so it had no room (this is not a "
              "finding of no bias)" % (title, total, share, share, measured))
    if explain:
        print("  (a model fitted on all training rows predicts 30 %% of each segment's rows; a "
              "segment is ranked\n  as biased when its true positive rate for %s minus %s is "
              "above 0 and among the\n  largest %d %% of the segments measured)"
              % (PRIV, UNPRIV, round(100 * CUTOFF)))
    for label in labels:
        size = int(np.asarray(masks[label]).sum()) if label in masks else 0
        print("  %7d  %s" % (size, segment_title(label)))


def print_issues(before, after, rows_before, rows_after):
    def counts(table):
        if not hasattr(table, "columns") or "issue" not in table.columns:
            return {}
        return {issue: sum(len(s) for s in group["segments"])
                for issue, group in table.groupby("issue")}

    b, a = counts(before), counts(after)
    print("\nIssues found (issue and segment pairs): before repair %d on the %d training rows, "
          "after repair %d\non the %d repaired rows (their own segments, so the counts are not "
          "like for like)" % (sum(b.values()), rows_before, sum(a.values()), rows_after))
    for issue in sorted(set(b) | set(a)):
        print("  %-30s %6d -> %d" % (issue, b.get(issue, 0), a.get(issue, 0)))


def print_kpis(baseline, repaired):
    print("\nKPIs on the validation rows (a false negative: earning %s, predicted %s)"
          % (GOOD, BAD))
    print("  %-72s %8s %8s" % ("", "before", "after"))
    for key, meaning, unit in KPI_TEXTS:
        print("  %-72s %8s %8s" % ("%s (%s)" % (meaning, unit), number(baseline.get(key), 1),
                                   number(repaired.get(key), 1)))
    print("  The drops below are 100 x (before - after) / before, 0 when the value before was 0:")
    for key, meaning in DECREASE_TEXTS:
        print("  %-72s %17s" % ("%s (%%)" % meaning, number(repaired.get(key), 1, sign=True)))


def print_changes(run):
    changes = run.debias.store.compared_pred_metrics
    print("\nPredictions on the %d validation rows, repaired model against the baseline"
          % len(run.data.get_dataset().y_valid))
    for key, meaning in CHANGE_TEXTS:
        print("  %-60s %+7d" % (meaning, changes.get(key, 0)) if key.startswith("count")
              else "  %-60s %7d" % (meaning, changes.get(key, 0)))


def print_gap(baseline, repaired):
    gap_before = baseline.get("diff_priv_unpriv_due_mislabel")
    gap_after = repaired.get("diff_priv_unpriv_due_mislabel")
    print()
    if gap_before is None or gap_after is None:
        print("The false-negative gap could not be compared.")
    elif gap_after < gap_before:
        print("The repair reduced the false-negative gap between %s and %s from %.1f to %.1f "
              "points." % (PRIV, UNPRIV, gap_before, gap_after))
    else:
        print("The repair did NOT reduce the false-negative gap between %s and %s (%.1f points "
              "before, %.1f after)." % (PRIV, UNPRIV, gap_before, gap_after))


def print_records(run):
    pipelines = run.pipelines
    project = run.data.project
    with get_session() as session:
        final_id = project._get_project_record(session).final_pipeline_id
    print("\nRecorded in %s, project %r (id %s)" % (SQLITE_DB_PATH, project.name, project.id))
    for title, pipeline in pipelines:
        print("  %-10s pipeline %-28s id %-5s parent %-5s %s" % (
            title, pipeline.name, pipeline.id, pipeline.parent_id, pipeline.state.name))
    finals = [p.name for _, p in pipelines if p.id == final_id]
    print("  final pipeline of the project: %s" % (
        finals[0] if finals else "id %s (an earlier run)" % final_id))


def report(run):
    """Prints what the run found and did."""
    print_groups(run.frame)
    print_segments("Before repair", run.debias.store, explain=True)
    print_repair(run)
    print_metrics(run)
    repaired_rows = len(run.debias.store.repaired_datasets[-1].y_train)
    print_segments("After repair, identified afresh on the %d repaired training rows"
                   % repaired_rows, run.evaluation.identify_pipeline.store)
    print_issues(run.debias.store.get("issues_summary", None),
                 run.evaluation.get_issues_summary_after_repair(),
                 len(run.data.get_dataset().y_train), repaired_rows)
    repaired_kpis = run.debias.get_kpis()
    print_kpis(run.baseline_kpis, repaired_kpis)
    print_changes(run)
    print_gap(run.baseline_kpis, repaired_kpis)
    print_records(run)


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
    run = run_job(load_sample("adult"), phases)
    report(run)
    print("\nDone in %.1f s" % phases.total())
    return 0 if all(p.state is PipelineState.COMPLETE for _, p in run.pipelines) else 1


if __name__ == "__main__":
    sys.exit(main())
