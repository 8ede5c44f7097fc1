// kelo_core.saas: the dashboard client. A login checks the token against the dashboard and
// stores the dashboard's address and the token in the configuration table, so that it holds
// in every later process on the same database; while an address is stored, every record the
// database handlers write is sent to the dashboard as an object tree (kelo_core.saas.serialize).
//
// Both requests go through `requests` and never follow a redirect; each has the time-outs of
// REQUEST_TIMEOUT (connect, read), must have its whole reply within REQUEST_DEADLINE of its
// start and may read back at most REPLY_LIMIT bytes, all read when the request is made. A
// request goes only to an address that Python's URL parser and the HTTP client read alike; the
// token is sent over plain http:// only when the host the client connects to is one of this
// machine's own loopback addresses, and such a request never goes through a proxy. The token
// is never logged or shown, and a password written in the server address is masked in every
// message.
#include "kelo_core/bind/common.hpp"
#include "kelo_core/db/login_secrets.hpp"
#include "kelo_core/db/models_engine.hpp"
#include "kelo_core/saas/reply_body.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace kelo {
namespace {

constexpr const char* kTestPath = "/api/test-token";
constexpr const char* kSubmitPath = "/api/submit";
constexpr const char* kConnected =
    "Connection successful. Projects and pipelines will be displayed in the dashboard. "
    "\xF0\x9F\x98\x80";

py::object logger() { return import("logging").attr("getLogger")("kelo_core.saas"); }

py::object url_parse(py::handle address) {
  return import("urllib.parse").attr("urlparse")(address);
}

py::object url_join(py::handle base, const char* path) {
  return import("urllib.parse").attr("urljoin")(base, path);
}

// The address reduced to its scheme (lower-cased by the parser) and network location (user
// information, host and port as written).
py::str reduced_address(py::handle server) {
  py::object parsed = url_parse(server);
  return py::str(str(parsed.attr("scheme")) + "://" + str(parsed.attr("netloc")));
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  try {
    return import("ipaddress").attr("ip_address")(host).attr("is_loopback").cast<bool>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return false;
  }
}

// ---- where a request goes ----------------------------------------------------------------------
//
// The address is read twice: by Python's URL parser, which the login uses to reduce it and to
// find its password, and by the HTTP client, urllib3 through requests, which connects. The two
// do not always agree (urllib3 ends the host part at a backslash, the other parser at the last
// '@' before a '/'), and an address they read apart could pass a check made on one reading and
// send the token to the host of the other. A request therefore goes only to an address that
// both read with the same user information, host and port, and the plain-HTTP check reads the
// host the client connects to.

enum class Verdict {
  kSend,          // the request may go
  kUnreadable,    // either parser refuses the address
  kReadTwoWays,   // the two read another user information, host or port in it
  kNotHttp,       // neither http:// nor https://: the client has no transport for it
  kPlainOffMachine,  // plain http:// to a host that is not this machine's loopback
};

struct Destination {
  Verdict verdict = Verdict::kSend;
  bool plain_loopback = false;  // plain http:// to this machine's own loopback addresses
};

py::object unquoted(py::handle text) { return import("urllib.parse").attr("unquote")(text); }

// A host without the brackets of an IPv6 address, lower-cased.
std::string bare_host(const std::string& host) {
  std::string bare = host.size() >= 2 && host.front() == '[' && host.back() == ']'
                         ? host.substr(1, host.size() - 2)
                         : host;
  std::transform(bare.begin(), bare.end(), bare.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return bare;
}

// The user information (before the last '@') of an authority, or none.
py::object userinfo_of(py::handle netloc) {
  py::tuple parts = netloc.attr("rpartition")("@");
  return str(parts[1]).empty() ? py::none() : py::object(parts[0]);
}

bool same_text(py::handle a, py::handle b) {
  if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
  return unquoted(a).equal(unquoted(b));  // (the client percent-encodes what it sends)
}

// The place (from 1) of the first lone surrogate in the text `value`, or 0. Undecodable bytes
// of an environment variable or a command-line argument become such characters; no request
// can send them, and no message may show them (nor the rest of a secret around them).
Py_ssize_t lone_surrogate(py::handle value) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(value.ptr(), i);
    if (c >= 0xD800 && c <= 0xDFFF) return i + 1;
  }
  return 0;
}

