"""Checks of the dashboard login's rows that need a process of their own (run by
db_processes.run with module="login_processes"): its secrets in database errors and SQL logs,
and logins of several threads and processes at once.

Each `check_*` function raises AssertionError on a failed check.
"""
import os
import threading

from db_processes import _in_forked_processes, _prepare_for_forking


def _dashboard():
    """A dashboard on 127.0.0.1 that accepts every token and every submission; its address."""
    import http.server
    import json

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            body = json.dumps({"uuid": "remote-database"}).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def refuse_writes(engine, table, key=None):
    """Makes every update of `table` fail (with `key`: of its row `key`) through a trigger;
    returns the statements that remove the trigger again."""
    import sqlalchemy as sa

    name = f"refuse_{table}"
    when = "" if key is None else f"WHEN (NEW.key = '{key}')"
    if engine.dialect.name == "sqlite":
        create = [f"CREATE TRIGGER {name} BEFORE INSERT ON {table} {when} "
                  f"BEGIN SELECT RAISE(ABORT, 'no writes here'); END",
                  f"CREATE TRIGGER {name}_update BEFORE UPDATE ON {table} {when} "
                  f"BEGIN SELECT RAISE(ABORT, 'no writes here'); END"]
        drop = [f"DROP TRIGGER {name}", f"DROP TRIGGER {name}_update"]
    else:
        create = [f"CREATE FUNCTION {name}() RETURNS trigger LANGUAGE plpgsql AS "
                  f"$$ BEGIN RAISE EXCEPTION 'no writes here'; END $$",
                  f"CREATE TRIGGER {name} BEFORE INSERT OR UPDATE ON {table} FOR EACH ROW "
                  f"{when} EXECUTE FUNCTION {name}()"]
        drop = [f"DROP TRIGGER {name} ON {table}", f"DROP FUNCTION {name}()"]
    with engine.begin() as conn:
        for sql in create:
            conn.execute(sa.text(sql))
    return drop


def check_login_secrets_stay_hidden(dsn):
    """With SQL logging on (at DEBUG, which adds the rows read to what INFO shows), neither the
    dashboard token nor a password in its address appears in any log record or in any error of
    a failed login: a write refused by the database, the package's own log of a run that
    failed so, and on PostgreSQL a lock time-out while another session holds the token's row.
    The errors still name the statement that failed, and other statements keep their
    parameters in errors and logs."""
    import logging
    import traceback
    import uuid

    import sqlalchemy as sa

    import kelo_core
    from kelo_core import kelo_login
    from kelo_core.db import models
    from kelo_core.pipeline import Pipeline, PipelineState, Step

    class Login(Step):
        def execute(self, log, pipeline):
            login()

    postgres = dsn.startswith("postgresql")
    models.set_dsn(dsn + ("&options=-c%20lock_timeout%3D300" if postgres else ""))
    engine = models.get_engine()
    lines = []

    class Keep(logging.Handler):
        def emit(self, record):
            lines.append(self.format(record))

    keep = Keep()
    keep.setFormatter(logging.Formatter("%(name)s %(message)s"))
    logging.getLogger().addHandler(keep)
    logging.getLogger("sqlalchemy.engine").setLevel(logging.DEBUG)
    port = _dashboard()
    secret = uuid.uuid4().hex  # in every password and token, and nowhere else
    logins = iter(range(1, 100))

    def login():
        n = next(logins)
        return kelo_login(f"http://ann:pw{secret}{n}@127.0.0.1:{port}/x", f"tok-{secret}{n}")

    def failed_login_text(expected, statement="INSERT INTO config "):
        try:
            login()
        except expected as error:
            text = "".join(traceback.format_exception(error))  # with its cause and context
            assert secret not in text, text
            assert f"[SQL: {statement}" in text and "hidden" in text, text
            return text
        raise AssertionError("the login should fail")

    assert login().connected
    with models.get_session() as session:  # the stored rows read back, at DEBUG logged
        assert session.get(models.Config, "dashboard.token").value == f"tok-{secret}1"
    project = kelo_core.Project("visible-name")

    for key in ("dashboard.server", "dashboard.token"):
        drop = refuse_writes(engine, "config", key)
        failed_login_text(sa.exc.StatementError)
        # a run whose step logs in: the package logs the failed step with its error
        run = Pipeline(name="login-run", steps=[Login()], project=project, record_to_db=False)
        run.run()
        assert run.state is PipelineState.FAILED
        with engine.begin() as conn:
            for sql in drop:
                conn.execute(sa.text(sql))

    if postgres:
        holder = sa.create_engine(dsn).connect()
        held = holder.begin()
        holder.execute(sa.text("SELECT key FROM config WHERE key = 'dashboard.token' FOR UPDATE"))
        # (the login's read of the row it replaces waits for the row's lock)
        text = failed_login_text(sa.exc.OperationalError, "SELECT config.key")
        assert "lock timeout" in text and "FOR UPDATE" in text, text
        held.rollback()
        holder.close()

    # Any other failed statement shows its parameters.
    drop = refuse_writes(engine, "project")
    try:
        kelo_core.Project("refused-name")
        raise AssertionError("the project should not be stored")
    except sa.exc.StatementError as error:
        assert "INSERT INTO project" in str(error) and "refused-name" in str(error), error

    log = "\n".join(lines)
    assert secret not in log
    assert "INSERT INTO config " in log and "'visible-name'" in log
    assert "SQL parameters hidden" in log and "login-run" in log


