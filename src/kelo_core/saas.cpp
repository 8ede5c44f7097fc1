// kelo_core.saas: the dashboard client. A login checks the token against the dashboard and
// stores the dashboard's address and the token in the configuration table, so that it holds
// in every later process on the same database; while an address is stored, every record the
// database handlers write is sent to the dashboard as an object tree (kelo_core.saas.serialize).
//
// Both requests go through `requests` and never follow a redirect; each has the time-outs of
// REQUEST_TIMEOUT (connect, read) and must have its whole reply within REQUEST_DEADLINE of its
// start, both read when the request is made. The token is sent over plain
// http:// only to this machine's own loopback addresses, and such a request never goes through
// a proxy; it is never logged or shown, and a password written in the server address is masked
// in every message.
#include "kelo_core/bind/common.hpp"
#include "kelo_core/db/login_secrets.hpp"

#include <algorithm>

namespace kelo {
namespace {

constexpr const char* kConfigName = "__current_config";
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

bool is_loopback_host(py::handle host) {
  if (host.is_none()) return false;
  if (str(host) == "localhost") return true;
  try {
    return import("ipaddress").attr("ip_address")(host).attr("is_loopback").cast<bool>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return false;
  }
}

// True when sending the token to `address` would carry it unencrypted off this machine.
bool plain_http_off_machine(py::handle address) {
  py::object parsed = url_parse(address);
  return str(parsed.attr("scheme")) == "http" && !is_loopback_host(parsed.attr("hostname"));
}

// True for a plain http:// address on this machine's loopback interface.
bool plain_http_loopback(py::handle address) {
  py::object parsed = url_parse(address);
  return str(parsed.attr("scheme")) == "http" && is_loopback_host(parsed.attr("hostname"));
}

// ---- the deadline of a request ---------------------------------------------------------------
//
// REQUEST_TIMEOUT bounds each wait on the socket, not the whole reply: a dashboard that sends
// a byte now and then could hold the caller as long as it liked. Every connection a request
// opens reads its replies (a proxy's answer to a tunnel request included) through a
// `_DeadlineReader`, which gives each read of the socket at most the time left before the
// request's deadline and fails once the deadline has passed. Nothing runs beside the caller's
// thread.

double now() { return import("time").attr("monotonic")().cast<double>(); }

// The reader of one reply: `inner` is the reply's own reader of the socket `sock`, whose time-
// out (the per-read limit) it keeps as the longest wait of a read.
void reader_init(py::object self, py::object inner, py::object sock, double deadline) {
  self.attr("_inner") = inner;
  self.attr("_sock") = sock;
  self.attr("_deadline") = deadline;
  self.attr("_limit") = sock.attr("gettimeout")();
}

py::object reader_readinto(py::object self, py::object buffer) {
  const double left = self.attr("_deadline").cast<double>() - now();
  if (left <= 0) raise(PyExc_TimeoutError, "the request's deadline has passed");
  py::object limit = self.attr("_limit");
  const double wait = limit.is_none() ? left : std::min(limit.cast<double>(), left);
  self.attr("_sock").attr("settimeout")(wait);
  return self.attr("_inner").attr("raw").attr("readinto")(buffer);
}

// The reply class of a connection, wrapped: its replies read through a _DeadlineReader.
py::object deadline_replies(py::handle mod, py::object reply_class, double deadline) {
  return function("response_class", [mod, reply_class, deadline](py::object sock, py::args args,
                                                                  py::kwargs kwargs) {
    py::object reply = reply_class(sock, *args, **kwargs);
    py::object reader = mod.attr("_DeadlineReader")(reply.attr("fp"), sock, deadline);
    reply.attr("fp") = import("io").attr("BufferedReader")(reader);
    return reply;
  });
}

// Makes the connections that `pool` (urllib3's connection pool) opens read their replies
// within the deadline.
void use_deadline(py::handle mod, py::object pool, double deadline) {
  if (py::hasattr(pool, "_kelo_deadline")) return;
  pool.attr("_kelo_deadline") = deadline;
  py::object connection_class = pool.attr("ConnectionCls");
  pool.attr("ConnectionCls") = function(
      "ConnectionCls", [mod, connection_class, deadline](py::args args, py::kwargs kwargs) {
        py::object connection = connection_class(*args, **kwargs);
        connection.attr("response_class") =
            deadline_replies(mod, connection.attr("response_class"), deadline);
        return connection;
      });
}

// The session's transport adapters hand every pool they pick to use_deadline (requests picks
// the pool of a request through one of these two methods, depending on its version).
void apply_deadline(py::handle mod, py::object session, double deadline) {
  for (py::handle adapter : session.attr("adapters").attr("values")()) {
    for (const char* picker : {"get_connection", "get_connection_with_tls_context"}) {
      if (!py::hasattr(adapter, picker)) continue;
      py::object pick = adapter.attr(picker);
      adapter.attr(picker) = function(picker, [mod, pick, deadline](py::args args,
                                                                     py::kwargs kwargs) {
        py::object pool = pick(*args, **kwargs);
        use_deadline(mod, pool, deadline);
        return pool;
      });
    }
  }
}

py::object post(py::handle mod, py::handle url, py::handle body) {
  py::object requests = import("requests");
  py::object timeout = mod.attr("REQUEST_TIMEOUT");
  py::object allowed = mod.attr("REQUEST_DEADLINE");
  const double deadline = now() + py::float_(allowed).cast<double>();
  // A session of its own for each request, as requests.post makes one. To a plain http://
  // address on this machine, a proxy named in the environment would receive the token
  // unencrypted: that session ignores the environment and sends the request straight there.
  py::object session = requests.attr("Session")();
  if (plain_http_loopback(url)) session.attr("trust_env") = false;
  apply_deadline(mod, session, deadline);
  try {
    return with_context(session, [&](py::object s) {
      return s.attr("post")(url, "json"_a = body, "allow_redirects"_a = false,
                            "timeout"_a = timeout);
    });
  } catch (py::error_already_set& e) {
    const bool failed = e.matches(requests.attr("RequestException")) ||
                        e.matches(PyExc_TimeoutError);
    if (!failed || now() < deadline) throw;
    // The request failed because its time was up: a time-out, as a silent dashboard's.
    raise_in_handler(requests.attr("Timeout"),
                     "no complete reply within the deadline of " +
                         str(builtins_attr("format")(allowed, "g")) +
                         " s (kelo_core.saas.REQUEST_DEADLINE)",
                     e);
  }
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

  py::str reduced = reduced_address(server);
  if (plain_http_off_machine(reduced)) {
    return failed("Refusing to send the token over unencrypted HTTP to " +
                  db::mask_password(str(reduced), reduced) + "; use https://");
  }
  py::dict body;
  body["token"] = token;
  py::object reply;
  try {
    reply = post(mod, url_join(reduced, kTestPath), body);
  } catch (py::error_already_set& e) {
    if (!e.matches(import("requests").attr("RequestException"))) throw;
    return failed(
        db::mask_password("Failed to connect to " + str(reduced) + ": " + str(e.value()), reduced));
  }
  py::object status = reply.attr("status_code");
  if (!status.equal(py::int_(200))) return failed("Invalid authentication token: " + str(status));

  py::object answer;
  try {
    answer = reply.attr("json")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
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
        Config.attr("set")(session, mod.attr("SERVER_URL"), reduced);
        Config.attr("set")(session, mod.attr("SERVER_TOKEN"), token);
        return false;
      });
  if (same_database) return failed("Cannot login to the same database!");

