// The dashboard login in texts: a configuration row's text form and the client's messages mask
// the address's password and hide the token; errors and SQL log records of statements about
// its configuration rows show no values.
#include "kelo_core/db/login_secrets.hpp"

namespace kelo {
namespace db {
namespace {

// The configuration rows of the dashboard login.
constexpr const char* kTokenKey = "dashboard.token";
constexpr const char* kServerKey = "dashboard.server";
constexpr const char* kLoginRowKeys[] = {kTokenKey, kServerKey};
constexpr const char* kHidden = "********";

constexpr const char* kFilterName = "_hide_logged_login_values";

bool names_login_row(const std::string& text) {
  for (const char* key : kLoginRowKeys) {
    if (text.find(key) != std::string::npos) return true;
  }
  return false;
}

// handle_error: the error of a statement about a login row keeps its statement, not its
// parameters.
void hide_login_parameters(py::object context) {
  py::object error = context.attr("sqlalchemy_exception");
  if (error.is_none() || !truthy(error.attr("params")) || !names_login_row(str(error))) return;
  error.attr("hide_parameters") = true;
  error.attr("params") = py::str("hidden");
}

// Filter of the engine's logger: a record that shows the values of a login row (a statement's
// parameters, a row read: the record's arguments) shows that they are hidden instead; the
// statements themselves are logged as they are. Never fails a statement.
bool hide_logged_login_values(py::object record) {
  try {
    py::object args = record.attr("args");
    if (!truthy(args) || !names_login_row(str(record.attr("getMessage")()))) return true;
    const bool has_timing = str(record.attr("msg")).rfind("[%s]", 0) == 0 &&
                            PyTuple_Check(args.ptr()) && py::len(args) > 0;
    record.attr("msg") = has_timing
                             ? "[%s] [SQL parameters hidden: they hold a dashboard login setting]"
                             : "[hidden: it holds a dashboard login setting]";
    record.attr("args") = has_timing ? py::make_tuple(args[py::int_(0)]) : py::tuple();
  } catch (py::error_already_set&) {
  }
  return true;
}

}  // namespace

std::string mask_password(const std::string& text, py::handle address) {
  const std::string netloc = str(import("urllib.parse").attr("urlparse")(address).attr("netloc"));
  const auto at = netloc.rfind('@');
  if (at == std::string::npos) return text;
  const std::string userinfo = netloc.substr(0, at + 1);
  const auto colon = userinfo.find(':');
  if (colon == std::string::npos) return text;
  const std::string shown = userinfo.substr(0, colon) + ":***@";
  std::string out;
  std::size_t from = 0;
  for (auto pos = text.find(userinfo); pos != std::string::npos;
       pos = text.find(userinfo, from)) {
    out.append(text, from, pos - from).append(shown);
    from = pos + userinfo.size();
  }
  return out.append(text, from, std::string::npos);
}

std::string shown_config_value(py::handle key, py::handle value) {
  if (value.is_none() || !PyUnicode_Check(key.ptr())) return str(value);
  const std::string name = str(key);
  if (name == kTokenKey) return kHidden;
  if (name != kServerKey || !PyUnicode_Check(value.ptr())) return str(value);
  try {
    return mask_password(str(value), value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return kHidden;  // no address to find the password in: none of it is shown
  }
}

void hide_login_values(py::handle models, const py::object& engine) {
  import("sqlalchemy.event")
      .attr("listen")(engine, "handle_error",
                      function("hide_login_parameters", &hide_login_parameters));
  if (!py::hasattr(models, kFilterName)) {
    models.attr(kFilterName) =
        function("hide_logged_login_values", &hide_logged_login_values, py::arg("record"));
  }
  py::object filter = models.attr(kFilterName);
  py::object logger = engine.attr("logger");
  if (py::hasattr(logger, "logger")) logger = logger.attr("logger");  // an echoing engine's
  if (!contains(logger.attr("filters"), filter)) logger.attr("addFilter")(filter);
}

}  // namespace db
}  // namespace kelo
