"""The main job's report and the README's "Your own data" example, checked against what the
code does: every printed KPI is recomputed from validation predictions of models fitted here,
the resampled segments and row counts from the segment masks, and the README's code block is
run as it stands on a small table."""
import contextlib
import importlib.util
import io
import logging
import os
import re
import types

import numpy as np
import pytest
from sklearn.metrics import accuracy_score

from kelo_core import (BiasParams, DefaultLogisticRegression, PipelineState, Store, accuracy,
                       load_sample)
from kelo_core.utils import flag_biased_groups

ROOT = os.environ["KELO_TEST_ROOT"]


def load_main_job():
    spec = importlib.util.spec_from_file_location(
        "main_job", os.path.join(ROOT, "examples", "main_job.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Quiet:
    """Runs the phases of the job without timing lines."""

    def run(self, text, work):
        return work()


@pytest.fixture(scope="module")
def main_job():
    return load_main_job()


@pytest.fixture(scope="module")
def job(main_job):
    frame = load_sample("adult").iloc[:3000].reset_index(drop=True)
    run = main_job.run_job(frame, Quiet(), model=DefaultLogisticRegression(),
                           min_cluster_size=150)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        main_job.report(run)
    return run, out.getvalue()


@pytest.fixture(scope="module")
def predictions(job):
    """Validation predictions of two new models: one fitted on the original training rows, one
    on the repaired rows that the debias run trained on."""
    run, _ = job
    dataset = run.data.get_dataset()
    repaired = run.debias.store.repaired_datasets[-1]
    before, after = DefaultLogisticRegression(), DefaultLogisticRegression()
    before.fit(dataset.x_train, dataset.y_train)
    after.fit(repaired.x_train, repaired.y_train)
    return before.predict(dataset.x_valid), after.predict(dataset.x_valid)


def false_negatives(run, pred):
    """KPI quantities by their meaning, from one prediction array."""
    dataset, bias = run.data.get_dataset(), run.data.store.bias_params
    y, group = np.asarray(dataset.y_valid), np.asarray(dataset.protected_valid)
    earning = y == bias.positive_outcome_label
    missed = earning & (np.asarray(pred) == bias.negative_outcome_label)
    men, women = group == bias.privileged, group == bias.unprivileged
    rate_men = 100.0 * missed[men].sum() / earning[men].sum()
    rate_women = 100.0 * missed[women].sum() / earning[women].sum()
    gap = rate_women - rate_men
    weighted = missed[women].sum() * gap / 100.0
    return {"men": rate_men, "women": rate_women, "gap": max(gap, 0.0),
            "weighted": max(weighted, 0.0),
            "per 100": max(100.0 * weighted / earning[women].sum(), 0.0)}


def drop(before, after):
    return 0.0 if before == 0 else 100.0 * (before - after) / before


# The words of each KPI line -> the quantity they name (the same words, computed here).
KPI_MEANINGS = [
    ("Male earning >50K whom the model predicts <=50K (false negatives) (%)", "men"),
    ("Female earning >50K whom the model predicts <=50K (false negatives) (%)", "women"),
    ("false-negative gap: Female % minus Male % (0 when below 0) (points)", "gap"),
    ("Female false negatives x gap / 100 (0 when below 0) (rows)", "weighted"),
    ("the line above per 100 Female earning >50K (%)", "per 100"),
]
DROP_MEANINGS = [
    ("drop of the false-negative gap (%)", "gap"),
    ("drop of Female false negatives x gap / 100 (%)", "weighted"),
    ("drop of that figure per 100 Female earning >50K (%)", "per 100"),
]


def printed_values(output, words):
    lines = [line for line in output.splitlines() if line.startswith("  " + words + " ")]
    assert len(lines) == 1, (words, output)
    return lines[0][len(words) + 2:].split()


@pytest.mark.parametrize("words,quantity", KPI_MEANINGS)
def test_each_kpi_line_prints_the_quantity_its_words_name(job, predictions, words, quantity):
    run, output = job
    expected = [false_negatives(run, pred)[quantity] for pred in predictions]
    assert printed_values(output, words) == ["%.1f" % v for v in expected]


@pytest.mark.parametrize("words,quantity", DROP_MEANINGS)
def test_each_drop_line_compares_the_value_after_with_the_value_before(job, predictions, words,
                                                                       quantity):
    run, output = job
    before, after = (false_negatives(run, pred)[quantity] for pred in predictions)
    assert printed_values(output, words) == ["%+.1f" % drop(before, after)]


def test_the_weighted_count_is_not_the_number_of_rows_the_gap_accounts_for(job, predictions):
    # Female rows earning >50K times the gap would be the rows "predicted lower because of the
    # gap"; the figure printed scales the Female false negatives instead.
    run, output = job
    dataset, bias = run.data.get_dataset(), run.data.store.bias_params
    women = ((np.asarray(dataset.protected_valid) == bias.unprivileged)
             & (np.asarray(dataset.y_valid) == bias.positive_outcome_label)).sum()
    quantities = false_negatives(run, predictions[0])
    assert quantities["gap"] > 0
    assert abs(women * quantities["gap"] / 100 - quantities["weighted"]) > 0.05
    assert "because of" not in output and "would be recognised" not in output


def test_accuracy_and_changed_predictions_are_those_of_the_two_models(job, predictions):
    run, output = job
    before, after = predictions
    np.testing.assert_array_equal(run.baseline_pred, before)
    np.testing.assert_array_equal(run.repaired_pred, after)
    y_valid = run.data.get_dataset().y_valid
    assert ("overall accuracy on all %d validation rows: before %.3f, after %.3f"
            % (len(y_valid), accuracy_score(y_valid, before), accuracy_score(y_valid, after))
            in output)
    bias = run.data.store.bias_params
    good, bad = bias.positive_outcome_label, bias.negative_outcome_label
    counts = {
        "predicted <=50K before, >50K after": "%d" % ((before == bad) & (after == good)).sum(),
        "predicted >50K before, <=50K after": "%d" % ((before == good) & (after == bad)).sum(),
        "predictions changed in all": "%d" % (before != after).sum(),
        "net change in the number of >50K predictions":
            "%+d" % ((after == good).sum() - (before == good).sum()),
    }
    for words, value in counts.items():
        assert printed_values(output, words) == [value]


# ---- the sentences of the report -------------------------------------------------------------

@pytest.mark.parametrize("metric, privileged, unprivileged, words", [
    ("accuracy", 0.8543, 0.85, "Male and Female equal at 2 decimals"),  # a gap of 0.0043
    ("accuracy", 0.855, 0.845, "Female lower by 0.01: the model is right less often for Female"),
    ("accuracy", 0.70, 0.75, "Male lower by 0.05: the model is right less often for Male"),
    ("true_pos_rate", 0.5004, 0.5, "Male and Female equal at 3 decimals"),
    ("true_pos_rate", 0.6, 0.45,
     "Female lower by 0.150: Female earning >50K are recognised less often"),
    ("demographic_parity", 0.1, 0.1006, "Male lower by 0.001: Male are predicted >50K less often"),
    ("true_pos_rate", float("nan"), 0.5, "cannot be compared"),
])
def test_direction_words(main_job, metric, privileged, unprivileged, words):
    assert main_job.direction(metric, privileged, unprivileged) == words


def test_directions_are_worded_from_unrounded_values(main_job):
    # Male: 2 of 3 predicted right, Female: 106 of 160. The package's accuracy gives 0.67 and
    # 0.66, whose difference reads "lower by 0.01" for a gap of 0.004.
    bias = BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    label = np.array([">50K"] * 163)
    pred = np.array([">50K", ">50K", "<=50K"] + [">50K"] * 106 + ["<=50K"] * 54)
    group = np.array(["Male"] * 3 + ["Female"] * 160)
    rows = types.SimpleNamespace(y_valid=label, protected_valid=group)
    assert [accuracy(pred=pred[group == g], label=label[group == g])["accuracy"]
            for g in ("Male", "Female")] == [0.67, 0.66]
    values = main_job.unrounded_per_group(rows, bias, pred)
    assert values["accuracy"] == (2 / 3, 106 / 160)
    assert values["true_pos_rate"] == (2 / 3, 106 / 160)
    assert main_job.direction("accuracy", *values["accuracy"]) == \
        "Male and Female equal at 2 decimals"


def test_the_direction_lines_word_the_tables_values_unrounded(main_job, job):
    run, output = job
    dataset, bias = run.data.get_dataset(), run.data.store.bias_params
    results = run.data.get_protected_metrics()
    lines = {}
    for name, pred in ((run.data.name, run.baseline_pred), (run.debias.name, run.repaired_pred)):
        exact = main_job.unrounded_per_group(dataset, bias, pred)
        table = main_job.per_group(results, name)
        assert [round(v, 2) for v in exact["accuracy"]] == list(table["accuracy"])
        for metric in ("true_pos_rate", "demographic_parity"):
            assert exact[metric] == tuple(table[metric])
        lines[name] = {m: main_job.direction(m, *v) for m, v in exact.items()}
    for metric, (label, *_) in main_job.METRIC_TEXTS.items():
        assert "  %s\n    before: %s\n    after:  %s\n" % (
            label, lines[run.data.name][metric], lines[run.debias.name][metric]) in output


@pytest.mark.parametrize("differences, said", [
    ({"a": 0.2}, "no segment could be ranked as biased among the 1 found: the ranking lists at "
                 "most the largest 40 % of the segments measured, rounded down to whole segments, "
                 "and 40 % of 1 is less than one, so it had no room"),
    ({"a": 0.2, "b": -0.1}, "among the 2 found: the ranking lists at most the largest 40 % of the "
                            "segments measured, rounded down to whole segments, and 40 % of 2 is "
                            "less than one"),
    ({"a": 0.2, "b": np.nan, "c": np.nan}, "among the 3 found: the ranking lists at most the "
                                           "largest 40 % of the segments measured, rounded down "
                                           "to whole segments, and 40 % of 1 is less than one"),
    ({"a": 0.2, "b": -0.1, "c": 0.0}, "Before repair: 1 of 3 segments ranked as biased"),
    ({"a": -0.2, "b": -0.1, "c": 0.0}, "Before repair: 0 of 3 segments ranked as biased"),
    ({}, "Before repair: 1 segments, none ranked as biased: no segment could be measured"),
])
def test_the_segments_line_says_when_the_ranking_had_no_room(main_job, differences, said):
    store = Store()
    store.all_segment_labels = list(differences) or ["all"]
    store.segment_labels = {label: np.ones(4, dtype=bool) for label in store.all_segment_labels}
    store.segment_bias_metrics = differences
    store.biased_segment_labels = flag_biased_groups(differences, main_job.CUTOFF)
    with contextlib.redirect_stdout(io.StringIO()) as out:
        main_job.print_segments("Before repair", store)
    assert said in " ".join(out.getvalue().split())


def resampled_size(labels, groups, bias):
    """Rows of one segment after the default repair: per outcome, both groups drawn to the
    larger group's count when both have rows, else the rows kept as they are."""
    size = 0
    for outcome in (bias.positive_outcome_label, bias.negative_outcome_label):
        counts = [int(((labels == outcome) & (groups == g)).sum())
                  for g in (bias.privileged, bias.unprivileged)]
        size += 2 * max(counts) if min(counts) > 0 else sum(counts)
    return size


def test_the_repair_resamples_the_segments_not_ranked_biased_and_trains_on_them_alone(job):
    run, output = job
    store, dataset = run.debias.store, run.data.get_dataset()
    bias = run.data.store.bias_params
    unflagged = [s for s in dict.fromkeys(store.all_segment_labels)
                 if s not in store.biased_segment_labels]
    assert unflagged and list(store.resampling_indx) == unflagged
    y, groups = np.asarray(dataset.y_train), np.asarray(dataset.protected_train)
    block = output.split("What the repair trained on")[1].split("\n\n")[0]
    covered = np.zeros(len(y), dtype=bool)
    total = 0
    for label in unflagged:
        mask = np.asarray(store.segment_labels[label], dtype=bool)
        covered |= mask
        size = resampled_size(y[mask], groups[mask], bias)
        total += size
        title = "all (every training row)" if label == "all" else label
        assert re.search(r"^\s+%d\s+%d\s+%s$" % (mask.sum(), size, re.escape(title)), block,
                         re.M), (label, block)
    repaired = store.repaired_datasets[-1]
    assert len(repaired.y_train) == total
    assert ("the baseline model was trained on %d rows, the repaired model on %d"
            % (len(y), total)) in " ".join(block.split()).lower()
    assert "%d lie in no resampled segment and were left out" % (~covered).sum() in \
        " ".join(block.split())
    assert "resampled the %d segments NOT ranked as biased" % len(unflagged) in \
        " ".join(block.split())


def readme_example():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Your own data\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) == 1
    return section, blocks[0]


def test_the_readme_example_runs_data_debias_and_evaluation_on_a_small_table(tmp_path,
                                                                             monkeypatch, caplog):
    section, code = readme_example()
    for setting in ("min_cluster_size", "cutoff", "ratio_resample", "random_seed", "cat_col"):
        assert "`%s`" % setting in section or setting + "=" in code, setting
    assert "DataPipeline(loader, metrics=[" in " ".join(section.split())  # measured per group
    load_sample("adult").iloc[:3000].to_csv(tmp_path / "your_data.csv", index=False)
    monkeypatch.chdir(tmp_path)
    names = {}
    with contextlib.redirect_stdout(io.StringIO()) as out, \
            caplog.at_level(logging.WARNING, logger="kelo_core"):
        exec(compile(code, "<README.md, Your own data>", "exec"), names)
    for name in ("data", "identify", "repair", "debias", "evaluation"):
        assert names[name].state is PipelineState.COMPLETE, name
    debias = names["debias"]
    assert "percentage_fn_unprivileged" in out.getvalue()
    assert str(debias.get_protected_metrics()[debias.name]) in out.getvalue()
    # The warnings the README calls expected are the ones the run logs, and only they.
    expected = re.findall(r'"([^"]+) \.\.\."', " ".join(section.split()))
    assert len(expected) == 2
    warned = [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert warned and all(r.name.startswith("kelo_core.pipeline.") for r in warned)
    told = {next((t for t in expected if r.getMessage().startswith(t)), r.getMessage())
            for r in warned}
    assert told == set(expected)
    assert len(debias.get_repaired_dataset().x_valid) == len(names["data"].get_dataset().x_valid)
    resampled = list(debias.store.resampling_indx)
    assert resampled and not set(resampled) & set(debias.store.biased_segment_labels)
