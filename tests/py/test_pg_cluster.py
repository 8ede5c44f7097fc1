"""The throw-away PostgreSQL server of a test run ends with the run that started it, however the
run ends."""
import os
import signal
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.processes

HERE = os.path.dirname(os.path.abspath(__file__))

# A run that starts a server through the helper, reports its folder and waits to be ended.
RUN = ("import sys, pg_cluster; cluster = pg_cluster.PostgresCluster().start(); "
       "print(cluster.dir, flush=True); sys.stdin.read()")


def server_pid(folder):
    with open(os.path.join(folder, "data", "postmaster.pid")) as f:
        return int(f.readline())


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"  # a zombie has ended
    except FileNotFoundError:
        return False


def wait_until(condition, seconds=30.0):
    """Polls `condition` until it holds or `seconds` have passed; returns its last value."""
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.1)
    return condition()


@pytest.mark.parametrize("end", ["SIGKILL", "SIGTERM", "finishes"])
def test_server_stops_when_its_run_ends(end):
    run = subprocess.Popen([sys.executable, "-c", RUN], cwd=HERE, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
    try:
        folder = run.stdout.readline().strip()
        assert folder, "the run did not start its server"
        pid = server_pid(folder)
        assert alive(pid)
        if end == "finishes":
            run.stdin.close()
        else:
            run.send_signal(getattr(signal, end))
        run.wait(timeout=60)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    assert wait_until(lambda: not alive(pid) and not os.path.exists(folder))
