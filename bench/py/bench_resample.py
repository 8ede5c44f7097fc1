"""Rebalancing one segment: kelo_core's resample_group against the same steps written with
numpy (four cell masks, their positions, Generator.choice per cell, row selection and
concatenation).

Tables of n rows by 20 float64 features (n = 1e5, 1e6, 1e7), integer labels and groups; cells
balanced (each about a quarter of the rows) or skewed (the unprivileged positives about 5 %);
ratios 1 and 0.5. Both versions must return identical arrays (checked once per case, outside
the timing). Prints rows per second of each and the ratio numpy / kelo_core (goal: at least
5x). `--sizes 100000,1000000` limits the sizes.
"""
import argparse
import os
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.environ.get("KELO_BUILD_DIR", os.path.join(ROOT, "build")))
sys.path.insert(0, os.path.join(ROOT, "tests", "py"))

from kelo_core.pipelines.steps import resample_group  # noqa: E402
from resample_reference import numpy_resample  # noqa: E402

D = 20
SEED = 4


def table(n, skewed):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n, D))
    p = (rng.random(n) < (0.75 if skewed else 0.5)).astype(np.int64)
    y = (rng.random(n) < np.where(p == 1, 0.5, 0.2 if skewed else 0.5)).astype(np.int64)
    return x, y, p


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="100000,1000000,10000000")
    sizes = [int(s) for s in parser.parse_args().sizes.split(",")]
    print(f"{'n':>10} {'cells':>8} {'ratio':>5} {'numpy rows/s':>14} {'kelo rows/s':>14} "
          f"{'ratio':>7}")
    for n in sizes:
        repeats = 3 if n <= 1_000_000 else 1
        for skewed in (False, True):
            x, y, p = table(n, skewed)
            for ratio in (1, 0.5):
                args = (x, y, p, 1, 0, 1, 0, ratio, SEED)
                mine, theirs = resample_group(*args), numpy_resample(*args)
                for a, b in zip(mine[:3] + mine[3], theirs[:3] + theirs[3]):
                    assert np.array_equal(a, b), "outputs differ"
                del mine, theirs
                t_np = best(lambda: numpy_resample(*args), repeats)
                t_kelo = best(lambda: resample_group(*args), repeats)
                print(f"{n:>10} {'skewed' if skewed else 'balanced':>8} {ratio:>5} "
                      f"{n / t_np:>14,.0f} {n / t_kelo:>14,.0f} {t_np / t_kelo:>6.1f}x",
                      flush=True)


if __name__ == "__main__":
    main()
