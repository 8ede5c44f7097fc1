"""The dashboard client against real HTTP servers started on 127.0.0.1 by the test: login,
logout, the stored configuration and the submission of every recorded write, on the test
session's database (and, for a login that outlives its process, from a second process)."""
import base64
import contextlib
import gzip
import http.server
import json
import logging
import os
import re
import socket
import ssl
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest
import requests
import sqlalchemy

from kelo_core import Project, kelo_login, kelo_logout, saas
from kelo_core.db import models
from kelo_core.db.models import Config, ProjectRecord
from kelo_core.pipeline import Pipeline, Step

import db_processes
import login_processes
from conftest import BUILD_DIR

TOKEN = "tok-3f9c1e"
CONNECTED = ("Connection successful. Projects and pipelines will be displayed in the "
             "dashboard. \U0001F600")


def unique(prefix):
    return "%s-%s" % (prefix, uuid.uuid4().hex[:8])


def closed_port():
    """A loopback port on which nothing listens: connecting to it is refused at once."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class IPv6Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6


class Dashboard:
    """A dashboard server on 127.0.0.1 (or `host`) that keeps every request (path, headers, raw
    body) and answers each path from `replies`: (status, body, headers); a body that is not
    bytes is sent as JSON."""

    def __init__(self, tls_context=None, host="127.0.0.1"):
        self.requests = []
        self.replies = {"/api/test-token": (200, {"uuid": "remote-database"}, {}),
                        "/api/submit": (200, {}, {})}
        dashboard = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                dashboard.requests.append((self.path, dict(self.headers), raw))
                status, body, headers = dashboard.replies.get(self.path, (404, b"", {}))
                if not isinstance(body, bytes):
                    body = json.dumps(body).encode()
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server_class = IPv6Server if ":" in host else http.server.ThreadingHTTPServer
        self.server = server_class((host, 0), Handler)
        self.server.daemon_threads = True
        if tls_context is not None:
            self.server.socket = tls_context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.url = "%s://%s:%d" % ("https" if tls_context else "http",
                                   "[%s]" % host if ":" in host else host, self.port)
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.02,),
                                       daemon=True)
        self.thread.start()
        self.open = True

    def close(self):
        if self.open:
            self.server.shutdown()
            self.server.server_close()
            self.open = False

    def bodies(self, path="/api/submit"):
        return [json.loads(raw) for p, _, raw in self.requests if p == path]


@pytest.fixture(autouse=True)
def loopback_only(monkeypatch):
    """Requests reach this machine's loopback addresses directly; any other address would go
    to a proxy address on which nothing listens, so no test sends anything off the machine."""
    for name in ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
                 "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)
    dead_proxy = "http://127.0.0.1:%d" % closed_port()
    monkeypatch.setenv("http_proxy", dead_proxy)
    monkeypatch.setenv("https_proxy", dead_proxy)
    monkeypatch.setenv("no_proxy", "127.0.0.0/8,localhost,::1")


@pytest.fixture
def dashboard():
    """A dashboard that accepts the token; the test ends logged out."""
    server = Dashboard()
    yield server
    kelo_logout()
    server.close()


@pytest.fixture
def other():
    server = Dashboard()
    yield server
    server.close()


def stored():
    with models.get_session() as session:
        return (Config.get(session, saas.SERVER_URL), Config.get(session, saas.SERVER_TOKEN))


def local_uuid():
    with models.get_session() as session:
        return Config.get(session, Config.UUID)


class Noop(Step):
    def execute(self, log, pipeline):
        pass


class RecordedPipeline(Pipeline):
    TYPE = "data"


# ---- login -------------------------------------------------------------------------------

@pytest.mark.parametrize("address, expected", [
    ("{url}/dash/login?next=/x#top", "{url}"),
    ("HTTP://127.0.0.1:{port}", "http://127.0.0.1:{port}"),
    ("http://localhost:{port}/", "http://localhost:{port}"),
    ("http://ann:pw@127.0.0.1:{port}/x", "http://ann:pw@127.0.0.1:{port}"),
])
def test_login_checks_the_token_and_stores_the_reduced_address(dashboard, address, expected):
    fill = dict(url=dashboard.url, port=dashboard.port)
    result = kelo_login(address.format(**fill), TOKEN)
    assert (result.connected, result.message) == (True, CONNECTED)
    assert repr(result) == str(result) == CONNECTED
    reduced = expected.format(**fill)
    assert stored() == (reduced, TOKEN)
    assert saas.get_server_config() == (reduced, TOKEN)
    with models.get_session() as session:
        shown = [str(session.get(Config, key)) for key in (saas.SERVER_URL, saas.SERVER_TOKEN)]
    assert shown == ["<KELO:Config dashboard.server=%s>" % reduced.replace(":pw@", ":***@"),
                     "<KELO:Config dashboard.token=********>"]

    [(path, headers, raw)] = dashboard.requests
    assert path == "/api/test-token" and json.loads(raw) == {"token": TOKEN}
    assert headers["Content-Type"] == "application/json"
    # No header of the client's own; the HTTP library turns a user written in the address
    # into basic authentication.
    assert ("Authorization" in headers) == ("@" in address)


# (reply to the token test, given the redirect target; message of the failed login)
LOGIN_FAILURES = {
    "refused token": (lambda other: (401, b"no", {}), "Invalid authentication token: 401"),
    "server error": (lambda other: (500, {"uuid": "x"}, {}),
                     "Invalid authentication token: 500"),
    "empty object": (lambda other: (200, {}, {}), "Invalid response"),
    "not JSON": (lambda other: (200, b"<html>dashboard</html>", {}), "Invalid response"),
    "JSON list": (lambda other: (200, ["uuid"], {}), "Invalid response"),
    "JSON text": (lambda other: (200, "uuid", {}), "Invalid response"),
    "nested too deeply": (lambda other: (200, b"[" * 200000, {}), "Invalid response"),
    "redirect": (lambda other: (307, b"", {"Location": other.url + "/api/test-token"}),
                 "Invalid authentication token: 307"),
    "same database": (lambda other: (200, {"uuid": local_uuid()}, {}),
                      "Cannot login to the same database!"),
}


@pytest.mark.parametrize("reply, message", list(LOGIN_FAILURES.values()),
                         ids=list(LOGIN_FAILURES))
def test_failed_login_reports_and_keeps_the_earlier_login(dashboard, other, reply, message):
    assert kelo_login(dashboard.url, TOKEN).connected
    dashboard.replies["/api/test-token"] = reply(other)
    result = kelo_login(dashboard.url + "/again", "other-token")
    assert (result.connected, result.message, repr(result)) == (False, message, message)
    assert stored() == (dashboard.url, TOKEN)
    assert saas.get_server_config() == (dashboard.url, TOKEN)
    assert other.requests == []  # a redirect is never followed with the token


@pytest.mark.parametrize("address, shown", [
    ("http://127.0.0.1:{closed}", "http://127.0.0.1:{closed}"),
    ("http://admin:s3cret-pw@127.0.0.1:{closed}/path", "http://admin:***@127.0.0.1:{closed}"),
    ("http://[::1]:{closed}", "http://[::1]:{closed}"),
    ("http://[::1%25lo]:{closed}", "http://[::1%25lo]:{closed}"),  # a zone, as RFC 6874 writes it
    ("http://127.3.2.1:{closed}", "http://127.3.2.1:{closed}"),
    ("https://127.0.0.1:{plain}", "https://127.0.0.1:{plain}"),  # no TLS there
    ("ftp://127.0.0.1:{closed}", "ftp://127.0.0.1:{closed}"),
    ("dash.example", "://"),
    ("localhost:5000", "localhost://"),
])
def test_connection_failures_are_reported_with_the_password_masked(dashboard, address, shown):
    fill = dict(closed=closed_port(), plain=dashboard.port)
    before = stored()
    result = kelo_login(address.format(**fill), TOKEN)
    assert result.connected is False
    assert result.message.startswith("Failed to connect to %s: " % shown.format(**fill))
    assert "s3cret" not in result.message and TOKEN not in result.message
    assert stored() == before
    assert saas.get_server_config() == (None, None)


@pytest.mark.parametrize("address, shown", [
    ("http://dash.example", "http://dash.example"),
    ("http://10.0.0.7:8080/login", "http://10.0.0.7:8080"),
    ("http://[2001:db8::1]", "http://[2001:db8::1]"),
    ("http://127.0.0.1.example.com", "http://127.0.0.1.example.com"),
    ("http://admin:s3cret-pw@dash.example", "http://admin:***@dash.example"),
])
def test_login_refuses_plain_http_off_this_machine(dashboard, address, shown):
    assert kelo_login(dashboard.url, TOKEN).connected
    result = kelo_login(address, "other-token")
    assert (result.connected, result.message) == (
        False, "Refusing to send the token over unencrypted HTTP to %s; use https://" % shown)
    assert len(dashboard.requests) == 1
    assert stored() == (dashboard.url, TOKEN)


@pytest.fixture
def connects(monkeypatch):
    """Every address a socket of this process connects to; one off this machine is refused
    before anything is sent."""
    seen = []
    connect = socket.socket.connect

    def checked(sock, address):
        seen.append(address[0])
        if address[0] not in ("127.0.0.1", "::1", "localhost"):
            raise OSError("the test lets nothing off this machine")
        return connect(sock, address)

    monkeypatch.setattr(socket.socket, "connect", checked)
    return seen


READ_TWO_WAYS = ("Invalid server address: the HTTP client would read another user, host or port "
                 "in it than it shows; nothing was sent or stored")


# Python's URL parser reads the host of these as this machine; the HTTP client ends the host
# part at the backslash and would connect to 192.0.2.1.
@pytest.mark.parametrize("address", [
    "http://192.0.2.1\\@127.0.0.1:{port}",
    "HTTP://192.0.2.1\\@localhost:{port}",
    "http://192.0.2.1\\\\@127.0.0.1:{port}",
    "https://192.0.2.1\\@127.0.0.1:{port}",
    "http://127.0.0.1:{port}\\@192.0.2.1",  # and the other way round
])
def test_an_address_the_http_client_reads_as_another_host_is_refused(dashboard, connects,
                                                                     address):
    assert kelo_login(dashboard.url, TOKEN).connected  # a plain loopback address logs in
    result = kelo_login(address.format(port=dashboard.port), "other-token")
    assert (result.connected, result.message) == (False, READ_TWO_WAYS)
    assert len(dashboard.requests) == 1 and set(connects) == {"127.0.0.1"}
    assert stored() == (dashboard.url, TOKEN)


# Stored by other means than a login, such an address gets no record.
@pytest.mark.parametrize("address, reason", [
    ("http://192.0.2.1\\@127.0.0.1:{port}",
     "the HTTP client would read another user, host or port in it than it shows"),
    ("http://ann:{pw}\uff03@127.0.0.1:{port}", "it cannot be read as a URL"),
    ("http://ann:{pw}\udcff@127.0.0.1:{port}", "it cannot be read as a URL"),
    ("ftp://ann:{pw}@127.0.0.1:{port}", "it is not an http:// or https:// address"),
    ("//ann:{pw}@127.0.0.1:{port}", "it is not an http:// or https:// address"),
], ids=["read two ways", "refused by the parser", "lone surrogate", "other scheme", "no scheme"])
def test_a_stored_address_that_cannot_be_used_gets_nothing(dashboard, connects, caplog, address,
                                                           reason):
    with models.get_session() as session:
        Config.set(session, saas.SERVER_URL, address.format(pw=PASSWORD, port=dashboard.port))
        Config.set(session, saas.SERVER_TOKEN, TOKEN)
    getattr(saas, "__current_config").update(server=None, token=None)
    with caplog.at_level(logging.WARNING, logger="kelo_core.saas"):
        Project(unique("unusable"))
    assert [r.getMessage() for r in caplog.records if r.name == "kelo_core.saas"] == [
        "Not sending the record to the dashboard: its stored address is unusable (%s); log in "
        "again" % reason]
    assert dashboard.requests == [] and connects == []
    assert not shows_password(caplog.text)


PASSWORD = "Zq7-d0nt-show-this-password-Xy9-abcdefgh"


def shows_password(text):
    """Whether `text` shows 20 characters in a row of PASSWORD."""
    return any(PASSWORD[i:i + 20] in text for i in range(len(PASSWORD) - 19))


# Addresses whose password Python's URL parser does not find where a message shows it, or
# which it refuses with an error that shows it.
@pytest.mark.parametrize("address, message", [
    ("http://127.0.0.1:{closed}\\ann:{pw}@127.0.0.1:{port}", READ_TWO_WAYS),
    ("//ann:{pw}@127.0.0.1:{port}",
     "Failed to connect to ://ann:***@127.0.0.1:{port}: Invalid URL '/api/test-token': No "
     "scheme supplied. Perhaps you meant http:///api/test-token?"),
    ("http://ann:{pw}\uff03@127.0.0.1:{port}", None),
    ("http://ann:\u2100{pw}@127.0.0.1:{port}", None),
    ("https://ann:{pw}\uff20x\uff1ay@127.0.0.1:{port}", None),
    ("http://127.0.0.1:99999/ann:{pw}", None),  # a port out of range
], ids=["backslash", "no scheme", "full-width #", "account-of sign", "full-width @ and :",
        "port"])
def test_no_login_message_or_error_shows_the_password(dashboard, connects, caplog, address,
                                                      message):
    address = address.format(pw=PASSWORD, closed=closed_port(), port=dashboard.port)
    with caplog.at_level(logging.DEBUG):
        result = kelo_login(address, TOKEN)
    unreadable = ("Invalid server address: it cannot be read as a URL; nothing was sent or "
                  "stored")
    assert (result.connected, result.message) == (
        False, (message or unreadable).format(port=dashboard.port))
    assert not shows_password(result.message) and not shows_password(caplog.text)
    assert dashboard.requests == [] and stored() == (None, None)
    assert set(connects) <= {"127.0.0.1"}


@pytest.mark.parametrize("server, token", [(b"http://127.0.0.1", TOKEN), ("https://x", None)])
def test_login_arguments_must_be_text(server, token):
    with pytest.raises(TypeError, match="must be text"):
        kelo_login(server, token)


def sent_credentials(dashboard):
    """The user information of each request's Basic authorisation, as the bytes sent."""
    return [base64.b64decode(headers["Authorization"].split()[1])
            for _, headers, _ in dashboard.requests]


