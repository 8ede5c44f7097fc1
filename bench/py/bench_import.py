"""Import time: `import kelo_core` in a fresh interpreter against importing its four main
dependencies (pandas, scikit-learn, xgboost and SQLAlchemy) themselves, in a fresh interpreter
too. Runs alternate between the two and the medians are compared (goal: at most 1.1x). Also
prints how many modules each import leaves loaded."""
import os
import statistics
import subprocess
import sys

RUNS = 9
PEER = "import pandas, sklearn, xgboost, sqlalchemy"
OURS = "import kelo_core"
PROBE = "import sys, time; t = time.perf_counter(); {stmt}; " \
        "print(time.perf_counter() - t, len(sys.modules))"


def once(stmt):
    out = subprocess.run([sys.executable, "-c", PROBE.format(stmt=stmt)], check=True,
                         capture_output=True, text=True, env=os.environ).stdout.split()
    return float(out[0]), int(out[1])


def main():
    once(OURS), once(PEER)  # warm the file cache
    ours, peer = [], []
    for _ in range(RUNS):
        ours.append(once(OURS))
        peer.append(once(PEER))
    t_ours = statistics.median(t for t, _ in ours)
    t_peer = statistics.median(t for t, _ in peer)
    print(f"import kelo_core                 : {t_ours * 1e3:8.1f} ms, {ours[0][1]} modules")
    print(f"import its four dependencies    : {t_peer * 1e3:8.1f} ms, {peer[0][1]} modules")
    print(f"ratio kelo_core / dependencies  : {t_ours / t_peer:5.2f}x   (goal <= 1.1x)")


if __name__ == "__main__":
    main()
