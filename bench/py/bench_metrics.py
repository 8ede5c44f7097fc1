"""Group metrics on 1,000,000 predictions: kelo_core.metrics against the same metrics written
with plain numpy and with pandas.

The workload is what the metric step computes for the seven confusion-matrix metrics: each
metric over all rows (accuracy and the rates), per group (metric_protected) and as a
privileged-minus-unprivileged difference (metric_diff), 15 results in all. Two native paths:
the public functions called one by one (against the same calls written in numpy), and the
metric step's evaluation of the whole list at once (against one pandas groupby that computes
the same figures). Prints each time and the ratio peer / native (goal: at least 5x).
"""
import math
import time

import numpy as np
import pandas as pd

from kelo_core import metrics as km

N = 1_000_000
POS, NEG = 1, 0


# ---- the peer: the same metrics in plain numpy ---------------------------------------------

def np_accuracy(pred, label, **_):
    return {"accuracy": round(np.mean(np.asarray(pred) == np.asarray(label)), 2)}


def np_true_pos_rate(pred, label, positive_outcome_label=None, **_):
    actual = np.sum(label == positive_outcome_label)
    correct = np.sum((pred == label) & (label == positive_outcome_label))
    return {"true_pos_rate": correct / actual if actual != 0 else np.nan}


def np_true_neg_rate(pred, label, negative_outcome_label=None, **_):
    actual = np.sum(label == negative_outcome_label)
    correct = np.sum((pred == label) & (label == negative_outcome_label))
    return {"true_neg_rate": correct / actual if actual != 0 else np.nan}


def np_demographic_parity(pred, positive_outcome_label=None, **_):
    n = len(pred)
    return {"demographic_parity": np.sum(pred == positive_outcome_label) / n if n else np.nan}


def np_equal_odds_tpr(pred, label, positive_outcome_label=None, **_):
    return {"equal_odds_tpr": np_true_pos_rate(pred, label, positive_outcome_label)["true_pos_rate"]}


def np_equal_odds_tnr(pred, label, negative_outcome_label=None, **_):
    return {"equal_odds_tnr": np_true_neg_rate(pred, label, negative_outcome_label)["true_neg_rate"]}


def np_equal_opportunity(pred, label, positive_outcome_label=None, **_):
    return {"equal_opportunity": np_true_pos_rate(pred, label, positive_outcome_label)["true_pos_rate"]}


def np_groups(metric, name, pred, label, protected, privileged, unprivileged, **kw):
    values = []
    for value in (privileged, unprivileged):
        mask = protected == value
        values.append(metric(pred=pred[mask], label=label[mask], **kw)[name])
    return values


def np_protected(metric, name, **kw):
    p, u = np_groups(metric, name, **kw)
    return {name: ("privileged", p, "unprivileged", u)}


def np_diff(metric, name, **kw):
    p, u = np_groups(metric, name, **kw)
    return {name: np.nan if u == 0 else p - u}


# ---- the peer in pandas: one groupby per metric ----------------------------------------------

def pd_rates(frame, pos, neg):
    """Per-group and overall accuracy, rates and parity from one groupby."""
    f = frame.assign(correct=frame.pred == frame.label, ap=frame.label == pos,
                     an=frame.label == neg, pp=frame.pred == pos)
    f = f.assign(tp=f.correct & f.ap, tn=f.correct & f.an)
    sums = f.groupby("protected")[["correct", "ap", "an", "pp", "tp", "tn"]].sum()
    sums.loc["all"] = f[["correct", "ap", "an", "pp", "tp", "tn"]].sum()
    sizes = f.groupby("protected").size()
    sizes.loc["all"] = len(f)
    return pd.DataFrame({
        "accuracy": (sums.correct / sizes).round(2),
        "true_pos_rate": sums.tp / sums.ap,
        "true_neg_rate": sums.tn / sums.an,
        "demographic_parity": sums.pp / sizes,
    })


