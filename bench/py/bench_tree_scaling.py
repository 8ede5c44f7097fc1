"""Segmentation trees: memory at 1,000,000 rows, growth on one thread as the table grows, and
what more threads do to a small tree.

- Extra peak memory: each issue tree (skew; proxy and correlation over all columns) grown on a
  fresh 1,000,000-row table in a process of its own; the peak resident size above the size
  before growth, against the table's own size (goal: at most 1.5x the input).
- Scaling on one thread (KELO_NUM_THREADS=1): the all-column proxy and correlation trees at
  three sizes, the slope of log(time) against log(rows), against the slope of
  DecisionTreeClassifier's fit on the same tables (goal: no steeper than the peer's). Each
  size runs in a process of its own that first grows (or fits) once on a small table, so
  neither side pays its first-call costs (modules loaded on first use, the tree's worker
  set-up) inside the timing, and keeps the best of three runs: the slope measures growth
  with the rows, not fixed costs or a busy machine. The sizes start where the upper nodes
  try all their cut values (see SCALING_SIZES).
- Threads: each tree at 10,000 rows on the default thread count against one thread, runs
  alternating (each setting first in every other round), ratio of the medians (goal: at most
  1.0x).
- Threads at 1,000,000 rows: each tree on 1, 2 and 8 threads (KELO_NUM_THREADS), on a table
  of 10 columns (6 continuous, 3 categorical, the protected column) and on the full table of
  19; 2 threads against 1 also at 10,000 rows of 10 columns. One process per table grows
  every (tree, threads) setting in turn on a fresh copy of the table (so each growth sorts the
  columns, as a user's first tree on a table does), the order rotating from round to round,
  over THREAD_ROUNDS rounds (more on the small table), after growing each once on a small
  table; the median of each setting is kept, so a busy spell on a shared machine falls on all
  settings alike. Goals: 2 threads / 1 thread at most 0.8x at 1,000,000 rows x 10 columns, at
  most 1.0x at 10,000 rows and with 19 columns. `bench_tree_scaling.py threads` prints this
  part alone; KELO_BENCH_ROUNDS sets the rounds. The machine's load average is printed before
  and after.
The tables and tree settings are those of bench_trees.py."""
import json
import math
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_trees import builders, make_table, peak_rss_above_start  # noqa: E402

TREES = {"skew": lambda b: b[0](), "proxy, all columns": lambda b: b[1](None),
         "correlation, all columns": lambda b: b[2](None)}
# A node of fewer than 100,000 rows tries fewer cut values than the 99 a larger one tries, so
# on smaller tables the upper nodes are cheaper per row and the slope would partly measure the
# trees' shape; from 150,000 rows the root and its children try all 99, and 1,350,000 rows
# reaches the size the memory goal is set at.
SCALING_SIZES = (150_000, 450_000, 1_350_000)
TIMED_RUNS = 3
WARM_UP_ROWS = 5_000
THREAD_ROUNDS = int(os.environ.get("KELO_BENCH_ROUNDS", "5"))
THREAD_COUNTS = (1, 2, 8)
# (rows, continuous, categorical, goal of 2 threads / 1 thread, thread counts)
THREAD_TABLES = ((1_000_000, 6, 3, 0.8, THREAD_COUNTS), (1_000_000, 12, 6, 1.0, THREAD_COUNTS),
                 (10_000, 6, 3, 1.0, (1, 2)), (10_000, 12, 6, 1.0, (1, 2)))


def child(args, threads=None):
    env = dict(os.environ)
    if threads:
        env["KELO_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), *args], env=env,
                         check=True, capture_output=True, text=True).stdout
    return float(out.split()[-1])


def grow_once(kind, n, what):
    """In a child process: the tree's extra peak memory ratio, or its growth time."""
    x, y = make_table(int(n))
    if kind == "peer":
        from sklearn.tree import DecisionTreeClassifier

        def run(x, y):
            DecisionTreeClassifier(max_depth=5, min_samples_split=1000, random_state=0).fit(x, y)
    else:
        import kelo_core.decisiontree as dt
        grow = TREES[kind]

        def run(x, y):
            grow(builders(dt, x, y))
    if what == "memory":
        print(peak_rss_above_start(lambda: run(x, y)) / x.memory_usage().sum())
        return
    run(*make_table(WARM_UP_ROWS, seed=3))
    best = math.inf
    for _ in range(TIMED_RUNS):
        # a fresh copy each run: the trees keep the sorted rows per table
        fresh = x.copy()
        t = time.perf_counter()
        run(fresh, y)
        best = min(best, time.perf_counter() - t)
    print(best)


def slope(sizes, times):
    lx = [math.log(s) for s in sizes]
    ly = [math.log(t) for t in times]
    mx, my = statistics.fmean(lx), statistics.fmean(ly)
    return sum((a - mx) * (b - my) for a, b in zip(lx, ly)) / sum((a - mx) ** 2 for a in lx)


