"""A whole data -> debias -> evaluation run: the system's time against scikit-learn's, and
recording on against recording off.

Data (--data): "synthetic", 200,000 training and 50,000 validation rows (--rows scales both),
or "adult", the bundled Adult sample (sex protected, the loader's default splits).
Synthetic data: 4 categorical features
of 3, 4, 6 and 8 levels, 12 continuous features, a two-valued protected attribute and a binary
label with a planted bias (in two levels of one categorical feature the unprivileged group
earns the positive outcome less often). The run is the main job's: a data pipeline with the
default random forest, a debias pipeline with tree-based identification and resampling repair,
and the evaluation pipeline; once with `record_to_db` on (recorded in a SQLite file of its
own) and once with it off, each in a process of its own.

Prints, per run: the time of each phase (identification, repair, refit, metrics, change
statistics, KPIs, recording, and the stored pipelines that the project's KPI update reads back),
the time inside scikit-learn's fit/predict and KMeans (the named peer) and the share of the
whole run spent outside it (goal: at most 15 % with recording on), the repaired rows per input
row and the peak memory; then the ratio recording on / recording off (goal: at most 1.10x).
With --repeat N the two modes run N times each, alternating, each run in a process of its own;
the ratio of the medians is the figure, the machine's load average is printed beside it.

The floor: after each recorded run the INSERT and UPDATE statements that wrote the pipeline
rows (each pickled pipeline is stored when the pipeline is created, and its row is updated
when its run finishes) are replayed by the plain sqlite3 driver into a fresh file with the
same table and page size, each statement in a connection and transaction of its own, as the
recording handlers commit them. That time is the least those rows cost on this machine
whatever the recording code does; (off + floor) / off is the best ratio it allows.
"""
import argparse
import atexit
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections import defaultdict

TRAIN, VALID = 200_000, 50_000
LEVELS = [3, 4, 6, 8]
CONTINUOUS = 12

# step class -> phase
PHASES = {
    "ResampleUnbiasedSegmentsStep": "repair",
    "FitRepairedModelStep": "refit",
    "CalculateRepairedMetricsStep": "metrics",
    "CalculateMetricsStep": "metrics",
    "CalculatePipelineChangeStatsStep": "change statistics",
    "DebiasPipelineKPIsStep": "KPIs",
    "DataPipelineKPIsStep": "KPIs",
}
ORDER = ["data pipeline", "identification", "repair", "refit", "metrics", "change statistics",
         "KPIs", "evaluation (identification again)", "recording",
         "stored pipelines read back (KPIs)"]
RATIO_GOAL = 1.10
OUTSIDE_GOAL = 15.0


def synthetic(rows, seed=7):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    frame = {}
    for i, levels in enumerate(LEVELS):
        frame["cat%d" % i] = rng.integers(0, levels, rows).astype(str)
    cont = rng.normal(size=(rows, CONTINUOUS))
    for j in range(CONTINUOUS):
        frame["num%d" % j] = cont[:, j]
    group = np.where(rng.random(rows) < 0.6, "A", "B")
    score = cont[:, :4] @ np.array([0.9, -0.6, 0.4, 0.3]) + (frame["cat0"] == "1") * 0.8
    planted = (group == "B") & np.isin(frame["cat3"], ["2", "5"])
    score = score - 1.5 * planted + rng.normal(scale=0.5, size=rows)
    frame["group"] = group
    frame["label"] = np.where(score > 0.3, "yes", "no")
    return pd.DataFrame(frame)


class Clock:
    """Adds up wall time per phase; nested timings of the same kind count once."""

    def __init__(self):
        self.seconds = defaultdict(float)
        self.depth = defaultdict(int)

    def wrap(self, owner, attr, phase):
        original = getattr(owner, attr)

        def timed(*args, **kwargs):
            self.depth[phase] += 1
            start = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                self.depth[phase] -= 1
                if self.depth[phase] == 0:
                    self.seconds[phase] += time.perf_counter() - start

        setattr(owner, attr, timed)


def adult_loader():
    from kelo_core import BiasParams, EncodeLabels, dataset_loader_from_pandas, load_sample

    frame = load_sample("adult")
    bias = BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    return dataset_loader_from_pandas(frame, "income", bias_params=bias,
                                      transforms=[EncodeLabels])


