"""Bias-source identification and protected-attribute inference.

Synthetic, seeded tables (n = 200,000 rows, F = 20 features of which 4 are categorical with 6
levels, binary label and protected column) and the Adult sample. Printed:
- GetTreeSegmentLabelStep (2F+1 trees on one table, group threshold 1,000, depth 5) against
  F fits of scikit-learn's DecisionTreeClassifier(max_depth=5, min_samples_split=1000) on the
  same table (goal: ratio < 1.0);
- ProtectedInferenceStep without a key column on 200,000 rows (goal: < 2 s), and whether its
  classes on 2,000 rows equal those of a straightforward numpy reference;
- IdentifyBiasSources and IdentifyBiasSourcesAuto on the Adult sample: the run's time and the
  share spent outside scikit-learn's fit and predict of the models (goal: < 20 %).
"""
import logging
import os
import sys
import time
from collections import Counter

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.environ.get("KELO_BUILD_DIR", os.path.join(ROOT, "build")))

import kelo_core  # noqa: E402
from kelo_core import BiasParams, Dataset, Store  # noqa: E402
from kelo_core.pipelines.infer_protected_pipeline import ProtectedInferenceStep  # noqa: E402
from kelo_core.pipelines.steps import GetTreeSegmentLabelStep  # noqa: E402

N, F, CAT, LEVELS = 200_000, 20, 4, 6
LOG = logging.getLogger("kelo_core.pipeline.bench")
logging.getLogger("kelo_core").setLevel(logging.WARNING)


class StandIn:
    def __init__(self, store):
        self.store = store
        self.random_seed = 4

    def add_tag(self, tag):
        self.store.set_default("tags", [])
        self.store.tags.append(tag)


def synthetic(n=N, seed=11, train_share=0.8):
    rng = np.random.default_rng(seed)
    p = rng.integers(0, 2, n)
    cont = rng.normal(size=(n, F - CAT))
    cont[:, 0] += 0.8 * p
    cat = rng.integers(0, LEVELS, size=(n, CAT)).astype(float)
    x = np.column_stack([cont, cat])
    logit = cont[:, 1] + 0.5 * p * (cat[:, 0] > 2) - 0.3
    y = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int)
    names = [f"num{i}" for i in range(F - CAT)] + [f"cat{i}" for i in range(CAT)]
    col = {"features_col": np.array(names), "cat_col": names[F - CAT:],
           "cont_col": names[:F - CAT]}
    cut = int(n * train_share)
    return Dataset(x_train=x[:cut], y_train=y[:cut], protected_train=p[:cut], x_valid=x[cut:],
                   y_valid=y[cut:], protected_valid=p[cut:], col=col)