def error_texts(error):
    """Every text of `error` and of the errors it leads to (its `orig`, its cause and its
    context, in turn): message, repr, arguments, parameters, and psycopg2's message and
    diagnostics."""
    import traceback

    texts = ["".join(traceback.format_exception(error))]
    todo, seen = [error], set()
    while todo:
        at = todo.pop()
        if at is None or id(at) in seen:
            continue
        seen.add(id(at))
        texts += [str(at), repr(at), repr(at.args), repr(getattr(at, "params", None)),
                  repr(getattr(at, "detail", None)), str(getattr(at, "pgerror", None))]
        diag = getattr(at, "diag", None)
        if diag is not None:
            texts += [str(getattr(diag, name)) for name in dir(diag) if not name.startswith("_")]
        todo += [at.__cause__, at.__context__, getattr(at, "orig", None)]
    return texts


def check_refused_login_row_hides_its_value(dsn, refusal, refused_keys, earlier_login,
                                            password_size, token_size, shown):
    """PostgreSQL refuses the login rows `refused_keys` and its message shows the refused row:
    with `refusal` "check", a CHECK constraint on the config table refuses it at its statement
    ("Failing row contains (...)", each value cut at 64 bytes); with "deferred", a constraint
    trigger deferred to the commit raises with the whole row in its text form. The error of the
    login keeps its type, its driver's error and code, and shows the row masked (`shown`), but
    no 20 characters in a row of the token or the address's password anywhere. With
    `earlier_login` a login without the refusal comes first, so that the rows are updated
    rather than added, and the process holds another login than the one refused."""
    import secrets

    import psycopg2.errors
    import sqlalchemy as sa

    import kelo_core  # noqa: F401
    from kelo_core import kelo_login
    from kelo_core.db import models

    models.set_dsn(dsn)
    models.get_session()  # migrated
    engine = models.get_engine()
    port = _dashboard()

    def filled(start, size):
        return (start + secrets.token_hex(size))[:size]

    password = filled("pw", password_size)
    # tokens that their JSON texts store escaped, from their first characters on
    tokens = {n: filled(f'tok-\u00e9"{n}', token_size) for n in (1, 2)}

    def login(n):
        return kelo_login(f"http://ann:{password}@127.0.0.1:{port}/x", tokens[n])

    if earlier_login:
        assert login(1).connected
    keys = ", ".join(f"'{key}'" for key in refused_keys)
    refusals = {
        "check": ([f"ALTER TABLE config ADD CONSTRAINT short_login CHECK "
                   f"(key NOT IN ({keys}) OR length(value::text) < 8) NOT VALID"],
                  sa.exc.IntegrityError, psycopg2.errors.CheckViolation, "23514",
                  "Failing row contains ", "short_login"),
        "deferred": (["CREATE FUNCTION refuse_login() RETURNS trigger LANGUAGE plpgsql AS "
                      "$$ BEGIN RAISE EXCEPTION 'refused at commit: %', NEW; END $$",
                      f"CREATE CONSTRAINT TRIGGER late_login AFTER INSERT OR UPDATE ON config "
                      f"DEFERRABLE INITIALLY DEFERRED FOR EACH ROW WHEN (NEW.key IN ({keys})) "
                      f"EXECUTE FUNCTION refuse_login()"],
                     sa.exc.InternalError, psycopg2.errors.RaiseException, "P0001",
                     "refused at commit: ", "refused at commit"),
    }
    statements, error_class, driver_class, code, opening, named = refusals[refusal]
    with engine.begin() as conn:
        for sql in statements:
            conn.execute(sa.text(sql))
    try:
        login(2)
        raise AssertionError("the login should fail")
    except error_class as error:
        assert isinstance(error.orig, driver_class), repr(error.orig)
        assert error.orig.pgcode == code and error.orig.__traceback__ is not None
        assert error.__cause__ is error.orig, repr(error.__cause__)
        assert opening + shown in str(error), str(error)
        assert named in str(error.orig)
        leaks = secret_leaks(error, [password, *tokens.values()])
        assert not leaks, leaks