def synthetic_loader(rows):
    from kelo_core import BiasParams, EncodeLabels, dataset_loader_from_pandas

    train, valid = rows, int(VALID * rows / TRAIN)
    frame = synthetic(train + valid)
    bias = BiasParams("group", "A", "B", "yes", "no")
    return dataset_loader_from_pandas(
        frame, "label", bias_params=bias, transforms=[EncodeLabels],
        splits=[list(range(train)), list(range(train, train + valid)), []])


class PipelineWrites:
    """Keeps the statements that write pipeline rows, to replay them with the plain driver."""

    def __init__(self):
        self.statements = []
        self.database = None

    def listen(self):
        from sqlalchemy import event
        from sqlalchemy.engine import Engine

        event.listen(Engine, "before_cursor_execute", self.seen)

    def seen(self, conn, cursor, statement, parameters, context, executemany):
        head = statement.lstrip()[:30].upper()
        if not executemany and (head.startswith("INSERT INTO PIPELINE ")
                                or head.startswith("UPDATE PIPELINE ")):
            self.statements.append((statement, parameters))
            self.database = conn.engine.url.database

    def replay(self):
        import sqlite3

        with sqlite3.connect(self.database) as source:
            table = source.execute(
                "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'pipeline'"
            ).fetchone()[0]
            page_size = source.execute("PRAGMA page_size").fetchone()[0]
        path = os.path.join(tempfile.mkdtemp(prefix="kelo-floor-"), "floor.db")
        atexit.register(shutil.rmtree, os.path.dirname(path), ignore_errors=True)
        setup = sqlite3.connect(path)
        setup.execute("PRAGMA page_size = %d" % page_size)
        setup.execute(table)
        setup.commit()
        setup.close()
        began = time.perf_counter()
        for statement, parameters in self.statements:
            connection = sqlite3.connect(path)
            connection.execute(statement, parameters)
            connection.commit()
            connection.close()
        written = sum(len(v) for _, params in self.statements for v in params
                      if isinstance(v, (bytes, memoryview)))
        return {"seconds": time.perf_counter() - began, "statements": len(self.statements),
                "mb": written / 1e6, "page_size": page_size}


def one_run(data_kind, rows, record):
    home = tempfile.mkdtemp(prefix="kelo-bench-")
    atexit.register(shutil.rmtree, home, ignore_errors=True)  # the database: hundreds of MB
    os.environ["XDG_DATA_HOME"] = home
    import logging

    import sklearn.cluster
    import sklearn.ensemble

    import kelo_core
    from kelo_core import (DataPipeline, DebiasPipeline, EvaluateDebiasPipeline,
                           IdentifyBiasSourcesAuto, RepairResamplePipeline)
    from kelo_core.db.events import EVENT_HANDLERS
    from kelo_core.pipelines import steps

    logging.getLogger("kelo_core").setLevel(logging.ERROR)
    clock = Clock()
    writes = PipelineWrites()
    if record:
        writes.listen()
    for cls in (sklearn.ensemble.RandomForestClassifier, sklearn.cluster.KMeans):
        for attr in ("fit", "predict", "predict_proba", "fit_predict"):
            if hasattr(cls, attr):
                clock.wrap(cls, attr, "scikit-learn")
    for name, phase in PHASES.items():
        clock.wrap(getattr(steps, name), "execute", phase)
    for name in ("get_final_pipeline", "get_initial_pipeline"):
        clock.wrap(kelo_core.Project, name, "stored pipelines read back (KPIs)")
    for handlers in EVENT_HANDLERS.values():
        for i, handler in enumerate(handlers):
            holder = type("Holder", (), {"f": staticmethod(handler)})
            clock.wrap(holder, "f", "recording")
            handlers[i] = holder.f

    loader = adult_loader() if data_kind == "adult" else synthetic_loader(rows)
    start = time.perf_counter()
    data = DataPipeline(loader, record_to_db=record)
    began = time.perf_counter()
    data.run()
    clock.seconds["data pipeline"] += time.perf_counter() - began
    clock.wrap(IdentifyBiasSourcesAuto, "run", "identification")
    identify = IdentifyBiasSourcesAuto(pipeline=data, record_to_db=record)
    repair = RepairResamplePipeline(pipeline=data, record_to_db=record)
    debias = DebiasPipeline(data, identify_pipeline=identify, repair_pipeline=repair,
                            record_to_db=record)
    debias.run()
    identification = clock.seconds["identification"]  # the evaluation identifies again
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, record_to_db=record)
    began = time.perf_counter()
    evaluation.run()
    clock.seconds["evaluation (identification again)"] += time.perf_counter() - began
    clock.seconds["identification"] = identification
    total = time.perf_counter() - start
    states = [p.state.name for p in (data, identify, repair, debias, evaluation)]
    dataset = data.get_dataset()
    train, valid = len(dataset.x_train), len(dataset.x_valid)
    repaired = len(debias.get_repaired_dataset().x_train)
    floor = writes.replay() if record else None
    return {"floor": floor, "total": total, "seconds": dict(clock.seconds), "states": states,
            "repaired_per_row": repaired / train, "train": train, "valid": valid,
            "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0,
            "version": kelo_core.__version__}


