"""Exploratory analysis against a vectorised numpy version of the same tree and scikit-learn.

Table with a planted effect, n in {2,000, 20,000, 200,000}: sex (text, 2 levels), region (text,
8 levels), age (integer), income (lognormal); a binary target (more positives for women under
30) and a continuous one (income scaled by the binary target, for the Kolmogorov-Smirnov test).

Printed (each case runs in its own process, so its peak resident memory is its own):
- BiasEDAPipeline.run with the defaults (Hellinger test, min_samples 1) against the numpy
  version of the same tree and summary (splits from class counts with bincount/cumsum, each
  permutation null from rng.multivariate_hypergeometric with 1000 draws, nested segments
  consolidated along the tree), goal: >= 50x at 20,000 rows;
- the tree with max_depth=4 against scikit-learn's DecisionTreeClassifier(max_depth=4) fit on
  the same (ordinal-encoded) table, the speed of light, goal: ratio <= 3 at 200,000 rows;
- the same tree at 200,000 rows with age and income as float32 against the same values as
  float64 (peer), best of 3 each, goal: ratio near 1.0 (every numeric dtype grows on the
  engine);
- the tree with the default test (scipy.stats.ks_2samp), min_samples=500 and max_depth=3 on
  the binary target as text against the same target as integers (peer), n in {2,000, 70,000},
  best of 30 runs at 2,000 rows and of 3 at 70,000, goal: ratio <= 1.5 (a text target is
  encoded once and grows on the engine);
- the tree with the default test, min_samples=20 and max_depth=4 on the table with age and
  income as object columns (`astype(object)`: Python ints and floats) against the same table
  with its int64 and float64 columns (peer), n in {2,000, 70,000}, best of 30 runs at 2,000 rows
  and of 3 at 70,000, goal: ratio <= 1.5
  (before, an object column grew node by node: 21 s against 0.06 s at 2,000 rows);
- the native Kolmogorov-Smirnov statistic per call against scipy.stats.ks_2samp (goal: faster).
"""
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.environ.get("KELO_BUILD_DIR", os.path.join(ROOT, "build")))


def table(n, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"sex": rng.choice(["F", "M"], n),
                      "region": rng.choice([f"r{i}" for i in range(8)], n),
                      "age": rng.integers(18, 91, n), "income": rng.lognormal(10, 1, n)})
    y = (((x.sex == "F") & (x.age < 30)) | (rng.random(n) < 0.2)).astype(int).to_numpy()
    return x, y


# ---- the numpy version of the tree ---------------------------------------------------------

SQRT2 = np.sqrt(2.0)


def hellinger_rows(ref, counts, sizes):
    """Hellinger distance of every row of `counts` (sizes rows) from the reference counts."""
    p = np.sqrt(ref / ref.sum())
    with np.errstate(invalid="ignore", divide="ignore"):
        q = np.sqrt(counts / sizes[:, None])
    return np.sqrt(((p - q) ** 2).sum(axis=1)) / SQRT2


