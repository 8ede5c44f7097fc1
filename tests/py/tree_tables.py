"""Tables for checking the trees on every numeric dtype (the issue trees and the exploratory
tree read them alike)."""
import numpy as np
import pandas as pd


def numeric_table(dtype, n=300, seed=12):
    """A table of one numeric dtype whose values make numpy's arithmetic in that dtype matter.
    'a': floats one step apart (a cut rounded to the dtype lands on the next one). 'b': two
    clusters of spread-out values, 140 rows low and 160 high, split apart only by the root's
    quantile at 7/15 (the low cluster's top is a single row), whose b - a is rounded in a
    float dtype (a tiny negative value and 1.0) and wraps around in a narrow integer one
    (values a range apart). 'e': missing values in a float dtype."""
    rng = np.random.default_rng(seed)
    p = rng.integers(0, 2, n)
    high = rng.permutation(np.arange(n) >= 140)
    if np.dtype(dtype).kind == "f":
        eps = np.finfo(dtype).eps
        a = 1 + rng.integers(0, n, n) * eps
        b = np.where(high, 1 + rng.integers(0, round(1 / eps), n) * eps,
                     -rng.uniform(0.1, 1, n))
        b[np.flatnonzero(high)[0]] = 1.0
        b[np.flatnonzero(~high)[0]] = -eps / 8
        e = rng.normal(size=n) + p
        e[rng.choice(n, 2, replace=False)] = np.nan
    else:
        info = np.iinfo(dtype)
        lo, hi = max(int(info.min), -2**53), min(int(info.max), 2**53)
        width = (hi - lo) // 8
        a = rng.integers(0, 6, n)
        b = np.where(high, hi - rng.integers(0, width, n), lo + rng.integers(0, width, n))
        b[np.flatnonzero(~high)[0]] = lo + 2 * width
        e = rng.integers(0, 8, n) + p
    x = pd.DataFrame({"p": p, "a": a, "b": b, "c": rng.integers(0, 3, n), "e": e}).astype(dtype)
    chance = 0.2 + 0.4 * p * high + 0.3 * (a > np.median(a))
    return x, pd.Series((rng.random(n) < chance).astype(int))