  py::object cache = mod.attr(kConfigName);
  cache["server"] = reduced;
  cache["token"] = token;
  return result_cls(true, kConnected);
}

void logout(py::handle mod) {
  py::object cache = mod.attr(kConfigName);
  cache["server"] = py::none();
  cache["token"] = py::none();
  with_context(session_context(), [&](py::object session) {
    py::object Config = config_class();
    Config.attr("set")(session, mod.attr("SERVER_URL"), py::none());
    Config.attr("set")(session, mod.attr("SERVER_TOKEN"), py::none());
  });
}

py::tuple server_config(py::handle mod) {
  py::object cache = mod.attr(kConfigName);
  if (!truthy(cache["server"])) {
    with_context(session_context(), [&](py::object session) {
      py::object Config = config_class();
      cache["server"] = Config.attr("get")(session, mod.attr("SERVER_URL"));
      cache["token"] = Config.attr("get")(session, mod.attr("SERVER_TOKEN"));
    });
  }
  return py::make_tuple(cache["server"], cache["token"]);
}

void submit_record(py::handle mod, py::object record) {
  py::object config = mod.attr("get_server_config")();
  py::object server = config[py::int_(0)];
  py::object token = config[py::int_(1)];
  if (server.is_none()) return;
  if (plain_http_off_machine(server)) {
    logger().attr("warning")(
        "Not sending the record to the dashboard at " + db::mask_password(str(server), server) +
        ": the token travels over unencrypted HTTP only to this machine; log in again with "
        "an https:// address");
    return;
  }
  py::object tree = with_context(session_context(), [&](py::object session) {
    session.attr("add")(record);
    return import("kelo_core.saas.serialize").attr("create_object_tree")(record);
  });
  py::dict body;
  body["record"] = tree;
  body["token"] = token;
  mod.attr("_submit_data_to_server")(url_join(server, kSubmitPath), body);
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
  py::dict config;
  config["server"] = py::none();
  config["token"] = py::none();
  m.attr(kConfigName) = config;
  py::handle mod = m;

  {
    py::dict ns;
    ns["__doc__"] = "Reads a dashboard's reply, each read bounded by the request's deadline.";
    py::object Reader =
        make_class(m, "_DeadlineReader", py::make_tuple(import("io").attr("RawIOBase")), ns,
                   import("abc").attr("ABCMeta"));
    py::handle reader_cls = Reader;
    def_method(Reader, "__init__", &reader_init, py::arg("inner"), py::arg("sock"),
               py::arg("deadline"));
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