# requests sends an address's credentials as Latin-1 and cannot send other characters at all.
@pytest.mark.parametrize("userinfo, sent", [
    ("ann:café-€-pass", "ann:café-€-pass".encode("utf-8")),
    ("jörg-€:pw", "jörg-€:pw".encode("utf-8")),
    ("ann:café", "ann:café".encode("latin-1")),  # the bytes it always had
], ids=["password beyond Latin-1", "user beyond Latin-1", "Latin-1"])
def test_credentials_in_the_address_beyond_latin1_are_sent_as_utf8(dashboard, userinfo, sent):
    address = dashboard.url.replace("://", "://%s@" % userinfo)
    result = kelo_login(address, TOKEN)
    assert (result.connected, result.message) == (True, CONNECTED)
    Project(unique("credentials"))  # its submission sends them too
    assert sent_credentials(dashboard) == [sent, sent]


# Undecodable bytes of an environment variable or argument become lone surrogates.
@pytest.mark.parametrize("path, token, what", [
    ("", "tok-\udcff3f9c", "token"),
    ("/x\udcff", TOKEN, "server address"),
])
def test_a_lone_surrogate_is_refused_before_anything_is_sent_or_stored(dashboard, other, path,
                                                                      token, what):
    assert kelo_login(dashboard.url, TOKEN).connected
    result = kelo_login(other.url + path, token)
    at = (token if what == "token" else other.url + path).index("\udcff") + 1
    assert (result.connected, result.message) == (
        False, "Invalid %s: character %d is a lone surrogate, which bytes that are not UTF-8 "
               "become in Python text; nothing was sent or stored" % (what, at))
    assert other.requests == [] and stored() == (dashboard.url, TOKEN)