// Where a request to `url` goes, and whether it may.
Destination destination(py::handle url) {
  // (No request can send a lone surrogate.)
  if (!PyUnicode_Check(url.ptr()) || lone_surrogate(url)) return {Verdict::kUnreadable};
  py::object requests = import("requests");
  py::object parsed, port;
  try {
    parsed = url_parse(url);
    port = parsed.attr("port");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return {Verdict::kUnreadable};
  }
  const std::string scheme = str(parsed.attr("scheme"));
  if (scheme != "http" && scheme != "https") return {Verdict::kNotHttp};
  py::object target;
  try {
    py::object prepared = requests.attr("models").attr("PreparedRequest")();
    prepared.attr("prepare_url")(url, py::none());
    target = import("urllib3.util").attr("parse_url")(prepared.attr("url"));
  } catch (py::error_already_set& e) {
    if (!e.matches(requests.attr("RequestException")) && !e.matches(PyExc_ValueError) &&
        !e.matches(import("urllib3.exceptions").attr("LocationParseError"))) {
      throw;
    }
    return {Verdict::kUnreadable};
  }
  py::object hostname = parsed.attr("hostname");
  py::object host = target.attr("host");
  if (hostname.is_none() || host.is_none()) return {Verdict::kUnreadable};
  // The client writes a host beyond ASCII in its IDNA form, as requests encodes it.
  if (!PyUnicode_IS_ASCII(hostname.ptr())) {
    try {
      hostname = requests.attr("models").attr("PreparedRequest").attr("_get_idna_encoded_host")(
          hostname);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_UnicodeError)) throw;
      return {Verdict::kUnreadable};
    }
  }
  const std::string connected_host = bare_host(str(host));
  // (Compared decoded: the client decodes an IPv6 zone written as "%25", as RFC 6874 has it.)
  const bool same = bare_host(str(unquoted(hostname))) == bare_host(str(unquoted(host))) &&
                    port.equal(target.attr("port")) &&
                    same_text(userinfo_of(parsed.attr("netloc")), target.attr("auth"));
  if (!same) return {Verdict::kReadTwoWays};
  if (str(target.attr("scheme")) != "http") return {};
  if (!is_loopback_host(connected_host)) return {Verdict::kPlainOffMachine};
  return {Verdict::kSend, true};
}

// Why no request may go to an address of the verdict kUnreadable, kReadTwoWays or kNotHttp.
std::string unusable_address(Verdict verdict) {
  switch (verdict) {
    case Verdict::kUnreadable:
      return "it cannot be read as a URL";
    case Verdict::kReadTwoWays:
      return "the HTTP client would read another user, host or port in it than it shows";
    default:
      return "it is not an http:// or https:// address";
  }
}

// ---- the bounds of a request -----------------------------------------------------------------
//
// REQUEST_TIMEOUT bounds each wait on the socket, not the whole request: a dashboard that sends
// a byte now and then could hold the caller as long as it liked, and one that sends without end
// could make it hold any amount of memory. A request therefore has a deadline
// (REQUEST_DEADLINE from its start) and a size limit for what it reads back (REPLY_LIMIT
// bytes), kept in one dictionary that every connection it opens shares. Its connect wait is the
// smaller of the connect limit and the time left. Every reply (a proxy's answer to a tunnel
// request included) reads the socket through a `_BoundedReader`, which gives each read at most
// the time left and the bytes the limit still allows, and fails once the deadline has passed or
// the limit is exceeded; a reply whose Content-Length exceeds the limit is refused before its
// body is read, and the body is decoded here a bounded chunk at a time, its decoded bytes held
// to the same limit; a reply encoded more than once, or in a coding the client does not
// decode, is refused unread. Nothing runs beside the caller's thread.

constexpr const char* kDeadline = "deadline";  // time.monotonic() by which the reply is in
constexpr const char* kLimit = "limit";        // bytes the request may read back
constexpr const char* kReceived = "received";  // bytes it has read back so far
constexpr const char* kTooLarge = "too_large";  // whether a reply exceeded the limit

double now() { return saas::monotonic_now(); }

std::string reply_too_large(const py::dict& bounds) {
  return "the reply exceeds the limit of " + str(bounds[kLimit]) +
         " bytes (kelo_core.saas.REPLY_LIMIT)";
}