def numpy_tree(x, y, categorical, continuous, min_samples=1, max_depth=-1, threshold=0.05):
    classes, codes = np.unique(y, return_inverse=True)
    k = len(classes)
    ref = np.bincount(codes, minlength=k).astype(float)
    n = len(y)
    cat = {c: pd.factorize(x[c])[0] for c in categorical}
    num = {c: x[c].to_numpy(dtype=float) for c in continuous}
    columns = list(x.columns)
    nodes = []  # (rows, score, pvalue, parent)

    def test(rows):
        counts = np.bincount(codes[rows], minlength=k)
        d = hellinger_rows(ref, counts[None, :].astype(float), np.array([len(rows)]))[0]
        seed = np.random.randint(np.iinfo(np.int64).max, dtype=np.int64)
        rng = np.random.default_rng(seed)
        parent, draw = (ref.astype(np.int64), len(rows)) if n > len(rows) else (counts, n)
        null = rng.multivariate_hypergeometric(parent, draw, size=1000).astype(float)
        nd = hellinger_rows(parent.astype(float), null, np.full(1000, float(draw)))
        return d, float(np.mean(nd >= d))

    def side_scores(left, nl, total, m):
        right = total[None, :] - left
        nr = m - nl
        hl = hellinger_rows(ref, left, nl.astype(float))
        hr = hellinger_rows(ref, right, nr.astype(float))
        s = np.maximum(np.maximum(0.0, hl), hr)
        s[(nl < 2) | (nr < 2)] = 0.0
        s[(nl == 0) | (nr == 0)] = -np.inf
        return s

    stack = [(np.arange(n), 0, -1)]
    while stack:
        rows, depth, parent = stack.pop()
        d, p = test(rows)
        node_id = len(nodes)
        nodes.append((rows, d, p, parent))
        m = len(rows)
        if m < min_samples or (max_depth > 0 and depth >= max_depth):
            continue
        yc = codes[rows]
        total = np.bincount(yc, minlength=k).astype(float)
        best = (-np.inf, None, None)
        for c in columns:
            if c in cat:
                v = cat[c][rows]
                levels, first = np.unique(v, return_index=True)
                levels = levels[np.argsort(first)]
                levels = levels[levels >= 0]
                if len(levels) < 2:
                    continue
                counts = np.bincount(v[v >= 0] * k + yc[v >= 0],
                                     minlength=(v.max() + 1) * k).reshape(-1, k)[levels]
                s = side_scores(counts.astype(float), counts.sum(axis=1), total, m)
                cands = levels
            else:
                v = num[c][rows]
                ok = ~np.isnan(v)
                vals = v[ok]
                if len(np.unique(vals)) < 2:
                    continue
                step = max(min_samples / m, 0.01)
                probs = np.arange(1, int(np.floor(1 / step))) * step
                cuts = np.unique(np.quantile(vals, probs)) if len(probs) else np.array([])
                if len(cuts) < 2:
                    cuts = np.unique(vals)
                order = np.argsort(vals, kind="stable")
                sv, sy = vals[order], yc[ok][order]
                cum = np.cumsum(np.eye(k)[sy], axis=0)
                pos = np.searchsorted(sv, cuts, side="right")
                left = np.where(pos[:, None] > 0, cum[np.maximum(pos - 1, 0)], 0.0)
                s = side_scores(left, pos, cum[-1], len(vals))
                cands = cuts
            i = int(np.argmax(s))
            if s[i] > best[0]:
                best = (s[i], c, cands[i])
        if best[0] == -np.inf:
            continue
        _, c, v = best
        if c in cat:
            lm = cat[c][rows] == v
            rm = ~lm
        else:
            lm = num[c][rows] <= v
            rm = num[c][rows] > v
        stack.append((rows[rm], depth + 1, node_id))
        stack.append((rows[lm], depth + 1, node_id))
    # Summary: valid segments, nested ones consolidated along the tree.
    valid = [i for i, (r, d, p, _) in enumerate(nodes) if p < threshold and len(r) >= min_samples]
    is_valid = set(valid)
    drop = set()
    for b in sorted(valid, key=lambda i: -len(nodes[i][0])):
        a = nodes[b][3]
        while a >= 0:
            if a in is_valid:
                ya, yb = codes[nodes[a][0]], codes[nodes[b][0]]
                ca = np.bincount(ya, minlength=k)
                cb = np.bincount(yb, minlength=k)
                rng = np.random.default_rng(np.random.randint(2**62))
                d = hellinger_rows(ca.astype(float), cb[None, :].astype(float),
                                   np.array([len(yb)]))[0]
                null = rng.multivariate_hypergeometric(ca, len(yb), size=1000).astype(float)
                nd = hellinger_rows(ca.astype(float), null, np.full(1000, float(len(yb))))
                if np.mean(nd >= d) > threshold:
                    drop.add(b)
            a = nodes[a][3]
    return len(nodes), len(is_valid - drop)


# ---- cases, each in its own process ----------------------------------------------------------