def test_a_held_login_with_a_lone_surrogate_leaves_database_errors_whole(dashboard):
    """Stored by other means, such a token is held once a process first looks at the login:
    the masking of database errors still works, and never puts an error of its own in place
    of the database's."""
    secret = uuid.uuid4().hex
    token = "tok-%s\udcff%s" % (secret, secret)
    with models.get_session() as session:
        Config.set(session, saas.SERVER_URL, dashboard.url)
        Config.set(session, saas.SERVER_TOKEN, token)
    getattr(saas, "__current_config").update(server=None, token=None)
    assert saas.get_server_config() == (dashboard.url, token)
    engine = models.get_engine()
    drop = login_processes.refuse_writes(engine, "project")
    try:
        with pytest.raises(sqlalchemy.exc.IntegrityError, match="no writes here") as caught:
            Project(unique("refused"))
    finally:
        with engine.begin() as connection:
            for sql in drop:
                connection.exec_driver_sql(sql)
    assert not [t for t in login_processes.error_texts(caught.value) if secret in t]


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1 (cert file, key file)."""
    folder = tmp_path_factory.mktemp("tls")
    cert, key = str(folder / "cert.pem"), str(folder / "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def test_https_certificates_are_verified(certificate, monkeypatch):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*certificate)
    server = Dashboard(tls_context=context)
    try:
        refused = kelo_login(server.url, TOKEN)
        assert refused.connected is False
        assert "CERTIFICATE_VERIFY_FAILED" in refused.message
        assert server.requests == []
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", certificate[0])
        assert kelo_login(server.url, TOKEN).connected
        assert server.bodies("/api/test-token") == [{"token": TOKEN}]
    finally:
        kelo_logout()
        server.close()


# ---- proxies and time-outs ---------------------------------------------------------------

BAD_GATEWAY = b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


class Listener:
    """A TCP server on 127.0.0.1 that keeps the first bytes of each connection and sends
    `answer` back; without an answer it accepts and stays silent until closed."""

    def __init__(self, answer=None):
        self.received = []
        self.answer = answer
        self.connections = []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.connections.append(conn)
            self.handle(conn)

    def handle(self, conn):
        if self.answer is not None:
            conn.settimeout(10)
            self.received.append(conn.recv(65536))
            conn.sendall(self.answer)
            conn.close()

    def close(self):
        self.running = False
        self.thread.join()
        for conn in self.connections:
            conn.close()
        self.sock.close()


@pytest.fixture
def proxy(monkeypatch):
    """A proxy named by every proxy variable, with no exception for this machine; it answers
    whatever reaches it with 502."""
    listener = Listener(answer=BAD_GATEWAY)
    for name in ("no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    for name in ("http_proxy", "https_proxy", "all_proxy"):
        monkeypatch.setenv(name, listener.url)
        monkeypatch.setenv(name.upper(), listener.url)
    yield listener
    listener.close()


@pytest.fixture
def silent():
    """A server that accepts connections and never answers."""
    listener = Listener()
    yield listener
    listener.close()


@pytest.mark.parametrize("host, listen", [
    ("127.0.0.1", "127.0.0.1"), ("localhost", "127.0.0.1"), ("[::1]", "::1")])
def test_plain_http_to_this_machine_never_goes_through_a_proxy(proxy, host, listen):
    try:
        dashboard = Dashboard(host=listen)
    except OSError:
        pytest.skip("no loopback address %s here" % listen)
    try:
        result = kelo_login("http://%s:%d" % (host, dashboard.port), TOKEN)
        assert (result.connected, result.message) == (True, CONNECTED)
        project = Project(unique("direct"))
        assert dashboard.bodies("/api/test-token") == [{"token": TOKEN}]
        [body] = dashboard.bodies()
        assert list(body["record"]["project"]) == [str(project.id)]
        assert proxy.received == []
    finally:
        kelo_logout()
        dashboard.close()


def test_https_requests_still_go_through_the_proxy(proxy):
    before, port = stored(), closed_port()
    result = kelo_login("https://127.0.0.1:%d" % port, TOKEN)
    assert result.connected is False
    assert result.message.startswith("Failed to connect to https://127.0.0.1:%d: " % port)
    [request] = proxy.received
    assert request.startswith(b"CONNECT 127.0.0.1:%d " % port)
    assert TOKEN.encode() not in request
    assert stored() == before


def test_a_silent_dashboard_fails_the_login_after_its_time_out(dashboard, silent, monkeypatch):
    assert saas.REQUEST_TIMEOUT == (10, 60) and saas.REQUEST_DEADLINE == 120
    assert saas.REPLY_LIMIT == 10 * 2**20
    assert kelo_login(dashboard.url, TOKEN).connected
    monkeypatch.setattr(saas, "REQUEST_TIMEOUT", (10, 0.3))
    result = kelo_login(silent.url, "other-token")
    assert result.connected is False
    assert result.message.startswith("Failed to connect to %s: " % silent.url)
    assert "read timeout=0.3" in result.message and "other-token" not in result.message
    assert len(silent.connections) == 1
    assert stored() == (dashboard.url, TOKEN)


def test_a_silent_dashboard_fails_the_write_after_its_commit(dashboard, silent, monkeypatch):
    kelo_logout()
    with models.get_session() as session:
        Config.set(session, saas.SERVER_URL, silent.url)
        Config.set(session, saas.SERVER_TOKEN, TOKEN)
    monkeypatch.setattr(saas, "REQUEST_TIMEOUT", (10, 0.3))
    name = unique("silent")
    with pytest.raises(requests.Timeout):
        Project(name)
    with models.get_session() as session:
        assert session.query(ProjectRecord).filter_by(name=name).count() == 1


@pytest.fixture
def unaccepting():
    """The address of a listening socket whose queue of waiting connections is full: a new
    connection attempt gets no answer."""
    with socket.create_server(("127.0.0.1", 0), backlog=0) as server:
        port = server.getsockname()[1]
        waiting = []
        try:
            for _ in range(8):
                attempt = socket.socket()
                waiting.append(attempt)
                attempt.settimeout(0.3)
                try:
                    attempt.connect(("127.0.0.1", port))
                except socket.timeout:
                    break
            else:
                pytest.skip("this system answers every connection attempt")
            yield "http://127.0.0.1:%d" % port
        finally:
            for attempt in waiting:
                attempt.close()


# (REQUEST_TIMEOUT, REQUEST_DEADLINE, the bound the message names): the smaller one applies.
@pytest.mark.parametrize("timeout, deadline, bound", [
    ((0.3, 10), 120, "connect timeout=0.3"),
    ((10, 10), 0.5, "no connection within the deadline of 0.5 s "
                    "(kelo_core.saas.REQUEST_DEADLINE)"),
], ids=["connect limit", "deadline"])
def test_a_dashboard_that_never_takes_the_connection_fails_the_login(
        unaccepting, monkeypatch, timeout, deadline, bound):
    before, threads = stored(), set(threading.enumerate())
    monkeypatch.setattr(saas, "REQUEST_TIMEOUT", timeout)
    monkeypatch.setattr(saas, "REQUEST_DEADLINE", deadline)
    started = time.monotonic()
    result = kelo_login(unaccepting, TOKEN)
    assert time.monotonic() - started < min(timeout[0], deadline) + 1
    assert result.connected is False
    assert result.message.startswith("Failed to connect to %s: " % unaccepting)
    assert bound in result.message
    assert stored() == before
    assert set(threading.enumerate()) == threads  # nothing left running


class Trickle(Listener):
    """A dashboard on 127.0.0.1 that sends the first `at_once` bytes of its reply to each
    request at once and the rest one byte every 0.1 s: each wait for a byte is short, the reply
    never complete (it gives up after 10 s). One connection at a time, on one thread."""

    HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n"
    REPLY = HEAD + b" " * 400

    def __init__(self, at_once):
        self.at_once = at_once
        super().__init__()

    def handle(self, conn):
        with conn:
            conn.settimeout(10)
            conn.recv(65536)
            conn.sendall(self.REPLY[:self.at_once])
            stop = time.monotonic() + 10
            for byte in self.REPLY[self.at_once:]:
                if not self.running or time.monotonic() > stop:
                    break
                try:
                    conn.sendall(bytes([byte]))
                except OSError:
                    break
                time.sleep(0.1)


@pytest.fixture(params=[0, len(Trickle.HEAD)], ids=["from the status line", "in the body"])
def trickle(request, monkeypatch):
    """A dashboard whose reply trickles in; a short deadline, each read allowed 2 s."""
    server = Trickle(request.param)
    monkeypatch.setattr(saas, "REQUEST_TIMEOUT", (10, 2))
    monkeypatch.setattr(saas, "REQUEST_DEADLINE", 1, raising=False)
    yield server
    server.close()


DEADLINE_PASSED = "no complete reply within the deadline of 1 s (kelo_core.saas.REQUEST_DEADLINE)"


def test_a_trickling_dashboard_fails_the_login_at_the_deadline(trickle):
    before, threads = stored(), set(threading.enumerate())
    started = time.monotonic()
    result = kelo_login(trickle.url, TOKEN)
    assert time.monotonic() - started < 6
    assert (result.connected, result.message) == (
        False, "Failed to connect to %s: %s" % (trickle.url, DEADLINE_PASSED))
    assert stored() == before
    assert set(threading.enumerate()) == threads  # nothing left running


def test_a_trickling_dashboard_fails_the_write_at_the_deadline_after_its_commit(trickle):
    kelo_logout()
    with models.get_session() as session:
        Config.set(session, saas.SERVER_URL, trickle.url)
        Config.set(session, saas.SERVER_TOKEN, TOKEN)
    name = unique("trickled")
    started = time.monotonic()
    try:
        with pytest.raises(requests.Timeout, match=re.escape(DEADLINE_PASSED)):
            Project(name)
    finally:
        kelo_logout()
    assert time.monotonic() - started < 6
    with models.get_session() as session:
        assert session.query(ProjectRecord).filter_by(name=name).count() == 1


class Flood(Listener):
    """A dashboard on 127.0.0.1 that answers each request with `head` and then `chunk` over and
    over, or, with an empty chunk, nothing more: it then ends its side of the connection, as a
    server does that has sent its whole reply. It stops when the client goes away, which sets
    `cut`, or after 10 s. One connection at a time, on one thread."""

    def __init__(self, head, chunk):
        self.head, self.chunk = head, chunk
        self.cut = threading.Event()
        super().__init__()

    def handle(self, conn):
        with conn:
            conn.settimeout(10)
            conn.recv(65536)
            stop = time.monotonic() + 10
            try:
                conn.sendall(self.head)
                if not self.chunk:
                    conn.shutdown(socket.SHUT_WR)
                    while conn.recv(65536):  # the rest of the request, if it came apart
                        pass
                    self.cut.set()
                while self.chunk and self.running and time.monotonic() < stop:
                    conn.sendall(self.chunk)
            except (BrokenPipeError, ConnectionResetError):
                self.cut.set()
            except socket.timeout:
                pass


LIMIT = 4096
BOMB = gzip.compress(b"{" + b" " * 2**20 + b"}")
TOO_LARGE = "the reply exceeds the limit of 4096 bytes (kelo_core.saas.REPLY_LIMIT)"
FLOODS = {
    "announced": (b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n", b""),
    "unannounced": (b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", b" " * 65536),
    "redirection": (b"HTTP/1.1 307 Temporary Redirect\r\nLocation: /elsewhere\r\n"
                    b"Connection: close\r\n\r\n", b" " * 65536),
    # a few hundred bytes on the wire that unpack to a megabyte
    "compressed": (b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n%s"
                   % (len(BOMB), BOMB), b""),
}


@pytest.fixture(params=list(FLOODS.values()), ids=list(FLOODS))
def flood(request, monkeypatch):
    """A dashboard whose reply exceeds a small limit: announced by its Content-Length (and then
    never sent), without end, or once unpacked; a short deadline."""
    server = Flood(*request.param)
    monkeypatch.setattr(saas, "REPLY_LIMIT", LIMIT)
    monkeypatch.setattr(saas, "REQUEST_DEADLINE", 5)
    yield server
    server.close()


def test_a_reply_over_the_limit_fails_the_login_unread(flood):
    before, threads = stored(), set(threading.enumerate())
    started = time.monotonic()
    result = kelo_login(flood.url, TOKEN)
    assert time.monotonic() - started < 5
    assert (result.connected, result.message) == (
        False, "Failed to connect to %s: %s" % (flood.url, TOO_LARGE))
    assert flood.cut.wait(5)  # the client stopped reading and went away
    assert stored() == before
    assert set(threading.enumerate()) == threads  # nothing left running


def test_a_reply_over_the_limit_fails_the_write_after_its_commit(monkeypatch):
    server = Flood(*FLOODS["unannounced"])
    monkeypatch.setattr(saas, "REPLY_LIMIT", LIMIT)
    kelo_logout()
    with models.get_session() as session:
        Config.set(session, saas.SERVER_URL, server.url)
        Config.set(session, saas.SERVER_TOKEN, TOKEN)
    name = unique("flooded")
    try:
        with pytest.raises(requests.ConnectionError, match=re.escape(TOO_LARGE)):
            Project(name)
    finally:
        kelo_logout()
        server.close()
    with models.get_session() as session:
        assert session.query(ProjectRecord).filter_by(name=name).count() == 1


def test_a_reply_of_the_limit_is_read(monkeypatch):
    body = json.dumps({"uuid": "remote-database"}).encode()
    reply = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (
        len(body), body)
    server = Listener(answer=reply)
    try:
        monkeypatch.setattr(saas, "REPLY_LIMIT", len(reply) - 1)
        refused = kelo_login(server.url, TOKEN)
        monkeypatch.setattr(saas, "REPLY_LIMIT", len(reply))
        accepted = kelo_login(server.url, TOKEN)
    finally:
        kelo_logout()
        server.close()
    assert refused.message == "Failed to connect to %s: the reply exceeds the limit of %d bytes " \
        "(kelo_core.saas.REPLY_LIMIT)" % (server.url, len(reply) - 1)
    assert (accepted.connected, accepted.message) == (True, CONNECTED)


# ---- logout and the stored configuration -------------------------------------------------

def test_logout_forgets_the_login_and_nothing_is_sent(dashboard):
    assert kelo_login(dashboard.url, TOKEN).connected
    assert kelo_logout() is None
    assert saas.get_server_config() == (None, None)
    with models.get_session() as session:
        rows = [session.get(Config, key) for key in (saas.SERVER_URL, saas.SERVER_TOKEN)]
        assert [row.value for row in rows] == [None, None]
    Project(unique("after-logout"))
    assert dashboard.bodies() == []
    assert kelo_logout() is None and stored() == (None, None)


# ---- submission --------------------------------------------------------------------------

def test_every_recorded_write_is_submitted_with_its_object_tree(dashboard):
    assert kelo_login(dashboard.url, TOKEN).connected
    project = Project(unique("submitted"))
    [(path, headers, raw)] = dashboard.requests[1:]
    assert path == "/api/submit" and headers["Content-Type"] == "application/json"
    body = json.loads(raw)
    assert list(body) == ["record", "token"] and body["token"] == TOKEN
    row = body["record"]["project"][str(project.id)]
    assert list(body["record"]) == ["project"] and "user" not in body["record"]
    assert row["id"] == project.id and row["name"] == project.name
    assert row["owner"] == {"__tablename__": "user", "id": row["owner_id"]}
    assert row["data_pipelines"] == []

    pipeline = RecordedPipeline(name=unique("pipe"), steps=[Noop()], project=project)
    tree = dashboard.bodies()[-1]["record"]
    assert list(tree) == ["pipeline", "project"]
    pipeline_row = tree["pipeline"][str(pipeline.id)]
    assert "raw_pipeline" not in pipeline_row  # the pickled pipeline is never sent
    assert pipeline_row["project"] == {"__tablename__": "project", "id": project.id}
    assert tree["project"][str(project.id)]["data_pipelines"] == [
        {"__tablename__": "pipeline", "id": pipeline.id}]
    pipeline.run()
    states = [b["record"]["pipeline"][str(pipeline.id)]["state"] for b in dashboard.bodies()[2:]]
    assert states and states[-1] == 3  # the finished run, state as its number


@pytest.mark.parametrize("reply", [
    lambda other: (500, b"boom", {}),
    lambda other: (307, b"", {"Location": other.url + "/api/submit"}),
    lambda other: (200, b"[" * 200000, {}),
], ids=["server error", "redirect", "nested too deeply"])
def test_the_dashboard_reply_to_a_submission_is_not_examined(dashboard, other, reply):
    assert kelo_login(dashboard.url, TOKEN).connected
    dashboard.replies["/api/submit"] = reply(other)
    project = Project(unique("ignored-reply"))
    assert dashboard.bodies()[-1]["record"]["project"][str(project.id)]["name"] == project.name
    assert other.requests == []


def test_unreachable_dashboard_fails_the_write_after_its_commit(dashboard):
    assert kelo_login(dashboard.url, TOKEN).connected
    dashboard.close()
    name = unique("unreachable")
    with pytest.raises(requests.ConnectionError):
        Project(name)
    with models.get_session() as session:
        assert session.query(ProjectRecord).filter_by(name=name).count() == 1


def test_a_stored_server_without_token_row_gets_null(dashboard):
    kelo_logout()
    with models.get_session() as session:
        Config.set(session, saas.SERVER_URL, dashboard.url)
        session.query(Config).filter_by(key=saas.SERVER_TOKEN).delete()
        session.commit()
    Project(unique("no-token"))
    assert [b["token"] for b in dashboard.bodies()] == [None]


def test_a_stored_plain_http_server_off_this_machine_gets_nothing(dashboard, caplog):
    kelo_logout()
    with models.get_session() as session:
        Config.set(session, saas.SERVER_URL, "http://admin:s3cret-pw@dash.example")
        Config.set(session, saas.SERVER_TOKEN, TOKEN)
    with caplog.at_level(logging.WARNING, logger="kelo_core.saas"):
        Project(unique("kept-local"))
    [warning] = [r for r in caplog.records if r.name == "kelo_core.saas"]
    assert warning.levelno == logging.WARNING
    assert "http://admin:***@dash.example" in warning.getMessage()
    assert "https://" in warning.getMessage()
    assert "s3cret" not in caplog.text and TOKEN not in caplog.text


def later_process_project(name):
    """Makes the project `name` in a process of its own; returns the dashboard address that
    process found stored."""
    script = textwrap.dedent("""
        import sys
        from kelo_core import Project, saas
        Project(sys.argv[1])
        print(saas.get_server_config()[0])
    """)
    env = dict(os.environ, PYTHONPATH=BUILD_DIR)
    done = subprocess.run([sys.executable, "-c", script, name], env=env, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    assert done.returncode == 0, done.stdout
    return done.stdout.strip().splitlines()[-1]


def test_a_login_holds_in_a_later_process(dashboard):
    assert kelo_login(dashboard.url + "/ignored", TOKEN).connected
    name = unique("other-process")
    assert later_process_project(name) == dashboard.url
    [body] = dashboard.bodies()
    assert body["token"] == TOKEN
    assert [row["name"] for row in body["record"]["project"].values()] == [name]


@contextlib.contextmanager
def token_row_refused():
    """The session's database refuses every write of the token's row inside the block."""
    with models.get_session():  # the tables exist
        engine = models.get_engine()
    with engine.begin() as connection:
        for event in ("INSERT", "UPDATE"):
            connection.exec_driver_sql(
                "CREATE TRIGGER refuse_token_%s BEFORE %s ON config "
                "WHEN NEW.key = 'dashboard.token' BEGIN SELECT RAISE(ABORT, 'refused'); END"
                % (event.lower(), event))
    try:
        yield
    finally:
        with engine.begin() as connection:
            for event in ("insert", "update"):
                connection.exec_driver_sql("DROP TRIGGER refuse_token_%s" % event)


@pytest.mark.parametrize("change", [
    lambda other: kelo_login(other.url, "other-token"),
    lambda other: kelo_logout(),
], ids=["login", "logout"])
def test_a_login_is_stored_whole_or_not_at_all(dashboard, other, change):
    assert kelo_login(dashboard.url, TOKEN).connected
    with token_row_refused(), pytest.raises(sqlalchemy.exc.IntegrityError, match="refused"):
        change(other)
    assert stored() == (dashboard.url, TOKEN)
    assert saas.get_server_config() == (dashboard.url, TOKEN)
    assert later_process_project(unique("earlier-login")) == dashboard.url
    [body] = dashboard.bodies()
    assert body["token"] == TOKEN and other.bodies() == []


LOGIN_STREAM = textwrap.dedent("""
    import json, os, random, signal, sqlite3, sys, time
    from kelo_core import kelo_login
    from kelo_core.db import models

    logins = json.loads(sys.argv[1])

    def logging_in(count, started):
        for n in range(count):
            if not kelo_login(*logins[n % 2]).connected:
                os._exit(1)
            if n == 0:
                os.write(started, b"!")
        os._exit(0)

    pairs = []
    for kill in range(int(sys.argv[2]) + 1):
        # Each stream of logins in a process of its own, forked before any database work.
        started, tell = os.pipe()
        child = os.fork()
        if child == 0:
            logging_in(1 if kill == 0 else 10**9, tell)  # the first one makes the tables
        os.close(tell)
        assert os.read(started, 1) == b"!", "the first login failed"
        os.close(started)
        if kill > 0:  # killed at a random moment of the stream
            time.sleep(random.uniform(0, 0.3))
            os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        with sqlite3.connect(models.SQLITE_DB_PATH) as db:
            rows = dict(db.execute("SELECT key, value FROM config WHERE key LIKE 'dashboard.%'"))
        pairs.append([json.loads(rows[key]) for key in ("dashboard.server", "dashboard.token")])
    print(json.dumps(pairs[1:]))