def outside_seconds(result):
    return result["total"] - result["seconds"].get("scikit-learn", 0.0)


def outside_share(result):
    return 100.0 * outside_seconds(result) / result["total"]


def report(title, result):
    s = result["seconds"]
    print("%s: %d training + %d validation rows, states %s"
          % (title, result["train"], result["valid"], "/".join(result["states"])))
    for phase in ORDER:
        print("  %-36s %8.2f s" % (phase, s.get(phase, 0.0)))
    print("  %-36s %8.2f s" % ("whole run", result["total"]))
    print("  %-36s %8.2f s" % ("inside scikit-learn (peer)", s.get("scikit-learn", 0.0)))
    print("  %-36s %8.2f s = %.1f %% of the run" % ("outside scikit-learn", outside_seconds(result),
                                                   outside_share(result)))
    print("  %-36s %8.2f" % ("repaired rows per input row", result["repaired_per_row"]))
    print("  %-36s %8.0f MB" % ("peak memory", result["peak_mb"]))


def load():
    return "load average %.1f / %.1f / %.1f on %d cores" % (os.getloadavg() + (os.cpu_count(),))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", choices=["synthetic", "adult"], default="synthetic")
    parser.add_argument("--rows", type=int, default=TRAIN,
                        help="synthetic training rows (validation: 1/4)")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each mode")
    parser.add_argument("--one", choices=["on", "off"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(one_run(args.data, args.rows, args.one == "on")))
        return 0
    print("before: " + load())
    runs = {"off": [], "on": []}
    for _ in range(max(1, args.repeat)):
        for mode in ("off", "on"):
            done = subprocess.run([sys.executable, __file__, "--data", args.data,
                                   "--rows", str(args.rows), "--one", mode],
                                  check=True, capture_output=True, text=True)
            runs[mode].append(json.loads(done.stdout.strip().splitlines()[-1]))
    medians = {}
    for mode in ("off", "on"):
        ordered = sorted(runs[mode], key=lambda r: r["total"])
        median = ordered[(len(ordered) - 1) // 2]
        medians[mode] = statistics.median(r["total"] for r in ordered)
        report("record_to_db %s (the median of %d runs)" % (mode, len(ordered)), median)
        print("  whole runs: %s s" % ", ".join("%.2f" % r["total"] for r in runs[mode]))
    floors = [r["floor"] for r in runs["on"]]
    floor = statistics.median(f["seconds"] for f in floors)
    print("floor: the plain sqlite3 driver replaying the pipeline-row writes of a recorded run "
          "(%d statements, %.0f MB of pickled pipelines, page size %d): %.2f s (median of %s s)"
          % (floors[0]["statements"], floors[0]["mb"], floors[0]["page_size"], floor,
             ", ".join("%.2f" % f["seconds"] for f in floors)))
    print("  best ratio the recording code could reach here: (off + floor) / off = %.2fx"
          % ((medians["off"] + floor) / medians["off"]))
    ratio = medians["on"] / medians["off"]
    pairs = [on["total"] / off["total"] for off, on in zip(runs["off"], runs["on"])]
    outside = statistics.median(outside_share(r) for r in runs["on"])
    print("after: " + load())
    print("%s data: recording on / recording off: %.2fx of the medians (goal <= %.2fx: %s); "
          "per pair %s" % (args.data, ratio, RATIO_GOAL, "met" if ratio <= RATIO_GOAL else
                           "not met", ", ".join("%.2fx" % r for r in pairs)))
    print("%s data: outside scikit-learn with recording on: %.1f %% (goal <= %.0f %%: %s)"
          % (args.data, outside, OUTSIDE_GOAL, "met" if outside <= OUTSIDE_GOAL else "not met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