[[noreturn]] void refuse_reply(py::dict bounds) {
  bounds[kTooLarge] = true;
  raise(PyExc_OSError, reply_too_large(bounds));
}

// The reader of one reply: `inner` is the reply's own reader of the socket `sock`, whose time-
// out (the per-read limit) it keeps as the longest wait of a read; `bounds` are the request's.
void reader_init(py::object self, py::object inner, py::object sock, py::dict bounds) {
  self.attr("_inner") = inner;
  self.attr("_sock") = sock;
  self.attr("_bounds") = bounds;
  self.attr("_wait") = sock.attr("gettimeout")();
}

py::object reader_readinto(py::object self, py::object buffer) {
  py::dict bounds = self.attr("_bounds");
  const double left = bounds[kDeadline].cast<double>() - now();
  if (left <= 0) raise(PyExc_TimeoutError, "the request's deadline has passed");
  const long long received = bounds[kReceived].cast<long long>();
  const long long room = bounds[kLimit].cast<long long>() - received;
  if (room < 0) refuse_reply(bounds);
  py::object wait = self.attr("_wait");
  self.attr("_sock").attr("settimeout")(wait.is_none() ? left
                                                        : std::min(wait.cast<double>(), left));
  // One byte past the limit at most: enough to tell that the reply exceeds it.
  py::object into = buffer;
  if (room < static_cast<long long>(py::len(buffer)) - 1) {
    into = py::memoryview(buffer)[py::slice(0, static_cast<py::ssize_t>(room + 1), 1)];
  }
  py::object got = self.attr("_inner").attr("raw").attr("readinto")(into);
  if (got.is_none()) return got;
  bounds[kReceived] = received + got.cast<long long>();
  if (got.cast<long long>() > room) refuse_reply(bounds);
  return got;
}

// The reply class of a connection, wrapped: its replies read through a _BoundedReader.
py::object bounded_replies(py::handle mod, py::object reply_class, py::dict bounds) {
  return function("response_class", [mod, reply_class, bounds](py::object sock, py::args args,
                                                               py::kwargs kwargs) {
    py::object reply = reply_class(sock, *args, **kwargs);
    py::object reader = mod.attr("_BoundedReader")(reply.attr("fp"), sock, bounds);
    reply.attr("fp") = import("io").attr("BufferedReader")(reader);
    return reply;
  });
}

// Makes the connections that `pool` (urllib3's connection pool) opens read their replies
// within the request's bounds.
void use_bounds(py::handle mod, py::object pool, py::dict bounds) {
  if (py::hasattr(pool, "_kelo_bounds")) return;
  pool.attr("_kelo_bounds") = bounds;
  py::object connection_class = pool.attr("ConnectionCls");
  pool.attr("ConnectionCls") = function(
      "ConnectionCls", [mod, connection_class, bounds](py::args args, py::kwargs kwargs) {
        py::object connection = connection_class(*args, **kwargs);
        connection.attr("response_class") =
            bounded_replies(mod, connection.attr("response_class"), bounds);
        return connection;
      });
}

// The session's transport adapters hand every pool they pick to use_bounds (requests picks
// the pool of a request through one of these two methods, depending on its version).
void apply_bounds(py::handle mod, py::object session, py::dict bounds) {
  for (py::handle adapter : session.attr("adapters").attr("values")()) {
    for (const char* picker : {"get_connection", "get_connection_with_tls_context"}) {
      if (!py::hasattr(adapter, picker)) continue;
      py::object pick = adapter.attr(picker);
      adapter.attr(picker) = function(picker, [mod, pick, bounds](py::args args,
                                                                   py::kwargs kwargs) {
        py::object pool = pick(*args, **kwargs);
        use_bounds(mod, pool, bounds);
        return pool;
      });
    }
  }
}

// A reply that announces a body over the limit is refused before it is read.
void refuse_announced_excess(py::dict bounds, py::object reply) {
  // (None announced, or chunked: the bytes are counted as they come.)
  const std::optional<long long> announced = saas::expected_length(reply);
  if (!announced || *announced <= bounds[kLimit].cast<long long>()) return;
  reply.attr("close")();
  refuse_reply(bounds);
}

