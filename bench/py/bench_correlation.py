"""Correlation coefficients: kelo_core.utils.safecorrcoef against the same answer from numpy
(numpy.unique for the distinct-value tests, then numpy.corrcoef), and against numpy.corrcoef
alone, on the same pairs of columns, at the sizes the segmentation trees hand in (a feature restricted to a node's rows
against the target). It also prints how often safecorrcoef gives numpy's bits exactly on
random columns of 3 to 1,000 rows (goal: at least 99.9 %; numpy on the reference BLAS adds
its products in row order, as the package does)."""
import os
import timeit

import numpy as np
import pandas as pd

from kelo_core.utils import safecorrcoef

HERE = os.path.dirname(os.path.abspath(__file__))
ADULT = os.path.join(HERE, "..", "..", "kelo_core_data", "sample_data", "adult.csv")


def numpy_safecorrcoef(x, y):
    if len(np.unique(x)) < 2 or len(np.unique(y)) < 2:
        return 0.0
    c = np.corrcoef(x, y)[0, 1]
    return 0.0 if np.isnan(c) else c


def pairs_from_adult():
    if not os.path.exists(ADULT):
        return None
    df = pd.read_csv(ADULT)
    target = (df["income"] == ">50K").to_numpy(dtype=np.float64)
    features = [df[c].to_numpy(dtype=np.float64) for c in
                ("age", "fnlwgt", "education_num", "capital_gain", "capital_loss", "hr_per_week")]
    rng = np.random.default_rng(0)
    masks = [rng.random(len(df)) < share for share in (0.01, 0.1, 0.5, 1.0)]
    return [(f[m], target[m]) for f in features for m in masks]


def pairs_synthetic(n):
    rng = np.random.default_rng(n)
    x = rng.normal(size=n)
    return [(x, 0.3 * x + rng.normal(size=n)) for _ in range(5)]


def measure(name, pairs):
    for x, y in pairs:
        assert safecorrcoef(x, y) == numpy_safecorrcoef(x, y)
    number = max(1, 20000 // len(pairs) // max(1, len(pairs[0][0]) // 2000))
    ours = min(timeit.repeat(lambda: [safecorrcoef(x, y) for x, y in pairs], number=number,
                             repeat=5)) / number / len(pairs)
    peer = min(timeit.repeat(lambda: [numpy_safecorrcoef(x, y) for x, y in pairs],
                             number=number, repeat=5)) / number / len(pairs)
    bare = min(timeit.repeat(lambda: [np.corrcoef(x, y)[0, 1] for x, y in pairs],
                             number=number, repeat=5)) / number / len(pairs)
    print(f"{name:<30} safecorrcoef {ours * 1e6:9.2f} us | numpy unique+corrcoef "
          f"{peer * 1e6:9.2f} us, ratio {ours / peer:5.3f} | numpy.corrcoef alone "
          f"{bare * 1e6:9.2f} us, ratio {ours / bare:5.3f} (goal < 1)")


def agreement(count=3000):
    """Share of random pairs (plain, exactly linear, rounded) on which the bits agree."""
    rng = np.random.default_rng(2024)
    same = linear = linear_same = 0
    for i in range(count):
        n = int(rng.integers(3, 1001))
        x = rng.normal(size=n) * rng.choice([1e-3, 1.0, 1e3]) + rng.choice([0.0, 1e6])
        y = rng.normal(size=n) + rng.normal() * x
        if i % 3 == 1:
            y = rng.choice([-3.5, -1.0, 0.25, 2.0]) * x + rng.normal()
        elif i % 3 == 2:
            x = np.round(x * 3)
        equal = safecorrcoef(x, y) == numpy_safecorrcoef(x, y)
        same += equal
        if i % 3 == 1:
            linear += 1
            linear_same += equal
    print(f"agreement with numpy.corrcoef: {same} of {count} random pairs of 3-1,000 rows "
          f"({100.0 * same / count:.2f} %), exactly linear pairs {linear_same} of {linear}")


if __name__ == "__main__":
    with np.errstate(all="ignore"):
        agreement()
    adult = pairs_from_adult()
    if adult:
        measure("adult (node masks, 24 pairs)", adult)
    for n in (100, 10_000, 1_000_000):
        measure(f"synthetic n={n}", pairs_synthetic(n))