def tree_step():
    from sklearn.tree import DecisionTreeClassifier
    ds = synthetic(N + N // 4, train_share=0.8)  # N training rows
    store = Store()
    store.dataset, store.bias_params, store.encoder = ds, BiasParams("p", 1, 0, 1, 0), None
    start = time.perf_counter()
    GetTreeSegmentLabelStep().execute(LOG, StandIn(store))
    ours = time.perf_counter() - start
    table = pd.DataFrame(ds.x_train, columns=ds.col["features_col"])
    start = time.perf_counter()
    for _ in range(F):
        DecisionTreeClassifier(max_depth=5, min_samples_split=1000).fit(table, ds.y_train)
    peer = time.perf_counter() - start
    print(f"GetTreeSegmentLabelStep, {len(ds.x_train)} rows, F={F} ({2 * F + 1} trees, "
          f"{len(store.segment_labels)} segments): {ours:.2f} s; {F} x "
          f"DecisionTreeClassifier(max_depth=5, min_samples_split=1000): {peer:.2f} s; "
          f"ratio {ours / peer:.2f} (goal < 1.0)")


LOOKUP = {float(v): (0.05 + 0.1 * v, 0.55 - 0.08 * v) for v in range(LEVELS)}


def reference(linked_train, linked_valid):
    n_train = len(linked_train)
    keys = np.arange(n_train + len(linked_valid))
    linked = np.concatenate([linked_train, linked_valid])
    out = np.empty(len(keys), int)
    for k in np.unique(keys):
        where = keys == k
        s0 = s1 = np.log(0.5)
        for u, n in Counter(linked[where]).items():
            s0 += np.log(LOOKUP[u][0]) * n
            s1 += np.log(LOOKUP[u][1]) * n
        out[where] = 0 if s0 >= s1 else 1
    return out


def inference(n):
    ds = synthetic(n, seed=12)
    store = Store()
    store.dataset, store.bias_params, store.encoder = ds, BiasParams("p", 1, 0, 1, 0), None
    start = time.perf_counter()
    ProtectedInferenceStep("race", "cat1", LOOKUP).execute(LOG, StandIn(store))
    return time.perf_counter() - start, ds


def inference_bench():
    seconds, _ = inference(N)
    _, small = inference(2_000)
    col = list(small.col["features_col"]).index("cat1")
    expected = reference(small.x_train[:, col], small.x_valid[:, col])
    got = np.concatenate([small.protected_train, small.protected_valid])
    same = bool((got == expected).all())
    print(f"ProtectedInferenceStep, no key column, {N} rows: {seconds:.3f} s (goal < 2 s); "
          f"identical to the numpy reference on 2,000 rows: {same}")


class Timed:
    """Adds up the time spent in scikit-learn's fit and predict (the random forests of the
    models, and the k-means clustering of the labelling)."""

    def __init__(self):
        self.seconds = 0.0
        from sklearn.cluster import KMeans
        from sklearn.ensemble import RandomForestClassifier
        self.patched = [(KMeans, "fit"), (RandomForestClassifier, "fit"),
                        (RandomForestClassifier, "predict")]

    def __enter__(self):
        self.saved = [getattr(cls, name) for cls, name in self.patched]
        for (cls, name), inner in zip(self.patched, self.saved):
            def timed(*args, _inner=inner, **kwargs):
                start = time.perf_counter()
                try:
                    return _inner(*args, **kwargs)
                finally:
                    self.seconds += time.perf_counter() - start
            setattr(cls, name, timed)
        return self

    def __exit__(self, *exc):
        for (cls, name), inner in zip(self.patched, self.saved):
            setattr(cls, name, inner)


def adult_runs():
    steps = kelo_core.pipelines.steps
    if not all(hasattr(steps, n) for n in ("ProfilerStep", "ProtectedStatsStep")):
        print("IdentifyBiasSources on Adult: skipped (issue-analysis steps not built)")
        return
    from kelo_core.db.events import Events, register_handler

    class Allowed:
        id = None
        run_validated = False
    register_handler(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE,
                     lambda project: setattr(project, "run_validated", True))
    frame = kelo_core.load_sample("adult")
    loader = kelo_core.dataset_loader_from_pandas(
        frame, "income", bias_params=BiasParams("sex", "Male", "Female", ">50K", "<=50K"),
        transforms=[kelo_core.EncodeLabels])
    for cls in (kelo_core.IdentifyBiasSources, kelo_core.IdentifyBiasSourcesAuto):
        project = Allowed()
        data = kelo_core.DataPipeline(loader, project=project, record_to_db=False)
        pipeline = cls(data, project=project, record_to_db=False)
        with Timed() as timer:
            start = time.perf_counter()
            pipeline.run()
            total = time.perf_counter() - start
        outside = total - timer.seconds
        print(f"{cls.__name__} on Adult ({len(data.store.dataset.x_train)} training rows, "
              f"{len(pipeline.store.segment_labels)} segments, state {pipeline.state.name}): "
              f"{total:.2f} s, of which {timer.seconds:.2f} s in scikit-learn's fit/predict; "
              f"outside: {100 * outside / total:.1f} % (goal < 20 %)")


if __name__ == "__main__":
    inference_bench()
    tree_step()
    adult_runs()
