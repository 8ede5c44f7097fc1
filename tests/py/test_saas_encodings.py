"""The dashboard client's reading of compressed replies, each request made in a process of its
own whose memory and time are measured: whatever a reply's encoding, the client holds at most
a few times kelo_core.saas.REPLY_LIMIT and is done by kelo_core.saas.REQUEST_DEADLINE; a reply
it cannot use fails the login and the submission as an unreachable dashboard does."""
import functools
import gzip
import json
import os
import subprocess
import sys
import textwrap
import zlib

import pytest

from kelo_core.db import models
from kelo_core.db.models import ProjectRecord

from conftest import BUILD_DIR
from test_saas import CONNECTED, Flood, closed_port, unique

CHILD_LIMIT = 2 * 2**20
CHILD_DEADLINE = 3
CHILD_TOO_LARGE = ("the reply exceeds the limit of %d bytes (kelo_core.saas.REPLY_LIMIT)"
                   % CHILD_LIMIT)


@functools.lru_cache(maxsize=None)
def zeros(wbits):
    """128 MiB of zeros compressed by zlib (wbits 31 for gzip, 15 for deflate's zlib format):
    130 KB on the wire, a few hundred bytes when compressed once more."""
    packer = zlib.compressobj(9, zlib.DEFLATED, wbits)
    block = bytes(2**20)
    return b"".join(packer.compress(block) for _ in range(128)) + packer.flush()


def http_reply(body, *headers, status="200 OK", chunked=False):
    head = "HTTP/1.1 %s\r\n%s" % (status, "".join("%s: %s\r\n" % h for h in headers))
    if chunked:
        head += "Transfer-Encoding: chunked\r\n"
        chunks = [body[i:i + 65536] for i in range(0, len(body), 65536)]
        body = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in chunks) + b"0\r\n\r\n"
    else:
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + body


ANSWER = json.dumps({"uuid": "remote-database", "pad": " " * (CHILD_LIMIT - 100)}).encode()
SHORT_ANSWER = json.dumps({"uuid": "remote-database"}).encode()
GZIPPED_SHORT_ANSWER = gzip.compress(SHORT_ANSWER)
TWICE = ("the reply is encoded more than once (Content-Encoding: '%s'); the client reads one "
         "encoding, gzip or deflate")
GZIP = ("Content-Encoding", "gzip")
DEFLATE = ("Content-Encoding", "deflate")

CUT_AT_10 = "the reply's body breaks off after 10 of the 1000 bytes its Content-Length announces"
NOT_A_LENGTH = "the reply's Content-Length cannot be read ('%s' is not a number of bytes in " \
               "decimal digits)"


def cut_reply(length_lines):
    """A reply whose connection closes 10 bytes into its body, under the given length lines."""
    return ("HTTP/1.1 200 OK\r\n%s\r\n\r\n" % length_lines).encode() + SHORT_ANSWER[:10]