// Response hook: reads the body of the reply (sent with stream=True) within the bounds, decoded
// (saas/reply_body.cpp), and keeps it as the reply's content. It runs before requests looks at
// the reply, which matters for a redirection: requests reads the body of one it does not
// follow on its own, decoded by urllib3 without any bound. A reply the client cannot use (its
// encoding, its damaged compressed data, a body that breaks off) fails the request as an
// unreachable dashboard does.
py::object take_reply(py::dict bounds, py::object reply) {
  try {
    refuse_announced_excess(bounds, reply);
    reply.attr("_content") = saas::read_body(reply, bounds[kDeadline].cast<double>(),
                                             bounds[kLimit].cast<long long>());
  } catch (saas::BodyTooLarge&) {
    reply.attr("close")();
    refuse_reply(bounds);
  } catch (saas::UnusableBody& e) {
    reply.attr("close")();
    raise(import("requests").attr("ConnectionError"), e.what());
  }
  reply.attr("_content_consumed") = true;
  return py::none();
}

// `text` encoded by `codec`, or none when the codec cannot write it.
py::object encoded(py::handle text, const char* codec) {
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), codec, nullptr);
  if (bytes == nullptr) PyErr_Clear();
  return bytes == nullptr ? py::none() : py::reinterpret_steal<py::object>(bytes);
}

// The credentials of the address's user information ("user:password@") as UTF-8 bytes, for
// the request to send, where requests would send them as Latin-1 and fail on a character
// Latin-1 cannot write (with an error that holds the password); none where requests can send
// them itself, so that credentials Latin-1 writes keep the bytes they always had.
py::object utf8_credentials(py::handle url) {
  py::tuple pair = import("requests.utils").attr("get_auth_from_url")(url);
  bool latin1 = true;
  for (py::handle part : pair) {
    if (!PyUnicode_Check(part.ptr())) return py::none();
    latin1 = latin1 && !encoded(part, "latin-1").is_none();
  }
  if (latin1) return py::none();
  py::list utf8;
  for (py::handle part : pair) {
    py::object bytes = encoded(part, "utf-8");
    if (bytes.is_none()) {
      // A lone surrogate, which no encoding writes. (A login refuses such an address; one
      // stored by other means fails here, without showing it.)
      raise(import("requests").attr("exceptions").attr("InvalidURL"),
            "the user information of the dashboard's address is not valid text");
    }
    utf8.append(bytes);
  }
  return py::tuple(utf8);
}

std::string deadline_passed(py::handle allowed, bool connecting) {
  return std::string(connecting ? "no connection" : "no complete reply") +
         " within the deadline of " + str(builtins_attr("format")(allowed, "g")) +
         " s (kelo_core.saas.REQUEST_DEADLINE)";
}

