"""Segmentation tree growth against scikit-learn's DecisionTreeClassifier.

Synthetic tables of 100,000 and 1,000,000 rows: 12 continuous and 6 categorical features
(3 to 12 levels), a binary protected column and a label whose positive rate depends on the
group. Every tree uses a minimum segment of 1,000 rows and depth 5, with thresholds that never
stop growth early. Peer: DecisionTreeClassifier(max_depth=5, min_samples_split=1000) fit on the
same table.

Printed per size (each size runs in its own process):
- each issue tree's growth, as the tree-segment labelling builds it (one score feature for
  the proxy and correlation trees) and over all columns, on a table whose columns are not yet
  sorted and on one already sorted, with the ratio tree / peer fit (goal: <= 1.0);
- the set of 2F+1 trees that the labelling grows on one table (one skew tree, one proxy and
  one correlation tree per feature, each with its segment dictionary) against F peer fits
  (goal: ratio < 1.0), and the peak resident memory that the set adds to the process.
At 10,000 rows: the speed-up over the straightforward reference of the tests.
Other dtypes (`bench_trees.py dtypes`): on 70,000 rows x 7 columns (five normal columns, the
protected column, a 4-level categorical; min_samples=500, max_depth=4) the skew and proxy
trees on a float32 table against the same values as float64 (peer), and on the float64 table
with a repeated column name against unique names (peer); goal: each ratio near 1.0, where
the trees grow on the engine (before, both fell to the per-call path: 20 s against 0.08 s).
Category columns (`bench_trees.py categories`): on 70,000 rows x 6 columns (four normal
columns, the protected column, an 8-level categorical; min_samples=500, max_depth=4) each issue
tree (the proxy and correlation trees over all columns) with the categorical as a `category`
column of integer categories (and, for the skew tree, of text categories) against the int64
column of the same values (peer); goal: each ratio at most 1.5 (before, the category column
fell to the per-call path: 26-410x).
Object columns (`bench_trees.py objects`): on the float64 table of `dtypes`, each issue tree (the
proxy and correlation trees over all columns, the proxy tree's target the protected column) on
the table as object columns (`astype(object)`: Python floats) against the float64 table
(peer); goal: each ratio at most 1.5 (before, object columns fell to the per-call path: the
skew tree took 46 s against 0.16 s).

The trees search on KELO_NUM_THREADS threads (default: every hardware thread; the count is
printed); the peer fit runs on one. KELO_NUM_THREADS=1 gives the single-threaded figures.
"""
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.environ.get("KELO_BUILD_DIR", os.path.join(ROOT, "build")))

CONTINUOUS = [f"num{i}" for i in range(12)]
CATEGORICAL = [f"cat{i}" for i in range(6)]
FEATURES = CONTINUOUS + CATEGORICAL
GROUPS = dict(protected="protected", privileged=1, unprivileged=0)
CLASSES = dict(positive_class=1, negative_class=0)
GROW = dict(min_samples=1000, max_depth=5)
LISTS = dict(continuous=CONTINUOUS, categorical=CATEGORICAL)


def make_table(n, seed=7, continuous=12, categorical=6):
    """The table of `continuous` + `categorical` features (the first of CONTINUOUS and
    CATEGORICAL) and the protected column; the label as described above."""
    rng = np.random.default_rng(seed)
    cols = {}
    for i in range(continuous):
        cols[f"num{i}"] = rng.normal(size=n) * (i + 1)
    for i in range(categorical):
        cols[f"cat{i}"] = rng.integers(0, 3 + (9 * i) // 5, size=n)  # 3 to 12 levels
    protected = rng.integers(0, 2, size=n)
    logit = 0.8 * cols["num0"] - 0.3 * cols["cat1"] + 0.9 * protected + rng.normal(size=n)
    x = pd.DataFrame(cols)
    x["protected"] = protected
    return x, pd.Series((logit > 0.5).astype(np.int64), name="label")


def timed(fn, repeat=1):
    best = np.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_above_start(fn):
    """Runs fn and returns the largest resident size it reached above the size at its start."""
    start = rss_bytes()
    peak = [start]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_bytes())
            time.sleep(0.005)

    watcher = threading.Thread(target=sample)
    watcher.start()
    try:
        fn()
    finally:
        done.set()
        watcher.join()
    return max(peak[0], rss_bytes()) - start


def feature_lists(x):
    """The continuous and categorical lists of the features present in x."""
    return dict(continuous=[c for c in CONTINUOUS if c in x.columns],
                categorical=[c for c in CATEGORICAL if c in x.columns])