# name: (the reply, made when a test asks for it; the refusal that login and submission name,
# or None for a reply that is read, or the login's message for one read that gives no login)
REPLIES = {
    "gzip, gzip": (lambda: http_reply(gzip.compress(zeros(31)),
                                      ("Content-Encoding", "gzip, gzip")), TWICE % "gzip, gzip"),
    "gzip, deflate": (lambda: http_reply(zlib.compress(zeros(31)),
                                         ("Content-Encoding", "gzip, deflate")),
                      TWICE % "gzip, deflate"),
    "gzip on two lines": (lambda: http_reply(gzip.compress(zeros(31)), GZIP, GZIP),
                          TWICE % "gzip, gzip"),
    "unknown encoding": (lambda: http_reply(b"\x1b" * 100, ("Content-Encoding", "br")),
                         "the reply is encoded in 'br', which the client does not decode; it "
                         "reads gzip or deflate"),
    "gzip past the limit": (lambda: http_reply(zeros(31), GZIP), CHILD_TOO_LARGE),
    "deflate past the limit, chunked": (lambda: http_reply(zeros(15), DEFLATE, chunked=True),
                                        CHILD_TOO_LARGE),
    "redirection past the limit": (
        lambda: http_reply(zeros(31), GZIP, ("Location", "/elsewhere"),
                           status="307 Temporary Redirect"), CHILD_TOO_LARGE),
    "gzip cut short": (lambda: http_reply(gzip.compress(ANSWER)[:-20], GZIP),
                       "the reply's gzip data is cut short"),
    "not gzip": (lambda: http_reply(ANSWER[:100], GZIP),
                 "the reply's gzip data cannot be decoded (Error -3 while decompressing data: "
                 "incorrect header check)"),
    # chunked framing that urllib3 reads as a negative length, or cannot read as a length
    "negative chunk size": (
        lambda: b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n",
        "the reply's body cannot be read (read length must be non-negative or -1)"),
    "chunk size not a number": (
        lambda: b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
        "the reply's body cannot be read (Connection broken: InvalidChunkLength(got length "
        "b'zz\\r\\n', 0 bytes read))"),
    # the connection closes before the body has the length its Content-Length announces
    "body breaking off": (lambda: cut_reply("Content-Length: 1000"), CUT_AT_10),
    # (named as such, not as compressed data cut short)
    "gzip breaking off": (
        lambda: http_reply(GZIPPED_SHORT_ANSWER, GZIP)[:-10],
        "the reply's body breaks off after %d of the %d bytes its Content-Length announces"
        % (len(GZIPPED_SHORT_ANSWER) - 10, len(GZIPPED_SHORT_ANSWER))),
    # read, and not the JSON answer that it must be
    "not UTF-8": (lambda: http_reply(b'{"uuid": "' + b"\xe9" * (CHILD_LIMIT - 300) + b'"}'),
                  "Invalid response"),
    # a status without a body has none, whatever its Content-Length announces
    "no body after 204": (lambda: b"HTTP/1.1 204 No Content\r\nContent-Length: 1000\r\n\r\n",
                          "Invalid authentication token: 204"),
    "gzip up to the limit": (lambda: http_reply(gzip.compress(ANSWER), GZIP), None),
    # chunks carry their own length, whatever a Content-Length beside them announces
    "chunked beside a Content-Length": (
        lambda: http_reply(SHORT_ANSWER, ("Content-Length", "1000"), chunked=True), None),
    # a length sent twice, or as a list, is read when the values are equal
    "equal Content-Lengths on two lines": (
        lambda: http_reply(SHORT_ANSWER, ("Content-Length", len(SHORT_ANSWER))), None),
    "Content-Length on two lines, breaking off": (
        lambda: cut_reply("Content-Length: 1000\r\nContent-Length: 1000"), CUT_AT_10),
    "Content-Length as a list, breaking off": (
        lambda: cut_reply("Content-Length: 1000, 1000"), CUT_AT_10),
    "Content-Lengths that differ": (
        lambda: cut_reply("Content-Length: 1000\r\nContent-Length: 10"),
        "the reply's Content-Length cannot be read (Content-Length contained multiple "
        "unmatching values (1000, 10))"),
    "Content-Lengths that differ in a list": (
        lambda: cut_reply("Content-Length: 1000, 10"),
        "the reply's Content-Length cannot be read (Content-Length contained multiple "
        "unmatching values (1000, 10))"),
    # any other length that is not one plain decimal number
    "Content-Length not a number": (
        lambda: cut_reply("Content-Length: unknown"), NOT_A_LENGTH % "unknown"),
    "negative Content-Length": (lambda: cut_reply("Content-Length: -1"), NOT_A_LENGTH % "-1"),
    "hexadecimal Content-Length": (
        lambda: cut_reply("Content-Length: 0x3e8"), NOT_A_LENGTH % "0x3e8"),
    "Content-Length with a sign": (
        lambda: cut_reply("Content-Length: +1000"), NOT_A_LENGTH % "+1000"),
    "Content-Lengths one not a number": (
        lambda: cut_reply("Content-Length: 1000, x"), NOT_A_LENGTH % "1000, x"),
    "gzip in two members, chunked": (
        lambda: http_reply(gzip.compress(ANSWER[:1000]) + gzip.compress(ANSWER[1000:]), GZIP,
                           chunked=True), None),
    "deflate": (lambda: http_reply(zlib.compress(ANSWER), DEFLATE), None),
    # without the zlib header and check, the encoding's name written as it may be
    "bare deflate data": (lambda: http_reply(zlib.compress(ANSWER)[2:-4],
                                             ("Content-Encoding", "Deflate")), None),
}
# What a login says of a reply it reads that logs nobody in (a submission's reply is not
# examined).
READ_NO_LOGIN = ("Invalid response", "Invalid authentication token: 204")