py::object post(py::handle mod, py::handle url, py::handle body) {
  py::object requests = import("requests");
  py::object timeout = mod.attr("REQUEST_TIMEOUT");
  py::object allowed = mod.attr("REQUEST_DEADLINE");
  const double deadline = now() + py::float_(allowed).cast<double>();
  py::dict bounds;
  bounds[kDeadline] = deadline;
  // (A limit past what a count of bytes can hold is no limit.)
  bounds[kLimit] = builtins_attr("min")(py::int_(mod.attr("REPLY_LIMIT")),
                                        std::numeric_limits<long long>::max() - 1);
  bounds[kReceived] = 0;
  bounds[kTooLarge] = false;

  // The connect wait: the connect limit (the first of a (connect, read) pair, or the one
  // number for both), or the time left when that is shorter.
  const bool pair = PyTuple_Check(timeout.ptr()) && py::len(timeout) == 2;
  py::object connect = pair ? py::object(timeout[py::int_(0)]) : timeout;
  py::object read = pair ? py::object(timeout[py::int_(1)]) : timeout;
  const double left = deadline - now();
  if (left <= 0) raise(requests.attr("ConnectTimeout"), deadline_passed(allowed, true));
  const bool deadline_bounds_connect =
      connect.is_none() || py::float_(connect).cast<double>() >= left;
  if (deadline_bounds_connect) connect = py::float_(left);

  // A session of its own for each request, as requests.post makes one. To a plain http://
  // address on this machine, a proxy named in the environment would receive the token
  // unencrypted: that session ignores the environment and sends the request straight there.
  py::object session = requests.attr("Session")();
  if (destination(url).plain_loopback) session.attr("trust_env") = false;
  // Only the encodings the client decodes itself (requests would offer more when it can).
  session.attr("headers")["Accept-Encoding"] = saas::kAcceptEncoding;
  apply_bounds(mod, session, bounds);
  py::dict hooks;
  hooks["response"] = function("take_reply", [bounds](py::object reply, py::kwargs) {
    return take_reply(bounds, reply);
  }, py::arg("reply"));
  py::object reply;
  try {
    py::object auth = utf8_credentials(url);
    reply = with_context(session, [&](py::object s) {
      return s.attr("post")(url, "json"_a = body, "allow_redirects"_a = false,
                            "timeout"_a = py::make_tuple(connect, read), "hooks"_a = hooks,
                            "stream"_a = true, "auth"_a = auth);
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // Whatever failed after a reply exceeded the limit failed because it did.
    if (truthy(bounds[kTooLarge])) {
      raise_in_handler(requests.attr("ConnectionError"), reply_too_large(bounds), e);
    }
    // Content-Length values that differ: urllib3 refuses the reply before take_reply sees it
    // (and requests raises InvalidHeader). Such a reply is unusable, as take_reply names any
    // other length it cannot read.
    if (e.matches(requests.attr("exceptions").attr("InvalidHeader"))) {
      py::tuple args = e.value().attr("args");
      if (py::len(args) > 0 &&
          is_instance(args[0], import("urllib3.exceptions").attr("InvalidHeader"))) {
        raise_in_handler(requests.attr("ConnectionError"),
                         "the reply's Content-Length cannot be read (" + str(args[0]) + ")", e);
      }
    }
    const bool failed = e.matches(requests.attr("RequestException")) ||
                        e.matches(PyExc_TimeoutError);
    if (!failed) throw;
    // The request failed because its time was up: a time-out, as a silent dashboard's.
    const bool connecting = e.matches(requests.attr("ConnectTimeout"));
    if (connecting ? !deadline_bounds_connect : now() < deadline) throw;
    raise_in_handler(requests.attr(connecting ? "ConnectTimeout" : "Timeout"),
                     deadline_passed(allowed, connecting), e);
  }
  // A redirection whose body exceeded the limit comes back from requests as a reply all the
  // same (it drops the body): the request fails.
  if (truthy(bounds[kTooLarge])) {
    reply.attr("close")();
    raise(requests.attr("ConnectionError"), reply_too_large(bounds));
  }
  return reply;
}

py::object config_class() { return import("kelo_core.db.models").attr("Config"); }

py::object session_context() { return import("kelo_core.db.models").attr("get_session")(); }

void require_text(py::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError, std::string("kelo_login: the ") + what + " must be text, not " +
                               type_name(value));
  }
}