def builders(dt, x, y):
    lists = feature_lists(x)

    def skew():
        return dt.SkewIssueDecisionTree(x, y, threshold=1.0, **lists, **GROUPS, **CLASSES, **GROW)

    def proxy(feature):  # configured as the labelling step does: no protected column given
        return dt.ProxyIssueDecisionTree(x, x["protected"], threshold=1.0, score_feature=feature,
                                         **lists, **GROW)

    def corr(feature):
        return dt.CorrelationIssueDecisionTree(x, y, threshold=2.0, score_feature=feature,
                                               **lists, **GROUPS, **CLASSES, **GROW)

    return skew, proxy, corr


def run_size(n):
    import kelo_core.decisiontree as dt
    from sklearn.tree import DecisionTreeClassifier

    x, y = make_table(n)
    repeat = 3 if n <= 200_000 else 1
    peer = timed(lambda: DecisionTreeClassifier(max_depth=5, min_samples_split=1000,
                                                random_state=0).fit(x, y), repeat)
    threads = os.environ.get("KELO_NUM_THREADS") or os.cpu_count()
    print(f"n={n:,}, trees on {threads} threads: DecisionTreeClassifier fit {peer:.3f} s")

    cases = [("skew", lambda b: b[0]()),
             ("proxy, score feature", lambda b: b[1]("num3")),
             ("correlation, score feature", lambda b: b[2]("num3")),
             ("proxy, all columns", lambda b: b[1](None)),
             ("correlation, all columns", lambda b: b[2](None))]
    for name, grow in cases:
        fresh_table = x.copy()  # its columns have not been sorted yet
        fresh = timed(lambda: grow(builders(dt, fresh_table, y)))
        del fresh_table
        sorted_table = builders(dt, x, y)
        grow(sorted_table)
        warm = timed(lambda: grow(sorted_table), repeat)
        print(f"  {name:28s} unsorted table {fresh:7.3f} s (ratio {fresh / peer:.2f}), "
              f"sorted table {warm:7.3f} s (ratio {warm / peer:.2f})")

    F = len(FEATURES)
    table = x.copy()

    def labelling_set():
        skew, proxy, corr = builders(dt, table, y)
        skew().get_segments()
        for f in FEATURES:
            proxy(f).get_segments()
            corr(f).get_segments()

    t0 = time.perf_counter()
    extra = peak_rss_above_start(labelling_set)
    total = time.perf_counter() - t0
    print(f"  set of 2F+1 = {2 * F + 1} trees on one table: {total:.3f} s against {F} peer fits "
          f"{F * peer:.3f} s (ratio {total / (F * peer):.2f}); peak memory above the table "
          f"{extra / 2**20:.0f} MiB (table {x.memory_usage().sum() / 2**20:.0f} MiB)")


def run_reference(n=10_000):
    sys.path.insert(0, os.path.join(ROOT, "tests", "py"))
    import kelo_core.decisiontree as dt
    from tree_reference import ReferenceTree

    x, y = make_table(n)
    print(f"n={n:,}: against the straightforward reference (tests/py/tree_reference.py)")
    for kind, cls, target, extra in [
            ("skew", dt.SkewIssueDecisionTree, y, dict(threshold=1.0)),
            ("proxy", dt.ProxyIssueDecisionTree, x["protected"],
             dict(score_feature="num3", threshold=1.0)),
            ("correlation", dt.CorrelationIssueDecisionTree, y,
             dict(score_feature="num3", threshold=2.0))]:
        cfg = dict(LISTS, **GROUPS, **CLASSES, **extra)
        ref = timed(lambda: ReferenceTree(kind, x, target, cfg, **GROW))
        ours = timed(lambda: cls(x.copy(), target, **cfg, **GROW), 3)
        print(f"  {kind:12s} reference {ref:7.3f} s, package {ours:.4f} s: "
              f"speed-up {ref / ours:.0f}x")