def threads_ratio(kind, rounds=15):
    import kelo_core.decisiontree as dt
    x, y = make_table(10_000)
    many, one = [], []
    for i in range(rounds):
        # each setting runs first in every other round, so neither gains from going second
        order = ((many, None), (one, 1)) if i % 2 == 0 else ((one, 1), (many, None))
        for bucket, threads in order:
            # the thread count is read when a tree starts its workers
            if threads:
                os.environ["KELO_NUM_THREADS"] = str(threads)
            else:
                os.environ.pop("KELO_NUM_THREADS", None)
            t = time.perf_counter()
            TREES[kind](builders(dt, x, y))
            bucket.append(time.perf_counter() - t)
    os.environ.pop("KELO_NUM_THREADS", None)
    return statistics.median(many) / statistics.median(one)


def thread_times(n, continuous, categorical, counts):
    """In a child process: the median growth time of each (tree, threads) setting, as JSON."""
    import kelo_core.decisiontree as dt
    n, continuous, categorical = int(n), int(continuous), int(categorical)
    counts = [int(t) for t in counts.split(",")]
    x, y = make_table(n, continuous=continuous, categorical=categorical)
    small = make_table(WARM_UP_ROWS, seed=3, continuous=continuous, categorical=categorical)
    settings = [(kind, t) for kind in TREES for t in counts]
    times = {setting: [] for setting in settings}

    def grow(kind, t, table):
        os.environ["KELO_NUM_THREADS"] = str(t)  # read when a tree starts
        TREES[kind](builders(dt, *table))

    for kind, t in settings:
        grow(kind, t, small)
    rounds = THREAD_ROUNDS * max(1, 100_000 // n)  # small tables: more rounds, as quick
    for r in range(rounds):
        shift = r % len(settings)
        for kind, t in settings[shift:] + settings[:shift]:
            fresh = x.copy()  # its columns are not sorted yet
            start = time.perf_counter()
            grow(kind, t, (fresh, y))
            times[(kind, t)].append(time.perf_counter() - start)
    print(json.dumps([[kind, t, statistics.median(ts)] for (kind, t), ts in times.items()]))


def load():
    return ", ".join(f"{v:.1f}" for v in os.getloadavg())


def print_thread_scaling():
    print(f"threads, {THREAD_ROUNDS} rounds of every setting (load average {load()}; "
          f"{os.cpu_count()} hardware threads)")
    for n, continuous, categorical, goal, counts in THREAD_TABLES:
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "thread-times", str(n),
                              str(continuous), str(categorical), ",".join(map(str, counts))],
                             check=True, capture_output=True, text=True).stdout
        med = {(kind, t): v for kind, t, v in json.loads(out.splitlines()[-1])}
        print(f"  {n:,} rows x {continuous + categorical + 1} columns "
              f"(goal: 2 threads / 1 thread <= {goal:.1f}x)")
        for kind in TREES:
            base = med[(kind, 1)]
            cells = [f"1 thread {base:7.3f} s"]
            for t in counts[1:]:
                cells.append(f"{t} threads {med[(kind, t)]:7.3f} s ({med[(kind, t)] / base:4.2f}x)")
            ratio = med[(kind, 2)] / base
            verdict = "met" if ratio <= goal else "NOT met"
            print(f"    {kind:26s} {', '.join(cells)}: goal {verdict}")
    print(f"  load average after: {load()}")


def main():
    print("extra peak memory at 1,000,000 rows (goal <= 1.5x the input)")
    for kind in TREES:
        print(f"  {kind:28s} {child([kind, '1000000', 'memory']):5.2f}x the input")
    print(f"growth on one thread at {', '.join(f'{n:,}' for n in SCALING_SIZES)} rows "
          "(log-log slope; goal: no steeper than the peer)")
    peer = [child(["peer", str(n), "time"]) for n in SCALING_SIZES]
    peer_slope = slope(SCALING_SIZES, peer)

    def seconds(times):
        return ", ".join(f"{t:.3f}" for t in times)

    print(f"  {'DecisionTreeClassifier fit':28s} slope {peer_slope:5.2f}   ({seconds(peer)} s)")
    for kind in ("proxy, all columns", "correlation, all columns"):
        times = [child([kind, str(n), "time"], threads=1) for n in SCALING_SIZES]
        s = slope(SCALING_SIZES, times)
        print(f"  {kind:28s} slope {s:5.2f}   ({seconds(times)} s; peer {peer_slope:.2f})")
    print(f"10,000 rows, {os.cpu_count()} threads against one (goal <= 1.0x)")
    for kind in TREES:
        print(f"  {kind:28s} {threads_ratio(kind):5.2f}x")
    print_thread_scaling()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "threads":
        print_thread_scaling()
    elif len(sys.argv) > 1 and sys.argv[1] == "thread-times":
        thread_times(*sys.argv[2:])
    elif len(sys.argv) > 1:
        grow_once(*sys.argv[1:])
    else:
        main()
