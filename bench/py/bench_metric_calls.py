"""Public metric calls against plain numpy, call by call, at 10,000 to 1,000,000 rows with
integer, text (numpy str) and object (Python str) group columns.

Each public call is timed against the numpy expression a user would write for the same figure,
and so is the 11-figure workload (accuracy, true-positive rate and selection rate over all rows
and per group, and the two differences) written with the public functions against one numpy
function that compares the group column once. Runs alternate between the two sides and the
ratio of the medians is printed as kelo_core / numpy (goal: at most 1.0x)."""
import statistics
import time

import numpy as np

from kelo_core import metrics as km

SIZES = (10_000, 100_000, 1_000_000)
POS, NEG = 1, 0


def ours_calls(kw):
    acc, tpr, dp = km.accuracy, km.true_pos_rate, km.demographic_parity
    return {
        "accuracy": lambda: acc(pred=kw["pred"], label=kw["label"]),
        "true_pos_rate": lambda: tpr(pred=kw["pred"], label=kw["label"],
                                     positive_outcome_label=POS),
        "demographic_parity": lambda: dp(pred=kw["pred"], positive_outcome_label=POS),
        "true_neg_rate": lambda: km.true_neg_rate(pred=kw["pred"], label=kw["label"],
                                                  negative_outcome_label=NEG),
        "equal_opportunity": lambda: km.equal_opportunity(pred=kw["pred"], label=kw["label"],
                                                          positive_outcome_label=POS),
        "equal_odds_tnr": lambda: km.equal_odds_tnr(pred=kw["pred"], label=kw["label"],
                                                    negative_outcome_label=NEG),
        "predictions_changed": lambda: km.predictions_changed(kw["pred"], kw["label"], POS, NEG),
        "metric_protected(accuracy)": lambda: km.metric_protected(acc, **kw),
        "metric_protected(true_pos_rate)": lambda: km.metric_protected(tpr, **kw),
        "metric_protected(demographic_parity)": lambda: km.metric_protected(dp, **kw),
        "metric_diff(true_pos_rate)": lambda: km.metric_diff(tpr, **kw),
        "metric_diff(demographic_parity)": lambda: km.metric_diff(dp, **kw),
    }


def np_tpr(p, y):
    actual = np.count_nonzero(y == POS)
    return np.count_nonzero((p == y) & (y == POS)) / actual if actual else np.nan


def np_dp(p):
    return np.count_nonzero(p == POS) / len(p) if len(p) else np.nan


def np_tnr(p, y):
    actual = np.count_nonzero(y == NEG)
    return np.count_nonzero((p == y) & (y == NEG)) / actual if actual else np.nan


def np_changes(before, after):
    bp, bn, ap, an = before == POS, before == NEG, after == POS, after == NEG
    to_neg, to_pos = np.count_nonzero(bp & an), np.count_nonzero(bn & ap)
    return (to_neg, to_pos, to_neg + to_pos, np.count_nonzero(ap) - np.count_nonzero(bp),
            np.count_nonzero(an) - np.count_nonzero(bn))


def np_acc(p, y):
    return round(np.mean(p == y), 2)


def numpy_calls(kw):
    p, y, g = kw["pred"], kw["label"], kw["protected"]
    priv, unpriv = kw["privileged"], kw["unprivileged"]

    def groups(fn):
        a, b = g == priv, g == unpriv
        return fn(*(x[a] for x in fn.args(p, y))), fn(*(x[b] for x in fn.args(p, y)))

    np_acc.args = lambda p, y: (p, y)
    np_tpr.args = lambda p, y: (p, y)
    np_dp.args = lambda p, y: (p,)
    return {
        "accuracy": lambda: np.mean(p == y),
        "true_pos_rate": lambda: np_tpr(p, y),
        "demographic_parity": lambda: np_dp(p),
        "true_neg_rate": lambda: np_tnr(p, y),
        "equal_opportunity": lambda: np_tpr(p, y),
        "equal_odds_tnr": lambda: np_tnr(p, y),
        "predictions_changed": lambda: np_changes(p, y),
        "metric_protected(accuracy)": lambda: groups(np_acc),
        "metric_protected(true_pos_rate)": lambda: groups(np_tpr),
        "metric_protected(demographic_parity)": lambda: groups(np_dp),
        "metric_diff(true_pos_rate)": lambda: np.subtract(*groups(np_tpr)),
        "metric_diff(demographic_parity)": lambda: np.subtract(*groups(np_dp)),
    }


def ours_workload(kw):
    acc, tpr, dp = km.accuracy, km.true_pos_rate, km.demographic_parity
    p, y = kw["pred"], kw["label"]
    out = [acc(pred=p, label=y), tpr(pred=p, label=y, positive_outcome_label=POS),
           dp(pred=p, positive_outcome_label=POS)]
    out += [km.metric_protected(m, **kw) for m in (acc, tpr, dp)]
    out += [km.metric_diff(m, **kw) for m in (tpr, dp)]
    return out


def numpy_workload(kw):
    p, y, g = kw["pred"], kw["label"], kw["protected"]
    masks = (g == kw["privileged"], g == kw["unprivileged"])
    out = [np_acc(p, y), np_tpr(p, y), np_dp(p)]
    per = [(np_acc(p[m], y[m]), np_tpr(p[m], y[m]), np_dp(p[m])) for m in masks]
    out += [v for pair in zip(*per) for v in pair]
    out += [per[0][1] - per[1][1], per[0][2] - per[1][2]]
    return out


def timed(fn, loops):
    t = time.perf_counter()
    for _ in range(loops):
        fn()
    return (time.perf_counter() - t) / loops


def ratio(ours, peer, n, rounds=7):
    loops = max(1, 200_000 // n)
    mine, theirs = [], []
    for _ in range(rounds):
        mine.append(timed(ours, loops))
        theirs.append(timed(peer, loops))
    return statistics.median(mine) / statistics.median(theirs)


def frame(n, kind):
    rng = np.random.default_rng(n)
    label = rng.integers(0, 2, n)
    pred = np.where(rng.random(n) < 0.8, label, 1 - label)
    coded = rng.integers(0, 3, n)  # 2: in neither group
    names = np.array(["Male", "Female", "Other"])
    groups = {"integer": (coded, 0, 1), "text": (names[coded], "Male", "Female"),
              "object": (names[coded].astype(object), "Male", "Female")}
    g, priv, unpriv = groups[kind]
    return dict(pred=pred, label=label, protected=g, privileged=priv, unprivileged=unpriv,
                positive_outcome_label=POS, negative_outcome_label=NEG)


def main():
    worst = 0.0
    for kind in ("integer", "text", "object"):
        for n in SIZES:
            kw = frame(n, kind)
            ours, peer = ours_calls(kw), numpy_calls(kw)
            print(f"{kind} groups, {n:,} rows (kelo_core / numpy, goal <= 1.0x)")
            for name in ours:
                r = ratio(ours[name], peer[name], n)
                worst = max(worst, r)
                print(f"  {name:38s} {r:5.2f}x")
            r = ratio(lambda: ours_workload(kw), lambda: numpy_workload(kw), n)
            worst = max(worst, r)
            print(f"  {'11-figure workload':38s} {r:5.2f}x")
    print(f"highest ratio of any call or workload: {worst:.2f}x   (goal <= 1.0x)")


if __name__ == "__main__":
    main()