def dtype_table(n=70_000, seed=3):
    """Five normal columns, the protected column and a 4-level categorical, all float64; the
    label depends on the first column and the group."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({f"num{i}": rng.normal(size=n) * (i + 1) for i in range(5)})
    x["protected"] = rng.integers(0, 2, n).astype(float)
    x["cat0"] = rng.integers(0, 4, n).astype(float)
    logit = x["num0"] + 0.7 * x["protected"] + rng.normal(size=n)
    return x, pd.Series((logit > 0.4).astype(np.int64), name="label")


def alternating(tree, table, peer, repeat):
    """Best times of growth on a fresh copy of each table (so every growth sorts its columns),
    the two taking turns, so a busy spell falls on both alike."""
    best = [np.inf, np.inf]
    for _ in range(repeat):
        for k, t in enumerate((table, peer)):
            best[k] = min(best[k], timed(lambda: tree(t.copy())))
    return best


def issue_trees(dt, y, lists, names=("skew", "proxy", "correlation")):
    """The issue trees grown on a table x (depth 4, 500 rows a leaf), by name."""
    grow = dict(min_samples=500, max_depth=4)
    trees = {
        "skew": lambda x: dt.SkewIssueDecisionTree(x, y, threshold=1.0, **lists, **GROUPS,
                                                   **CLASSES, **grow),
        "proxy": lambda x: dt.ProxyIssueDecisionTree(x, x["protected"], threshold=1.1,
                                                     protected="protected", **lists, **grow),
        "correlation": lambda x: dt.CorrelationIssueDecisionTree(x, y, threshold=2.1, **lists,
                                                                 **GROUPS, **CLASSES, **grow),
    }
    return {name: trees[name] for name in names}


def run_dtypes(repeat=7):
    import kelo_core.decisiontree as dt

    x64, y = dtype_table()
    x32 = x64.astype("float32")
    peer64 = x32.astype("float64")  # the float32 values, as float64
    repeated = peer64.copy()
    repeated.columns = ["num0", "num1", "num2", "num3", "num0", "protected", "cat0"]
    lists = dict(continuous=[f"num{i}" for i in range(5)], categorical=["cat0"])
    trees = issue_trees(dt, y, lists, names=("skew", "proxy"))

    print(f"n={len(x64):,} x {x64.shape[1]}: other dtypes and repeated names "
          f"(best of {repeat}, each on a fresh copy)")
    for name, tree in trees.items():
        tree(x64.copy())  # first-call costs (modules, the worker set-up) outside the timing
        for case, table, peer in [("float32 / float64", x32, peer64),
                                  ("repeated / unique names", repeated, peer64)]:
            t, p = alternating(tree, table, peer, repeat)
            native = "_engine_node" in tree(table).children[0].__dict__
            print(f"  {name:6s} {case:24s} {t:.4f} s / {p:.4f} s: ratio {t / p:.2f} "
                  f"({'engine' if native else 'per-call path'})")


def run_categories(repeat=7):
    import kelo_core.decisiontree as dt

    n = 70_000
    rng = np.random.default_rng(4)
    peer = pd.DataFrame({f"num{i}": rng.normal(size=n) * (i + 1) for i in range(4)})
    peer["protected"] = rng.integers(0, 2, n)
    peer["cat0"] = rng.integers(0, 8, n)
    y = pd.Series((peer["num0"] + 0.3 * peer["cat0"] + 0.7 * peer["protected"]
                   + rng.normal(size=n) > 1.5).astype(np.int64), name="label")
    integers = peer.astype({"cat0": "category"})
    texts = peer.assign(cat0=peer["cat0"].map("level {}".format)).astype({"cat0": "category"})
    lists = dict(continuous=[f"num{i}" for i in range(4)], categorical=["cat0"])
    # the proxy and correlation trees score every column (cat0 among them)
    trees = issue_trees(dt, y, lists)
    print(f"n={n:,} x {peer.shape[1]}: a category column against the int64 column of the same "
          f"values (best of {repeat}, each on a fresh copy; goal: ratio <= 1.5)")
    for name, tree in trees.items():
        tree(peer.copy())  # first-call costs outside the timing
        cases = [("integer categories", integers)]
        if name == "skew":  # the other trees score cat0, so they refuse text there
            cases.append(("text categories", texts))
        for case, table in cases:
            t, p = alternating(tree, table, peer, repeat)
            native = "_engine_node" in tree(table).children[0].__dict__
            print(f"  {name:12s} {case:19s} / int64 {t:.4f} s / {p:.4f} s: ratio {t / p:.2f} "
                  f"({'engine' if native else 'per-call path'})")


def run_objects(repeat=7):
    import kelo_core.decisiontree as dt

    peer, y = dtype_table()
    objects = peer.astype(object)
    lists = dict(continuous=[f"num{i}" for i in range(5)], categorical=["cat0"])
    trees = issue_trees(dt, y, lists)
    print(f"n={len(peer):,} x {peer.shape[1]}: object columns of numbers against the float64 "
          f"columns of the same values (best of {repeat}, each on a fresh copy; goal: ratio "
          f"<= 1.5)")
    for name, tree in trees.items():
        tree(peer.copy())  # first-call costs outside the timing
        t, p = alternating(tree, objects, peer, repeat)
        native = "_engine_node" in tree(objects).children[0].__dict__
        print(f"  {name:12s} object / float64 {t:.4f} s / {p:.4f} s: ratio {t / p:.2f} "
              f"({'engine' if native else 'per-call path'})")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        if sys.argv[1] == "reference":
            run_reference()
        elif sys.argv[1] == "dtypes":
            run_dtypes()
        elif sys.argv[1] == "categories":
            run_categories()
        elif sys.argv[1] == "objects":
            run_objects()
        else:
            run_size(int(sys.argv[1]))
    else:
        for arg in ["reference", "dtypes", "categories", "objects", "100000", "1000000"]:
            subprocess.run([sys.executable, os.path.abspath(__file__), arg], check=True)