def run_case(name, n):
    from kelo_core import BiasEDAPipeline, KeloEDADecisionTree, SimpleDataset
    from kelo_core.eda_decisiontree import _ks_statistic
    from kelo_core.pipelines.eda_pipeline import hellinger_distance
    from scipy.stats import ks_2samp
    x, y = table(n)
    out = {}
    t = time.perf_counter()
    if name == "pipeline":
        xs = x.to_numpy(dtype=object)
        ds = SimpleDataset(xs, y, xs[:0], y[:0], xs[:0], y[:0], list(x.columns),
                           categorical_features=["sex", "region"],
                           continuous_features=["age", "income"])
        from kelo_core.db.events import Events, register_handler

        class Owner:  # a project that may run pipelines, without a database
            id, run_validated = None, False

        register_handler(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE,
                         lambda project: setattr(project, "run_validated", True))
        t = time.perf_counter()
        p = BiasEDAPipeline(ds, record_to_db=False, project=Owner())
        p.run()
        assert str(p.state) == "PipelineState.COMPLETE", p.state
        out["segments"] = len(p.get_EDA_summary())
    elif name == "numpy-pipeline":
        np.random.seed(13)
        out["nodes"], out["segments"] = numpy_tree(x, y, ["sex", "region"], ["age", "income"])
    elif name.startswith("tree4"):
        def grow(x):
            np.random.seed(13)
            KeloEDADecisionTree(x=x, y=y, categorical=["sex", "region"],
                                continuous=["age", "income"],
                                distance_metric=hellinger_distance, min_samples=1, max_depth=4)

        if name == "tree4":
            grow(x)
        else:  # tree4-float32, or tree4-float64: the float32 values as float64; best of 3
            x = x.astype({"age": "float32", "income": "float32"})
            if name == "tree4-float64":
                x = x.astype({"age": "float64", "income": "float64"})
            times = []
            for _ in range(3):
                t = time.perf_counter()
                grow(x)
                times.append(time.perf_counter() - t)
            t = time.perf_counter() - min(times)  # the seconds below: the best of the three
    elif name in ("target-text", "target-int", "tree-objects", "tree-numbers"):
        target = y.astype(str) if name == "target-text" else y
        if name == "tree-objects":
            x = x.astype({"age": object, "income": object})
        grow = (dict(min_samples=500, max_depth=3) if name.startswith("target")
                else dict(min_samples=20, max_depth=4))
        times = []
        for _ in range(max(3, 60000 // n)):
            t = time.perf_counter()
            KeloEDADecisionTree(x=x, y=target, categorical=["sex", "region"],
                                continuous=["age", "income"], **grow)
            times.append(time.perf_counter() - t)
        t = time.perf_counter() - min(times)  # the seconds below: the best run
    elif name == "sklearn4":
        from sklearn.tree import DecisionTreeClassifier
        enc = x.assign(sex=pd.factorize(x.sex)[0], region=pd.factorize(x.region)[0])
        t = time.perf_counter()
        DecisionTreeClassifier(max_depth=4).fit(enc.to_numpy(dtype=float), y)
    elif name in ("ks-native", "ks-scipy"):
        cont = x.income.to_numpy() * (1 + y)
        side = cont[: n // 10]
        fn = _ks_statistic if name == "ks-native" else (lambda a, b: ks_2samp(a, b)[0])
        reps = max(3, 200000 // n)
        t = time.perf_counter()
        for _ in range(reps):
            fn(cont, side)
        out["seconds"] = (time.perf_counter() - t) / reps
        out["peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(json.dumps(out))
        return
    out["seconds"] = time.perf_counter() - t
    out["peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(out))


def case(name, n, timeout=900):
    env = dict(os.environ, PYTHONPATH=sys.path[0])
    proc = subprocess.run([sys.executable, __file__, name, str(n)], capture_output=True,
                          text=True, timeout=timeout, env=env)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-2000:])
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    for n in (2000, 20000):
        ours, peer = case("pipeline", n), case("numpy-pipeline", n)
        print(f"BiasEDAPipeline.run n={n}: kelo {ours['seconds']:.3f} s "
              f"({ours['segments']} segments, peak {ours['peak_mib']:.0f} MiB), numpy tree "
              f"{peer['seconds']:.3f} s ({peer['segments']} segments, peak "
              f"{peer['peak_mib']:.0f} MiB): speed-up {peer['seconds'] / ours['seconds']:.1f}x "
              f"(goal >= 50x at 20,000)")
    for n in (2000, 20000, 200000):
        ours, peer = case("tree4", n), case("sklearn4", n)
        print(f"tree max_depth=4 n={n}: kelo {ours['seconds']:.3f} s (peak "
              f"{ours['peak_mib']:.0f} MiB), DecisionTreeClassifier fit {peer['seconds']:.3f} s "
              f"(peak {peer['peak_mib']:.0f} MiB): ratio {ours['seconds'] / peer['seconds']:.2f} "
              f"(goal <= 3 at 200,000)")
    ours, peer = case("tree4-float32", 200000), case("tree4-float64", 200000)
    print(f"tree max_depth=4 n=200000, age and income float32: {ours['seconds']:.3f} s, the same "
          f"values as float64 {peer['seconds']:.3f} s: ratio "
          f"{ours['seconds'] / peer['seconds']:.2f} (goal near 1.0)")
    for n in (2000, 70000):
        ours, peer = case("target-text", n), case("target-int", n)
        print(f"tree ks_2samp min_samples=500 max_depth=3 n={n}: text target "
              f"{ours['seconds']:.3f} s, the same target as integers {peer['seconds']:.3f} s: "
              f"ratio {ours['seconds'] / peer['seconds']:.2f} (goal <= 1.5)")
    for n in (2000, 70000):
        ours, peer = case("tree-objects", n), case("tree-numbers", n)
        print(f"tree ks_2samp min_samples=20 max_depth=4 n={n}: age and income as objects "
              f"{ours['seconds']:.3f} s, as int64 and float64 {peer['seconds']:.3f} s: ratio "
              f"{ours['seconds'] / peer['seconds']:.2f} (goal <= 1.5)")
    for n in (2000, 20000, 200000):
        ours, peer = case("ks-native", n), case("ks-scipy", n)
        print(f"KS statistic per call n={n} (side n/10): native {ours['seconds'] * 1e6:.0f} us, "
              f"ks_2samp {peer['seconds'] * 1e6:.0f} us: speed-up "
              f"{peer['seconds'] / ours['seconds']:.1f}x (goal > 1)")


if __name__ == "__main__":
    if len(sys.argv) == 3:
        run_case(sys.argv[1], int(sys.argv[2]))
    else:
        main()