""")


@pytest.mark.processes
def test_a_login_killed_at_any_moment_leaves_one_whole_login(dashboard, other, tmp_path):
    logins = [[dashboard.url, "token-a"], [other.url, "token-b"]]
    env = dict(os.environ, PYTHONPATH=BUILD_DIR, XDG_DATA_HOME=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", LOGIN_STREAM, json.dumps(logins), "20"],
                          env=env, text=True, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=300)
    assert done.returncode == 0, done.stdout
    pairs = json.loads(done.stdout.strip().splitlines()[-1])
    assert len(pairs) == 20
    assert all(pair in logins for pair in pairs), pairs


def test_another_login_at_the_worst_moment_leaves_whole_logins(db_dsn, tmp_path):
    db_processes.run("check_a_login_between_two_statements_never_mixes", db_dsn,
                     module="login_processes", env={"XDG_DATA_HOME": str(tmp_path)},
                     build_dir=BUILD_DIR)


@pytest.mark.processes
def test_logins_of_many_processes_at_once_never_mix(db_dsn, tmp_path):
    db_processes.run("check_logins_of_many_processes_never_mix", db_dsn, 4,
                     module="login_processes", env={"XDG_DATA_HOME": str(tmp_path)},
                     build_dir=BUILD_DIR)


# ---- secrets in database errors and SQL logs ----------------------------------------------

def test_login_secrets_stay_out_of_database_errors_and_sql_logs(db_dsn, tmp_path):
    db_processes.run("check_login_secrets_stay_hidden", db_dsn, module="login_processes",
                     env={"XDG_DATA_HOME": str(tmp_path)}, build_dir=BUILD_DIR)


# The database refuses the login rows named, and its message shows the refused row: a CHECK
# constraint at the statement (PostgreSQL's "Failing row contains (...)", each value cut at 64
# bytes; the address's row is refused first when both are named), or a constraint trigger
# deferred to the commit, with the whole row in its text form (quotes doubled). Either way the
# row shows as it must: masked, whole or cut.
@pytest.mark.parametrize("refusal, refused_keys, earlier_login, password_size, token_size, shown", [
    ("check", ["dashboard.token", "dashboard.server"], False, 34, 40,
     '(dashboard.server, "http://ann:***@127.0.0.1:'),
    ("check", ["dashboard.token"], False, 34, 40, '(dashboard.token, "********")'),
    ("check", ["dashboard.token"], True, 34, 40, '(dashboard.token, "********")'),
    ("check", ["dashboard.server"], False, 81, 117, '(dashboard.server, "http://ann:***...)'),
    ("check", ["dashboard.token"], False, 81, 117, '(dashboard.token, "********...)'),
    ("check", ["dashboard.token"], True, 81, 117, '(dashboard.token, "********...)'),
    ("deferred", ["dashboard.server"], False, 81, 64,
     '(dashboard.server,"""http://ann:***@127.0.0.1:'),
    ("deferred", ["dashboard.token"], False, 81, 64, '(dashboard.token,"""********""")'),
    ("deferred", ["dashboard.token"], True, 81, 117, '(dashboard.token,"""********""")'),
], ids=["address", "token", "token updated", "long address", "long token", "long token updated",
        "address at commit", "token at commit", "long token updated at commit"])
