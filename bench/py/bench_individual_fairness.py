"""individual_fairness on the Adult sample: kelo_core.metrics.individual_fairness against the
same computation done the way it was first built, with the neighbour search of scikit-learn
(standardised features, a ball tree, ten neighbours) on one core and the consistency in numpy.
Both must give the identical neighbours (ties included) and value; runs alternate and medians
are compared (goal: at most 0.3x the one-core search). Also printed: the share of rows whose
neighbours the package asked of the ball tree (rows with equally near neighbours).

The package compares all rows against all rows natively up to NATIVE_ROW_LIMIT rows (the work
grows with the square of the rows); a larger table is searched by scikit-learn's ball tree on
all of the package's threads."""
import os
import statistics
import time

import numpy as np
import pandas as pd
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from kelo_core import metrics as km

HERE = os.path.dirname(os.path.abspath(__file__))
ADULT = os.path.join(HERE, "..", "..", "kelo_core_data", "sample_data", "adult.csv")
RUNS = 3
NATIVE_ROW_LIMIT = 200_000  # kNativeRowLimit of src/kelo_core/metrics_neighbours.cpp


def adult():
    df = pd.read_csv(ADULT)
    pred = (df.pop("income") == ">50K").to_numpy(dtype=np.int64)
    for col in df.columns:
        if df[col].dtype == object:
            df[col] = df[col].astype("category").cat.codes
    return df, pred


def one_core(data, pred):
    scaled = StandardScaler().fit(data).transform(data)
    search = NearestNeighbors(n_neighbors=10, algorithm="ball_tree", n_jobs=1).fit(scaled)
    _, positions = search.kneighbors(scaled)
    near = pred[positions[:, :5]].mean(axis=1)
    return round(1 - np.abs(pred - near).mean(), 2), positions


def main():
    if not os.path.exists(ADULT):
        print("individual_fairness: Adult sample not found, skipped")
        return
    data, pred = adult()
    ours, peer = [], []
    for _ in range(RUNS):
        t = time.perf_counter()
        value = km.individual_fairness(data=data, pred=pred)["individual_fairness"]
        ours.append(time.perf_counter() - t)
        t = time.perf_counter()
        expected, positions = one_core(data, pred)
        peer.append(time.perf_counter() - t)
        assert value == expected, (value, expected)
    found, tree_rows = km._nearest_neighbours(data)
    assert np.array_equal(found, positions), "neighbours differ"
    t_ours, t_peer = statistics.median(ours), statistics.median(peer)
    print(f"individual_fairness on Adult ({len(pred):,} rows), value {value}, identical neighbours")
    print(f"  rows asked of the ball tree      : {len(tree_rows) / len(pred):7.2%}"
          f"   (native all-pairs search up to {NATIVE_ROW_LIMIT:,} rows)")
    print(f"  kelo_core                        : {t_ours:7.2f} s")
    print(f"  scikit-learn search on one core  : {t_peer:7.2f} s")
    print(f"  ratio kelo_core / one core       : {t_ours / t_peer:5.2f}x   (goal <= 0.3x)")


if __name__ == "__main__":
    main()