# ---- workload ------------------------------------------------------------------------------

COMPUTED = ["accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity"]
ALL = COMPUTED + ["equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"]
DIFF = ["demographic_parity", "equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"]
NUMPY = {"accuracy": np_accuracy, "true_pos_rate": np_true_pos_rate,
         "true_neg_rate": np_true_neg_rate, "demographic_parity": np_demographic_parity,
         "equal_opportunity": np_equal_opportunity, "equal_odds_tpr": np_equal_odds_tpr,
         "equal_odds_tnr": np_equal_odds_tnr}


def run_native(kw):
    out = [getattr(km, n)(**kw) for n in COMPUTED]
    out += [km.metric_protected(metric=getattr(km, n), **kw) for n in ALL]
    out += [km.metric_diff(metric=getattr(km, n), **kw) for n in DIFF]
    return out


def run_native_batch(kw):
    computed, grouped, diffs = km._metric_families([getattr(km, n) for n in ALL], **kw)
    return computed + grouped + diffs


def run_numpy(kw):
    out = [NUMPY[n](**kw) for n in COMPUTED]
    out += [np_protected(NUMPY[n], n, **kw) for n in ALL]
    out += [np_diff(NUMPY[n], n, **kw) for n in DIFF]
    return out


def run_pandas(kw):
    frame = pd.DataFrame({"pred": kw["pred"], "label": kw["label"], "protected": kw["protected"]})
    return pd_rates(frame, kw["positive_outcome_label"], kw["negative_outcome_label"])


def best_of(fn, arg, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn(arg)
        times.append(time.perf_counter() - t)
    return min(times), result


def same(a, b):
    for x, y in zip(a, b):
        (ka, va), = x.items()
        (kb, vb), = y.items()
        assert ka == kb, (ka, kb)
        va = va[1::2] if isinstance(va, tuple) else (va,)
        vb = vb[1::2] if isinstance(vb, tuple) else (vb,)
        for p, q in zip(va, vb):
            assert (math.isnan(p) and math.isnan(q)) or p == q, (ka, p, q)


def case(title, protected, privileged, unprivileged):
    rng = np.random.default_rng(7)
    label = rng.integers(0, 2, N)
    pred = np.where(rng.random(N) < 0.8, label, 1 - label)
    kw = dict(pred=pred, label=label, protected=protected, data=None, privileged=privileged,
              unprivileged=unprivileged, positive_outcome_label=POS, negative_outcome_label=NEG)
    native, native_out = best_of(run_native, kw)
    batch, batch_out = best_of(run_native_batch, kw)
    numpy_t, numpy_out = best_of(run_numpy, kw)
    pandas_t, _ = best_of(run_pandas, kw)
    same(native_out, numpy_out)
    same(sorted(batch_out, key=repr), sorted(native_out, key=repr))
    print(f"{title}: 15 metric results on {N:,} predictions")
    print(f"  kelo_core, one call per result : {native * 1e3:8.2f} ms")
    print(f"  plain numpy, the same calls    : {numpy_t * 1e3:8.2f} ms   ratio {numpy_t / native:5.1f}x")
    print(f"  kelo_core, whole metric list   : {batch * 1e3:8.2f} ms")
    print(f"  pandas, one groupby            : {pandas_t * 1e3:8.2f} ms   ratio {pandas_t / batch:5.1f}x")
    return numpy_t / native, pandas_t / batch


def main():
    rng = np.random.default_rng(11)
    coded = rng.integers(0, 2, N)
    calls, batch = case("integer-coded groups", coded, 1, 0)
    texts = np.where(coded == 1, "Male", "Female").astype(object)
    case("text groups (object array)", texts, "Male", "Female")
    print(f"ratios, integer-coded groups: {calls:.1f}x against numpy, {batch:.1f}x against "
          f"pandas (goal >= 5x)")


if __name__ == "__main__":
    main()