def test_a_refused_login_row_shows_no_secret_in_its_error(postgres, refusal, refused_keys,
                                                          earlier_login, password_size,
                                                          token_size, shown, tmp_path):
    name = postgres.create_database()
    try:
        db_processes.run("check_refused_login_row_hides_its_value", postgres.dsn(name), refusal,
                         refused_keys, earlier_login, password_size, token_size, shown,
                         module="login_processes", env={"XDG_DATA_HOME": str(tmp_path)},
                         build_dir=BUILD_DIR)
    finally:
        postgres.drop_database(name)


# A trigger on a login row raises with a text that shows the row's value: the value itself
# (which an error at the commit shows with each non-ASCII byte as U+FFFD), the stored JSON
# text quoted as a literal (quotes and backslashes doubled; a token's backslash, or a
# password's double quote, is a backslash in the JSON text: the address can hold no backslash,
# which the HTTP client refuses), or the row that the login replaces, which another connection
# stored. "{r}" stands for 24 random hexadecimal digits.
SHOWS_VALUE = "NEW.value #>> '{}'"
SHOWS_QUOTED = "quote_literal(NEW.value::text)"
ADDRESS_ROW, TOKEN_ROW = "dashboard.server", "dashboard.token"


@pytest.mark.parametrize("when, key, shows, user, password, token, stored_by_another, shown", [
    pytest.param("commit", ADDRESS_ROW, SHOWS_VALUE, "j\u00fcrgen", "{r}{r}", "tok-{r}{r}",
                 False, "j\u00fcrgen:***@", id="non-ASCII user at commit"),
    pytest.param("commit", ADDRESS_ROW, SHOWS_VALUE, "ann", "{r}\u00e9{r}\u00f1", "tok-{r}{r}",
                 False, "ann:***@", id="non-ASCII password at commit"),
    pytest.param("commit", TOKEN_ROW, SHOWS_VALUE, "ann", "{r}{r}",
                 "{r}\u00fc{r}\u65e5\u672c{r}", False, "********", id="non-ASCII token at commit"),
    pytest.param("statement", TOKEN_ROW, SHOWS_QUOTED, "ann", "{r}{r}", "{r}'{r}", False,
                 "********", id="quote in token at statement"),
    pytest.param("commit", TOKEN_ROW, SHOWS_QUOTED, "ann", "{r}{r}", "{r}'{r}", False,
                 "********", id="quote in token at commit"),
    pytest.param("statement", TOKEN_ROW, SHOWS_QUOTED, "ann", "{r}{r}", '{r}\\{r}"{r}', False,
                 "********", id="backslash in token at statement"),
    pytest.param("commit", TOKEN_ROW, SHOWS_QUOTED, "ann", "{r}{r}", '{r}\\{r}"{r}', False,
                 "********", id="backslash in token at commit"),
    pytest.param("statement", ADDRESS_ROW, SHOWS_QUOTED, "ann", "{r}'{r}", "tok-{r}{r}", False,
                 "ann:***@", id="quote in password at statement"),
    pytest.param("commit", ADDRESS_ROW, SHOWS_QUOTED, "ann", "{r}'{r}", "tok-{r}{r}", False,
                 "ann:***@", id="quote in password at commit"),
    pytest.param("statement", ADDRESS_ROW, SHOWS_QUOTED, "ann", '{r}"{r}', "tok-{r}{r}",
                 False, "ann:***@", id="backslash in password's JSON text at statement"),
    pytest.param("commit", ADDRESS_ROW, SHOWS_QUOTED, "ann", '{r}"{r}', "tok-{r}{r}", False,
                 "ann:***@", id="backslash in password's JSON text at commit"),
    pytest.param("statement", ADDRESS_ROW, "OLD", "ann", "{r}{r}", "tok-{r}{r}", True,
                 "ann:***@", id="address stored by another at statement"),
    pytest.param("commit", ADDRESS_ROW, "OLD", "ann", "{r}{r}", "tok-{r}{r}", True, "ann:***@",
                 id="address stored by another at commit"),
    pytest.param("statement", TOKEN_ROW, "OLD", "ann", "{r}{r}", "tok-{r}{r}", True,
                 "********", id="token stored by another at statement"),
    pytest.param("commit", TOKEN_ROW, "OLD", "ann", "{r}{r}", "tok-{r}{r}", True, "********",
                 id="token stored by another at commit"),
])
def test_a_login_row_shown_by_a_trigger_shows_no_secret(postgres, when, key, shows, user,
                                                        password, token, stored_by_another,
                                                        shown, tmp_path):
    name = postgres.create_database()
    try:
        db_processes.run("check_login_row_shown_by_a_trigger_hides_its_secrets",
                         postgres.dsn(name), when, key, shows, user, password, token,
                         stored_by_another, shown, module="login_processes",
                         env={"XDG_DATA_HOME": str(tmp_path)}, build_dir=BUILD_DIR)
    finally:
        postgres.drop_database(name)
