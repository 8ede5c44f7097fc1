"""Issue analysis steps on n = 100,000 rows and F = 50 features: ProtectedStatsStep and
ProfilerStep.execute against a plain numpy loop computing the same numbers (numpy.corrcoef and
the column mean per segment and feature, each segment's rows taken once), at S = 10, 100 and
500 random segments of 1-30 % of the rows; the leakage steps against the per-pair
numpy.corrcoef loop at S = 100; NearestNeighborsStep against scikit-learn's StandardScaler and
NearestNeighbors called directly. Prints each ratio (peer time / ours, or ours / peer for the
neighbour search) and the share of the step's time spent in pandas."""
import cProfile
import logging
import pstats
import sys
import time
import types
import warnings

import numpy as np
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from kelo_core import BiasParams, Dataset, Store
from kelo_core.pipelines.steps import (DemographicLeakageStep, NearestNeighborsStep,
                                       ProfilerStep, ProtectedStatsStep, TargetLeakageStep)

N, F = 100_000, 50
LOG = logging.getLogger("kelo_core.pipeline.bench")
warnings.simplefilter("ignore")


def data(seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(N, F)) * rng.uniform(1, 100, size=F) + rng.uniform(-5, 5, size=F)
    y = rng.integers(0, 2, size=N)
    p = rng.integers(0, 2, size=N)
    return x, y, p


def segments(s, seed=1):
    rng = np.random.default_rng(seed)
    return {k: rng.random(N) < rng.uniform(0.01, 0.30) for k in range(s)}


def pipeline(x, y, p, masks):
    names = ["f%d" % i for i in range(F)]
    store = Store()
    store.dataset = Dataset(x_train=x, y_train=y, protected_train=p, x_valid=x[:10],
                            y_valid=y[:10], protected_valid=p[:10],
                            col={"features_col": names, "cat_col": [], "cont_col": names})
    store.segment_labels = masks
    store.segment_bias_metrics = {k: 0.1 for k in masks}
    store.bias_params = BiasParams("p", 1, 0, 1, 0)
    store.target_leakage_issues = []
    pipe = types.SimpleNamespace(store=store, name="bench", id=-1)
    pipe.add_tag = lambda tag: None
    return pipe


def numpy_protected_stats(x, y, p, masks):
    out = []
    for m in masks.values():
        xm, ym, pm = x[m], y[m], p[m]
        priv, unpriv = pm == 1, pm == 0
        xp, yp, xu, yu = xm[priv], ym[priv], xm[unpriv], ym[unpriv]
        for i in range(F):
            out.append((np.corrcoef(xm[:, i], pm)[0][1], np.corrcoef(xp[:, i], yp)[0][1],
                        np.corrcoef(xu[:, i], yu)[0][1]))
    return out


def numpy_profile(x, masks):
    out = []
    for m in masks.values():
        xm = x[m]
        for i in range(F):
            out.append((xm[:, i].mean(), x[:, i].mean()))
    return out


def numpy_leakage(x, against, masks):
    out = []
    for m in masks.values():
        xm, am = x[m], against[m]
        out.extend(np.corrcoef(xm[:, i], am)[0][1] for i in range(F))
    return out


def timed(fn, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def pandas_share(fn):
    prof = cProfile.Profile()
    prof.enable()
    fn()
    prof.disable()
    stats = pstats.Stats(prof)
    in_pandas = sum(v[2] for k, v in stats.stats.items() if "pandas" in k[0])
    return in_pandas / stats.total_tt if stats.total_tt else 0.0


def main(sizes):
    x, y, p = data()
    for s in sizes:
        masks = segments(s)
        pipe = pipeline(x, y, p, masks)
        for name, step, peer in [
                ("ProtectedStatsStep", ProtectedStatsStep(group_threshold=0),
                 lambda: numpy_protected_stats(x, y, p, masks)),
                ("ProfilerStep", ProfilerStep(group_threshold=0),
                 lambda: numpy_profile(x, masks))]:
            ours = timed(lambda: step.execute(LOG, pipe), 3 if s <= 100 else 1)
            theirs = timed(peer)
            share = pandas_share(lambda: step.execute(LOG, pipe))
            print(f"{name:<20} S={s:<4} kelo {ours:8.3f} s | numpy loop {theirs:8.3f} s | "
                  f"speed-up x{theirs / ours:6.1f} (goal >= 10 at S >= 100) | "
                  f"pandas share of profiled run {share:5.1%}")
    masks = segments(100)
    pipe = pipeline(x, y, p, masks)
    for name, step, against in [("TargetLeakageStep", TargetLeakageStep(), y),
                                ("DemographicLeakageStep", DemographicLeakageStep(), p)]:
        ours = timed(lambda: step.execute(LOG, pipe), 3)
        theirs = timed(lambda: numpy_leakage(x, against, masks))
        print(f"{name:<22} S=100 kelo {ours:8.3f} s | per-pair numpy.corrcoef loop "
              f"{theirs:8.3f} s | speed-up x{theirs / ours:6.1f} (goal >= 10)")

    rng = np.random.default_rng(3)
    xn = rng.normal(size=(N, 20))
    pipe = pipeline(xn, y, p, {})
    ours = timed(lambda: NearestNeighborsStep().execute(LOG, pipe))

    def direct():
        rows = StandardScaler().fit(xn).transform(xn)
        NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(rows).kneighbors(rows)
    theirs = timed(direct)
    print(f"NearestNeighborsStep   n={N} d=20 kelo {ours:8.3f} s | scikit-learn direct "
          f"{theirs:8.3f} s | ratio {ours / theirs:5.3f} (goal <= 1.1)")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [10, 100, 500])
