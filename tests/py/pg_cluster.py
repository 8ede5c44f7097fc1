"""A throw-away PostgreSQL server for one test run.

Its data and its Unix socket live in a fresh temporary directory, it listens on no TCP port,
and it is stopped and removed at the end of the run, however the run ends: by the run itself
when it finishes or is interrupted, and by a watcher process when the run is killed (the
watcher polls its parent, the process that started the server, and stops the server once that
parent is gone). PostgreSQL refuses to run as root, so under root the server runs as the
unprivileged user "nobody".
"""
import atexit
import itertools
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

PG_BIN = os.environ.get("KELO_PG_BIN", "/usr/lib/postgresql/15/bin")
SUPERUSER = "kelo"
WATCH_INTERVAL = 0.2  # seconds between two looks at the parent process


def stop_server(folder, as_user):
    """Stops the server whose data lies in `folder` (at once, without waiting for its clients)
    and removes the folder. Nothing here fails: a server that is not running is no error."""
    data = os.path.join(folder, "data")
    if os.path.exists(os.path.join(data, "postmaster.pid")):
        subprocess.run(as_user + [os.path.join(PG_BIN, "pg_ctl"), "-D", data, "-m", "immediate",
                                  "-w", "stop"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False,
                       env=_server_env())
    shutil.rmtree(folder, ignore_errors=True)


def watch(parent, folder, as_user):
    """The watcher's body: waits until the process `parent` is gone (this process is then
    handed to another parent), then stops the server and removes its folder."""
    while os.getppid() == parent:
        time.sleep(WATCH_INTERVAL)
    stop_server(folder, as_user)


def _server_env():
    """The server is no code of this package: it runs without the sanitizer runtimes that a
    checked test run preloads into every process it starts."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


class PostgresCluster:
    def __init__(self):
        self.dir = None
        self._watcher = None
        self._names = itertools.count(1)
        self._admin = None

    # ---- life cycle ----

    def start(self):
        for tool in ("initdb", "pg_ctl"):
            if not os.access(os.path.join(PG_BIN, tool), os.X_OK):
                raise RuntimeError(
                    f"PostgreSQL 15 is missing ({PG_BIN}/{tool}); run scripts/setup.sh")
        # Under /tmp: the server user must reach it, and a socket path has at most 107 bytes.
        self.dir = tempfile.mkdtemp(prefix="kelo-pg-",
                                    dir="/tmp" if os.path.isdir("/tmp") else None)
        self._as_user = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.dir, nobody.pw_uid, nobody.pw_gid)
            self._as_user = ["runuser", "-u", "nobody", "--"]
        atexit.register(self.stop)
        # Started before the server, so that no moment exists in which a killed run would leave
        # a server without a watcher; in a session of its own, so that the signal that ends
        # the run's process group does not end the watcher with it.
        self._watcher = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--watch", str(os.getpid()), self.dir,
             *self._as_user],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, env=_server_env())
        data = os.path.join(self.dir, "data")
        self._run("initdb", "-D", data, "-U", SUPERUSER, "--auth=trust", "--no-locale",
                  "-E", "UTF8", "--no-sync")
        options = (f"-k {self.dir} -c listen_addresses= -c fsync=off "
                   "-c synchronous_commit=off -c full_page_writes=off")
        self._run("pg_ctl", "-D", data, "-l", os.path.join(self.dir, "server.log"), "-w",
                  "-o", options, "start")
        return self

    def stop(self):
        if self.dir is None:
            return
        if self._admin is not None:
            self._admin.close()
            self._admin = None
        stop_server(self.dir, self._as_user)
        self.dir = None
        if self._watcher is not None:
            self._watcher.kill()
            self._watcher.wait()
            self._watcher = None

    def _run(self, tool, *args):
        result = subprocess.run(self._as_user + [os.path.join(PG_BIN, tool), *args],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=_server_env())
        if result.returncode != 0:
            log = os.path.join(self.dir, "server.log")
            tail = open(log).read()[-2000:] if os.path.exists(log) else ""
            raise RuntimeError(f"{tool} failed:\n{result.stdout}\n{tail}")

    # ---- databases ----

    def dsn(self, database):
        return f"postgresql+psycopg2://{SUPERUSER}@/{database}?host={self.dir}"

    def _admin_cursor(self):
        import psycopg2

        if self._admin is None:
            self._admin = psycopg2.connect(host=self.dir, user=SUPERUSER, dbname="postgres")
            self._admin.autocommit = True
        return self._admin.cursor()

    def create_database(self):
        """Creates an empty database and returns its name."""
        name = f"kelo_test_{os.getpid()}_{next(self._names)}"
        with self._admin_cursor() as cur:
            cur.execute(f"CREATE DATABASE {name} TEMPLATE template0 STRATEGY FILE_COPY")
        return name

    def drop_database(self, name):
        with self._admin_cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


if __name__ == "__main__" and sys.argv[1:2] == ["--watch"]:
    watch(int(sys.argv[2]), sys.argv[3], sys.argv[4:])