def secret_leaks(error, hidden):
    """The texts of `error` (error_texts) that show 20 characters in a row of one of the
    secrets `hidden`: as it is or as a JSON text holds it, either of them also quoted as a
    literal (quotes and backslashes doubled)."""
    import json

    pieces = set()
    for secret in hidden:
        for form in (secret, json.dumps(secret)[1:-1]):
            for text in (form, form.replace("\\", "\\\\").replace("'", "''")):
                pieces.update(text[at:at + 20] for at in range(len(text) - 19))
    return [text for text in error_texts(error) if any(p in text for p in pieces)]


def check_login_row_shown_by_a_trigger_hides_its_secrets(dsn, when, key, shows, user, password,
                                                         token, stored_by_another, shown):
    """A trigger on the login row `key` raises with `shows` (an expression of the row NEW or
    OLD) in its message: at the statement (`when` "statement") or deferred to the commit
    ("commit"). The login's parts are `user`, `password` and `token`, in which each "{r}"
    stands for 24 random hexadecimal digits. With `stored_by_another` another connection stored
    a login first, straight into the table, which this process never held: the row replaced
    (OLD) shows it. The login fails with the trigger's error, which shows `shown`, the value
    masked, but no 20 characters in a row of any secret, the replaced login's as well."""
    import json
    import re
    import secrets

    import psycopg2.errors
    import sqlalchemy as sa

    from kelo_core import kelo_login, saas
    from kelo_core.db import models

    models.set_dsn(dsn)
    models.get_session()  # migrated
    engine = models.get_engine()
    port = _dashboard()

    def filled(template):
        return re.sub(r"\{r\}", lambda _: secrets.token_hex(12), template)

    password, token = filled(password), filled(token)
    hidden = [password, token]
    if stored_by_another:
        old_password, old_token = filled("old-{r}{r}"), filled("old-tok-{r}{r}")
        hidden += [old_password, old_token]
        other = sa.create_engine(dsn)
        with other.begin() as conn:
            conn.execute(sa.text("INSERT INTO config (key, value) "
                                 "VALUES (:key, CAST(:value AS json))"),
                         [{"key": "dashboard.server",
                           "value": json.dumps(f"http://ann:{old_password}@127.0.0.1:{port}")},
                          {"key": "dashboard.token", "value": json.dumps(old_token)}])
        other.dispose()
    assert getattr(saas, "__current_config") == {"server": None, "token": None}

    events = "UPDATE" if "OLD" in shows else "INSERT OR UPDATE"
    trigger = {"statement": f"CREATE TRIGGER shown_login BEFORE {events} ON config ",
               "commit": f"CREATE CONSTRAINT TRIGGER shown_login AFTER {events} ON config "
                         f"DEFERRABLE INITIALLY DEFERRED "}[when]
    with engine.begin() as conn:
        conn.execute(sa.text("CREATE FUNCTION show_login() RETURNS trigger LANGUAGE plpgsql AS "
                             f"$$ BEGIN RAISE EXCEPTION 'refused: %', {shows}; END $$"))
        conn.execute(sa.text(f"{trigger} FOR EACH ROW WHEN (NEW.key = '{key}') "
                             f"EXECUTE FUNCTION show_login()"))
    try:
        kelo_login(f"http://{user}:{password}@127.0.0.1:{port}", token)
        raise AssertionError("the login should fail")
    except sa.exc.InternalError as error:
        assert isinstance(error.orig, psycopg2.errors.RaiseException), repr(error.orig)
        assert "refused: " in str(error) and shown in str(error), str(error)
        leaks = secret_leaks(error, hidden)
        assert not leaks, leaks


