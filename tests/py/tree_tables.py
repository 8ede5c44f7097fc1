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


def as_objects(frame, form):
    """The columns of `frame` (numbers) as object columns of the same values, in the named form.
    'astype': frame.astype(object) (Python ints and floats, NaN kept). 'joined': what a table
    joined from several sources holds: Python numbers and numpy scalars of several widths by
    turns (a float column's whole values as ints where it also holds fractions; int32 and
    float32 scalars only where they hold the value exactly), a missing value as None or NaN by
    turns."""
    if form == "astype":
        return frame.astype(object)
    out = {}
    for name, column in frame.items():
        values = column.to_numpy()
        if values.dtype.kind in "iu":
            small = np.abs(values) < 2**31
            out[name] = [np.int32(v) if i % 3 == 2 and small[i] else
                         np.int64(v) if i % 3 == 1 else int(v) for i, v in enumerate(values)]
            continue
        fractions = bool(np.any(values[~np.isnan(values)] % 1))
        cells, missing = [], 0
        for i, v in enumerate(values):
            if v != v:
                cells.append(None if missing % 2 == 0 else float("nan"))
                missing += 1
            elif i % 4 == 0 and fractions and v == int(v):
                cells.append(int(v))
            elif i % 4 == 1 and np.float32(v) == v:
                cells.append(np.float32(v))
            elif i % 4 == 2:
                cells.append(np.float64(v))
            else:
                cells.append(float(v))
        out[name] = cells
    return pd.DataFrame({name: pd.Series(cells, index=frame.index, dtype=object)
                         for name, cells in out.items()})[list(frame.columns)]