MEASURED_REQUESTS = textwrap.dedent("""
    import json, sys, time
    import requests
    from kelo_core import Project, kelo_login, kelo_logout, saas
    from kelo_core.db import models
    from kelo_core.db.models import Config

    url, warm_up, name = sys.argv[1:4]
    saas.REPLY_LIMIT, saas.REQUEST_DEADLINE = int(sys.argv[4]), float(sys.argv[5])
    # Everything a login and a recorded write load, loaded before the measuring starts.
    kelo_login(warm_up, "token")
    Project(name + "-warm-up")

    def memory(field):
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status
                        if line.startswith(field + ":"))

    def measured(request):
        with open("/proc/self/clear_refs", "w") as peak:
            peak.write("5")  # the peak starts again from what the process holds now
        before, started = memory("VmRSS"), time.monotonic()
        outcome = request()
        return {"outcome": outcome, "seconds": time.monotonic() - started,
                "growth": memory("VmHWM") - before}

    def login():
        result = kelo_login(url, "token")
        return [result.connected, result.message]

    def submission():
        with models.get_session() as session:
            Config.set(session, saas.SERVER_URL, url)
            Config.set(session, saas.SERVER_TOKEN, "token")
        try:
            Project(name)
        except requests.ConnectionError as e:
            return [type(e).__name__, str(e)]
        finally:
            kelo_logout()

    print(json.dumps({"login": measured(login), "submission": measured(submission)}))
""")


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"),
                    reason="the peak memory of a process is read from Linux's /proc")
@pytest.mark.parametrize("reply, refusal", list(REPLIES.values()), ids=list(REPLIES))
def test_a_reply_is_decoded_within_the_bounds_or_refused(reply, refusal):
    server = Flood(reply(), b"")
    name = unique("encoded")
    env = dict(os.environ, PYTHONPATH=BUILD_DIR)
    if "ASAN_OPTIONS" in env:
        # AddressSanitizer keeps freed memory aside to catch its use: the peak would count
        # every byte ever allocated, not what is held at once.
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    try:
        done = subprocess.run(
            [sys.executable, "-c", MEASURED_REQUESTS, server.url, "http://127.0.0.1:%d"
             % closed_port(), name, str(CHILD_LIMIT), str(CHILD_DEADLINE)],
            env=env, text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    finally:
        server.close()
    assert done.returncode == 0, done.stdout
    measures = json.loads(done.stdout.strip().splitlines()[-1])
    login, submission = measures["login"]["outcome"], measures["submission"]["outcome"]
    if refusal is None:
        assert login == [True, CONNECTED] and submission is None
    elif refusal in READ_NO_LOGIN:
        assert login == [False, refusal] and submission is None
    else:
        assert login == [False, "Failed to connect to %s: %s" % (server.url, refusal)]
        assert submission == ["ConnectionError", refusal]
    for request in measures.values():
        assert request["seconds"] < CHILD_DEADLINE
        # the body, and for an answer the decoder's text and what it makes of it
        assert request["growth"] < 8 * CHILD_LIMIT, request
    with models.get_session() as session:
        assert session.query(ProjectRecord).filter_by(name=name).count() == 1