py::object login(py::handle mod, py::object server, py::object token) {
  require_text(server, "server");
  require_text(token, "token");
  py::object result_cls = mod.attr("LoginResult");
  auto failed = [&](const std::string& message) { return result_cls(false, message); };
  for (const auto& [value, what] : {std::pair{server, "server address"}, {token, "token"}}) {
    if (const Py_ssize_t at = lone_surrogate(value)) {
      return failed(std::string("Invalid ") + what + ": character " + std::to_string(at) +
                    " is a lone surrogate, which bytes that are not UTF-8 become in Python "
                    "text; nothing was sent or stored");
    }
  }

  // (Python's URL parser refuses some addresses with an error that shows them whole.)
  if (destination(server).verdict == Verdict::kUnreadable) {
    return failed("Invalid server address: " + unusable_address(Verdict::kUnreadable) +
                  "; nothing was sent or stored");
  }
  py::str reduced = reduced_address(server);
  py::object url = url_join(reduced, kTestPath);
  switch (const Verdict verdict = destination(url).verdict) {
    case Verdict::kSend:
    // (requests refuses it without sending anything; the failure result names what it said,
    // the password masked)
    case Verdict::kNotHttp:
      break;
    case Verdict::kPlainOffMachine:
      return failed("Refusing to send the token over unencrypted HTTP to " +
                    db::mask_password(str(reduced), server) + "; use https://");
    case Verdict::kUnreadable:
    case Verdict::kReadTwoWays:
      return failed("Invalid server address: " + unusable_address(verdict) +
                    "; nothing was sent or stored");
  }
  py::dict body;
  body["token"] = token;
  py::object reply;
  try {
    reply = post(mod, url, body);
  } catch (py::error_already_set& e) {
    if (!e.matches(import("requests").attr("RequestException"))) throw;
    // (Masked by the address as given: its reduced form loses its user information when it
    // has no scheme.)
    return failed(
        db::mask_password("Failed to connect to " + str(reduced) + ": " + str(e.value()), server));
  }
  py::object status = reply.attr("status_code");
  if (!status.equal(py::int_(200))) return failed("Invalid authentication token: " + str(status));

  // The body as JSON, which is UTF-8 (or UTF-16/32, as the decoder detects): a reply that is
  // not, or nests deeper than the decoder can follow, is no answer. (requests' reply.json()
  // would guess the character set of such a body, which takes over a minute for 10 MiB, and
  // lets the decoder's RecursionError through.)
  py::object answer;
  try {
    answer = import("json").attr("loads")(reply.attr("content"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
    return failed("Invalid response");
  }
  if (!PyDict_Check(answer.ptr()) || !answer.contains("uuid")) return failed("Invalid response");
  py::object remote_uuid = answer["uuid"];

  const bool same_database =
      with_context(session_context(), [&](py::object session) -> bool {
        py::object Config = config_class();
        py::object local_uuid = Config.attr("get")(session, Config.attr("UUID"));
        if (!PyUnicode_Check(local_uuid.ptr())) raise_args(PyExc_AssertionError, py::tuple());
        if (remote_uuid.equal(local_uuid)) return true;
        // Address and token are one login: stored together or not at all.
        db::set_config_rows(Config, session, {{mod.attr("SERVER_URL"), reduced},
                                              {mod.attr("SERVER_TOKEN"), token}});
        return false;
      });
  if (same_database) return failed("Cannot login to the same database!");

  py::object cache = mod.attr(db::kLoginCache);
  cache["server"] = reduced;
  cache["token"] = token;
  return result_cls(true, kConnected);
}

void logout(py::handle mod) {
  with_context(session_context(), [&](py::object session) {
    db::set_config_rows(config_class(), session, {{mod.attr("SERVER_URL"), py::none()},
                                                  {mod.attr("SERVER_TOKEN"), py::none()}});
  });
  // Once both are forgotten on disk, and not before: a logout that fails keeps the login.
  py::object cache = mod.attr(db::kLoginCache);
  cache["server"] = py::none();
  cache["token"] = py::none();
}

// Both rows are read in one statement, which sees them as one moment left them: never one
// login's address beside another's token that a login of another process committed between
// two reads. A missing row reads as none.
py::tuple server_config(py::handle mod) {
  py::object cache = mod.attr(db::kLoginCache);
  if (!truthy(cache["server"])) {
    py::object server_key = mod.attr("SERVER_URL"), token_key = mod.attr("SERVER_TOKEN");
    py::dict stored;
    with_context(session_context(), [&](py::object session) {
      py::object Config = config_class();
      py::object rows = session.attr("query")(Config.attr("key"), Config.attr("value"))
                            .attr("filter")(Config.attr("key").attr("in_")(
                                py::make_tuple(server_key, token_key)));
      for (py::handle row : rows) stored[row[py::int_(0)]] = row[py::int_(1)];
    });
    cache["server"] = stored.attr("get")(server_key);
    cache["token"] = stored.attr("get")(token_key);
  }
  return py::make_tuple(cache["server"], cache["token"]);
}

void submit_record(py::handle mod, py::object record) {
  py::object config = mod.attr("get_server_config")();
  py::object server = config[py::int_(0)];
  py::object token = config[py::int_(1)];
  if (server.is_none()) return;
  // (The address itself first: joining a path to one Python's parser refuses would raise an
  // error that shows it.)
  Verdict verdict = destination(server).verdict;
  py::object url;
  if (verdict != Verdict::kUnreadable) {
    url = url_join(server, kSubmitPath);
    verdict = destination(url).verdict;
  }
  switch (verdict) {
    case Verdict::kSend:
      break;
    case Verdict::kPlainOffMachine:
      logger().attr("warning")(
          "Not sending the record to the dashboard at " + db::mask_password(str(server), server) +
          ": the token travels over unencrypted HTTP only to this machine; log in again with "
          "an https:// address");
      return;
    case Verdict::kUnreadable:
    case Verdict::kReadTwoWays:
    case Verdict::kNotHttp:  // (requests would raise an error that shows the whole address)
      logger().attr("warning")("Not sending the record to the dashboard: its stored address "
                               "is unusable (" + unusable_address(verdict) + "); log in again");
      return;
  }
  py::object tree = with_context(session_context(), [&](py::object session) {
    session.attr("add")(record);
    return import("kelo_core.saas.serialize").attr("create_object_tree")(record);
  });
  py::dict body;
  body["record"] = tree;
  body["token"] = token;
  mod.attr("_submit_data_to_server")(url, body);
}

void init_saas(py::module_&) {
  py::options options;
  options.disable_function_signatures();

  py::module_ m = module("saas");
  mark_package(m);
  m.doc() = "Define methods for communicating with a remote dashboard.";
  m.attr("SERVER_URL") = "dashboard.server";
  m.attr("SERVER_TOKEN") = "dashboard.token";
  // Seconds allowed for connecting to the dashboard and for each wait on its reply.
  m.attr("REQUEST_TIMEOUT") = py::make_tuple(10.0, 60.0);
  // Seconds from the start of a request by which its whole reply must have arrived.
  m.attr("REQUEST_DEADLINE") = 120.0;
  // Bytes a request may read back (status line and headers included): 10 MiB.
  m.attr("REPLY_LIMIT") = 10 * 1024 * 1024;
  py::dict config;
  config["server"] = py::none();
  config["token"] = py::none();
  m.attr(db::kLoginCache) = config;
  py::handle mod = m;

  {
    py::dict ns;
    ns["__doc__"] =
        "Reads a dashboard's reply, each read bounded by the request's deadline and reply limit.";
    py::object Reader =
        make_class(m, "_BoundedReader", py::make_tuple(import("io").attr("RawIOBase")), ns,
                   import("abc").attr("ABCMeta"));
    py::handle reader_cls = Reader;
    def_method(Reader, "__init__", &reader_init, py::arg("inner"), py::arg("sock"),
               py::arg("bounds"));
    def_method(Reader, "readable", [](py::object) { return true; });
    def_method(Reader, "readinto", &reader_readinto, py::arg("buffer"));
    def_method(Reader, "fileno", [](py::object self) {
      return self.attr("_inner").attr("fileno")();
    });
    def_method(Reader, "close", [reader_cls](py::object self) {
      if (!truthy(self.attr("closed"))) self.attr("_inner").attr("close")();
      kelo::super(reader_cls, self).attr("close")();
    });
  }

  py::dict ns;
  ns["__doc__"] =
      "The result of a login: `connected` and the `message` for the user. In a notebook it "
      "shows as its message.";
  py::object LoginResult = make_class(m, "LoginResult", py::tuple(), ns);
  def_method(LoginResult, "__init__", [](py::object self, py::object connected,
                                         py::object message) {
    self.attr("connected") = connected;
    self.attr("message") = message;
  }, py::arg("connected"), py::arg("message"));
  def_method(LoginResult, "__repr__",
             [](py::object self) { return py::str(self.attr("message")); });

  def_function(m, "kelo_login", [mod](py::object server, py::object token) {
    return login(mod, server, token);
  }, py::arg("server"), py::arg("token"),
     "Set the login details so that pipeline details are submitted to the given server.\n\n"
     "server: the dashboard server to connect to; token: the authentication token to use.");
  def_function(m, "kelo_logout", [mod]() { logout(mod); }, "Remove authentication config");
  def_function(m, "get_server_config", [mod]() { return server_config(mod); },
               "Return (server, token)");
  def_function(m, "submit_record_to_dashboard", [mod](py::object record) {
    submit_record(mod, record);
  }, py::arg("record"), "Submit a record to the dashboard");
  def_function(m, "_submit_data_to_server", [mod](py::object url, py::object json_data) {
    post(mod, url, json_data);
  }, py::arg("url"), py::arg("json_data"), "Submit data to the server");
}

}  // namespace
KELO_MODULE_INIT(order::kSaas, init_saas);
}  // namespace kelo