# ---- logins of several threads and processes at once ------------------------------------

def _stored_pair(engine):
    """The stored address and token, read in one statement (None for a missing row)."""
    import json

    import sqlalchemy as sa

    with engine.connect() as conn:
        rows = dict(conn.execute(sa.text(
            "SELECT key, CAST(value AS TEXT) FROM config "
            "WHERE key IN ('dashboard.server', 'dashboard.token')")).all())
    return tuple(json.loads(rows[key]) if rows.get(key) is not None else None
                 for key in ("dashboard.server", "dashboard.token"))


def _one_login(pair, owners):
    """Whether (server, token) is one login: logged out, or a token made for that address
    (`owners` maps each address to the start of its tokens)."""
    server, token = pair
    if server is None:
        return token is None
    return server in owners and isinstance(token, str) and token.startswith(owners[server])


OTHER_LOGIN = """
import sys
from kelo_core import kelo_login
from kelo_core.db import models
models.set_dsn(sys.argv[1])
models.get_session()
print("ready", flush=True)
for line in sys.stdin:
    server, token = line.split()
    print(kelo_login(server, token).connected, flush=True)
"""


class _OtherProcess:
    """A process, ready on the same database, that logs in when told to."""

    def __init__(self, dsn):
        import subprocess
        import sys

        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path[:2]))
        self.process = subprocess.Popen([sys.executable, "-c", OTHER_LOGIN, dsn], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        assert self.process.stdout.readline() == "ready\n"

    def log_in(self, server, token, patience):
        """Tells it to log in; returns whether it was done within `patience` seconds."""
        import select

        self.process.stdin.write(f"{server} {token}\n")
        self.process.stdin.flush()
        return bool(select.select([self.process.stdout], [], [], patience)[0])

    def outcome(self):
        """What its last login returned, once it is done."""
        return self.process.stdout.readline().strip()

    def close(self):
        self.process.stdin.close()
        self.process.wait(60)


def check_a_login_between_two_statements_never_mixes(dsn):
    """Another process's login runs at the worst moment of this process's login, logout and
    first look at the login: once the first of its statements that write the login rows has
    run, before the second (the reads of the rows being replaced do not count). Where this process holds a lock the other login waits for it, and this one goes
    on after a while. Every pair stored, and the pair the first look takes, belongs to one
    login."""
    import sqlalchemy as sa

    from kelo_core import kelo_login, kelo_logout, saas
    from kelo_core.db import models

    models.set_dsn(dsn)
    models.get_session()  # migrated
    engine = models.get_engine()
    a, b = (f"http://127.0.0.1:{_dashboard()}" for _ in range(2))
    owners = {a: "a-", b: "b-"}
    patience = 0.5 * float(os.environ.get("KELO_TEST_TIMEOUT_FACTOR", "1"))
    armed, seen = [], []

    def before_statement(conn, cursor, statement, parameters, context, executemany):
        writes = not statement.lstrip().upper().startswith("SELECT")
        if armed and writes and "dashboard." in repr(parameters):
            seen.append(statement)
            if len(seen) == 2:
                other.log_in(*armed.pop(), patience)

    def first_look():
        getattr(saas, "__current_config").update(server=None, token=None)
        return saas.get_server_config()

    cases = [  # (name, done before, the other login, done while it runs)
        ("login again to the stored address", lambda: kelo_login(a, "a-1"), (b, "b-1"),
         lambda: kelo_login(a, "a-2")),
        ("logout while logged out", kelo_logout, (b, "b-2"), kelo_logout),
        ("first look", lambda: kelo_login(a, "a-3"), (b, "b-3"), first_look),
    ]
    other = _OtherProcess(dsn)
    sa.event.listen(engine, "before_cursor_execute", before_statement)
    failures = []
    for name, before, login, during in cases:
        before()
        seen.clear()
        armed.append(login)
        result = during()
        if armed:  # no second statement: the other login comes after
            other.log_in(*armed.pop(), patience)
        outcome = other.outcome()
        stored = _stored_pair(engine)
        if not _one_login(stored, owners):
            failures.append(f"{name}: stored {stored}")
        if isinstance(result, tuple) and not _one_login(result, owners):
            failures.append(f"{name}: took {result}")
        if outcome != "True":
            failures.append(f"{name}: the other login gave {outcome!r}")
    sa.event.remove(engine, "before_cursor_execute", before_statement)
    other.close()
    assert not failures, failures


def check_logins_of_many_processes_never_mix(dsn, seconds):
    """For `seconds`, three processes log in to two dashboards at random (now and then logging
    out), one samples the stored pair in one statement and one starts new processes that each
    take their first look at the login. Every login and logout succeeds, and every pair sampled
    or taken belongs to one login."""
    import json
    import random
    import time

    import sqlalchemy as sa

    _prepare_for_forking()
    from kelo_core import kelo_login, kelo_logout, saas
    from kelo_core.db import models

    a, b = (f"http://127.0.0.1:{_dashboard()}" for _ in range(2))
    owners = {a: "a-", b: "b-"}
    # The database is made before the others start, by a process of its own (this one makes
    # no engine: the children make theirs).
    texts, statuses = _in_forked_processes(
        1, lambda _: [models.set_dsn(dsn), models.get_session(), kelo_logout()] and [])
    assert not texts and not any(statuses), (texts, statuses)
    deadline = time.monotonic() + seconds

    def logging_in(index):
        models.set_dsn(dsn)
        draw = random.Random(os.getpid())
        refused, n = [], 0
        while time.monotonic() < deadline:
            n += 1
            if draw.random() < 0.1:
                kelo_logout()
                continue
            server = draw.choice([a, b])
            result = kelo_login(server, f"{owners[server]}{index}-{n}")
            if not result.connected:
                refused.append(result.message)
        return refused

    def sampling():
        engine = sa.create_engine(dsn)
        mixed, samples = [], 0
        while time.monotonic() < deadline:
            pair = _stored_pair(engine)
            samples += 1
            if not _one_login(pair, owners):
                mixed.append(f"stored {pair}")
        return mixed + ([] if samples > 20 else [f"only {samples} samples"])

    def first_look(_):
        models.set_dsn(dsn)
        return [json.dumps(saas.get_server_config())]

    def first_looks():
        mixed, looks = [], 0
        while time.monotonic() < deadline:
            # in a new process each (this one makes no engine)
            texts, statuses = _in_forked_processes(1, first_look)
            if any(statuses) or len(texts) != 1:
                return mixed + [f"a first look failed: {texts}"]
            looks += 1
            pair = tuple(json.loads(texts[0]))
            if not _one_login(pair, owners):
                mixed.append(f"took {pair}")
        return mixed + ([] if looks >= 2 else [f"only {looks} first looks"])

    def work(index):
        return logging_in(index) if index < 3 else sampling() if index == 3 else first_looks()

    texts, statuses = _in_forked_processes(5, work)
    assert not texts and not any(statuses), (statuses, texts[:10])
