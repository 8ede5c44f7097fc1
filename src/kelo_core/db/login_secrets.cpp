// The dashboard login in texts: a configuration row's text form and the client's messages mask
// the address's password and hide the token; errors and SQL log records of statements about
// its configuration rows show no values, and no database error shows the login's values.
#include "kelo_core/db/login_secrets.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_set>
#include <vector>

namespace kelo {
namespace db {
namespace {

// The configuration rows of the dashboard login.
constexpr const char* kTokenKey = "dashboard.token";
constexpr const char* kServerKey = "dashboard.server";
constexpr const char* kLoginRowKeys[] = {kTokenKey, kServerKey};
constexpr const char* kHidden = "********";

constexpr const char* kFilterName = "_hide_logged_login_values";

// The values of the configuration rows being written on this thread (WritingLoginRows).
thread_local std::vector<std::pair<py::object, py::object>> writing_rows;

// Texts are compared here as UTF-8 bytes. A lone surrogate (what undecodable bytes of an
// environment variable or argument become) is carried as its own three bytes, so that no text
// fails to convert: a failure here would replace the database's error with one of its own.
std::string utf8(py::handle text) {
  py::bytes bytes = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  return bytes.cast<std::string>();
}

// A value's text form (str()), as utf8 gives it.
std::string text_of(py::handle value) { return utf8(py::str(value)); }

// utf8's bytes as a Python text again.
py::str python_text(const std::string& bytes) {
  return checked(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                      "surrogatepass"));
}

bool non_ascii(char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; }

bool names_login_row(const std::string& text) {
  for (const char* key : kLoginRowKeys) {
    if (text.find(key) != std::string::npos) return true;
  }
  return false;
}

// A secret as a text may show it, and what shows in its place: of the whole secret, and of a
// cut copy, a beginning of it that a text ends with "..." (PostgreSQL cuts each value of a
// refused row it shows at 64 bytes). A cut copy within the first `open` bytes, which the secret
// may show (the user name of an address's "user:password@"), shows nothing to hide. With
// `replaced`, the secret shows as a decoder that replaces every byte it cannot read gives it:
// each non-ASCII character as one to four U+FFFD (psycopg2 so shows an error raised at the
// commit), and only whole copies count.
struct Masking {
  std::string secret;
  std::string shown;
  std::string cut_shown;
  std::size_t open = 0;
  bool replaced = false;
};
using Maskings = std::vector<Masking>;

constexpr const char* kCutMark = "...";
// A cut copy of fewer bytes counts only where a word starts: another value that a text cuts
// may end in the first few characters of a secret.
constexpr std::size_t kSureCut = 8;

// Where `text` shows `m.secret` from `from` on: the first copy, whole or cut (the longest).
struct Copy {
  std::size_t pos = std::string::npos;
  std::size_t size = 0;
  bool whole = false;
};

constexpr const char* kReplacementMark = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr std::size_t kMostBytesOfACharacter = 4;

// The first whole copy of `m.secret` from `from` on with each run of its non-ASCII characters
// shown as a run of U+FFFD, one to four for each character.
Copy next_replaced_copy(const std::string& text, std::size_t from, const Masking& m) {
  for (std::size_t pos = from; pos < text.size(); ++pos) {
    std::size_t at = pos;
    bool same = true;
    for (std::size_t s = 0; same && s < m.secret.size();) {
      if (!non_ascii(m.secret[s])) {
        same = at < text.size() && text[at] == m.secret[s];
        ++s, ++at;
        continue;
      }
      std::size_t characters = 0;
      for (; s < m.secret.size() && non_ascii(m.secret[s]); ++s) {
        if ((static_cast<unsigned char>(m.secret[s]) & 0xC0) != 0x80) ++characters;
      }
      std::size_t marks = 0;
      while (marks < kMostBytesOfACharacter * characters &&
             text.compare(at, 3, kReplacementMark) == 0) {
        at += 3;
        ++marks;
      }
      same = marks >= characters;
    }
    if (same) return {pos, at - pos, true};
  }
  return {};
}

Copy next_copy(const std::string& text, std::size_t from, const Masking& m) {
  if (m.replaced) return next_replaced_copy(text, from, m);
  for (std::size_t pos = from; pos < text.size(); ++pos) {
    std::size_t same = 0;
    while (same < m.secret.size() && pos + same < text.size() &&
           text[pos + same] == m.secret[same]) {
      ++same;
    }
    if (same == m.secret.size()) return {pos, same, true};
    const bool word_start = pos == 0 || !std::isalnum(static_cast<unsigned char>(text[pos - 1]));
    for (std::size_t cut = same; cut > m.open && (cut >= kSureCut || word_start); --cut) {
      if (text.compare(pos + cut, 3, kCutMark) == 0) return {pos, cut, false};
    }
  }
  return {};
}

std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t start = 0;
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, start)) {
    out.append(text, start, pos - start).append(to);
    start = pos + from.size();
  }
  return out.append(text, start, std::string::npos);
}

// The user information of `address` with its password, "user:password@", shown as
// "user:***@"; nothing when the address carries no password. urlparse's ValueError reaches
// the caller.
std::optional<Masking> password_masking(py::handle address) {
  const std::string netloc =
      text_of(import("urllib.parse").attr("urlparse")(address).attr("netloc"));
  const auto at = netloc.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  const std::string userinfo = netloc.substr(0, at + 1);
  const auto colon = userinfo.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string user = userinfo.substr(0, colon + 1);
  return Masking{userinfo, user + "***@", user + "***", user.size()};
}

// `text` as the package's serialiser writes it inside a JSON string (non-ASCII characters,
// quotes and backslashes escaped): how a JSON column stores it and the database shows it.
std::string json_escaped(const std::string& text) {
  const std::string quoted =
      text_of(import("kelo_core.db.serializer").attr("json_serializer")(python_text(text)));
  return quoted.substr(1, quoted.size() - 2);
}

// `text` with `quote` and backslashes doubled, as PostgreSQL shows a value inside quotes.
std::string doubled(const std::string& text, char quote) {
  std::string out;
  for (const char c : text) {
    if (c == quote || c == '\\') out += c;
    out += c;
  }
  return out;
}

// `text` inside a quoted field of PostgreSQL's text form of a row (a trigger that raises with
// the row shows it so).
std::string row_field_escaped(const std::string& text) { return doubled(text, '"'); }

// `text` as PostgreSQL's quote_literal() shows it between its quotes: a trigger may raise with
// a value so quoted.
std::string literal_escaped(const std::string& text) { return doubled(text, '\''); }

// `m` with each of its texts escaped by `escape`, which escapes each character on its own.
template <typename Escape>
Masking escaped(const Masking& m, Escape escape) {
  return Masking{escape(m.secret), escape(m.shown), escape(m.cut_shown),
                 escape(m.secret.substr(0, m.open)).size()};
}

// Adds the maskings of `value`, the value of the login row `key`: as it is written and as a
// JSON column stores it, each of these also in a quoted field of a row's text form, quoted as
// a literal, and both; a form with non-ASCII characters also as a decoder that replaces them
// shows it.
void add_login_value(Maskings& out, const char* key, py::handle value) {
  if (!value || !PyUnicode_Check(value.ptr())) return;
  Masking masking{utf8(value), kHidden, kHidden};
  if (std::string(key) == kServerKey) {
    try {
      const auto password = password_masking(value);
      if (!password) return;
      masking = *password;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;  // no address: all of it is hidden
    }
  }
  if (masking.secret.empty()) return;
  Maskings forms;
  const auto add = [&forms](const Masking& form) {
    for (const Masking& known : forms) {
      if (known.secret == form.secret) return;
    }
    forms.push_back(form);
  };
  for (const Masking& base : {masking, escaped(masking, json_escaped)}) {
    const Masking in_row = escaped(base, row_field_escaped);
    for (const Masking& form :
         {base, in_row, escaped(base, literal_escaped), escaped(in_row, literal_escaped)}) {
      add(form);
    }
  }
  for (const Masking& form : forms) {
    out.push_back(form);
    if (std::any_of(form.secret.begin(), form.secret.end(), non_ascii)) {
      Masking replaced = form;
      replaced.replaced = true;
      out.push_back(replaced);
    }
  }
}

// The values one set of a statement's parameters (a dict or a sequence) binds to a login
// row: in a set that holds the key of a login row every other text is taken for its value,
// or, when it is a JSON text of a string, that string (the driver receives a JSON column's
// value encoded).
void add_bound_login_values(Maskings& out, py::handle set) {
  py::object values = PyDict_Check(set.ptr()) ? set.attr("values")()
                                              : py::reinterpret_borrow<py::object>(set);
  const char* key = nullptr;
  for (py::handle value : values) {
    if (!PyUnicode_Check(value.ptr())) continue;
    const std::string text = utf8(value);
    if (text == kTokenKey) key = kTokenKey;  // the token row's rule hides the most
    if (text == kServerKey && key == nullptr) key = kServerKey;
  }
  if (key == nullptr) return;
  py::object loads = import("json").attr("loads");
  for (py::handle value : values) {
    if (!PyUnicode_Check(value.ptr())) continue;
    const std::string text = utf8(value);
    if (text == kTokenKey || text == kServerKey) continue;
    py::object decoded;
    try {
      decoded = loads(value);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;  // not JSON: taken as it is
    }
    add_login_value(out, key, decoded && PyUnicode_Check(decoded.ptr()) ? decoded : value);
  }
}

// What an error of the engine must not show: the login values its statement binds (one set
// of parameters, or a list of sets), the login rows this thread is writing and the login that
// kelo_core.saas holds. Longer secrets first, so that none is left half-masked inside another.
Maskings login_maskings(py::handle parameters) {
  Maskings out;
  PyObject* p = parameters.ptr();
  if (PyDict_Check(p)) {
    add_bound_login_values(out, parameters);
  } else if (PyList_Check(p) || PyTuple_Check(p)) {
    bool many = py::len(parameters) > 0;
    for (py::handle set : parameters) {
      many = many && (PyDict_Check(set.ptr()) || PyList_Check(set.ptr()) ||
                      PyTuple_Check(set.ptr()));
    }
    if (!many) add_bound_login_values(out, parameters);
    for (py::handle set : parameters) {
      if (many) add_bound_login_values(out, set);
    }
  }
  for (const auto& [key, value] : writing_rows) {
    if (!PyUnicode_Check(key.ptr())) continue;
    const std::string name = utf8(key);
    if (name == kTokenKey || name == kServerKey) {
      add_login_value(out, name == kTokenKey ? kTokenKey : kServerKey, value);
    }
  }
  py::object cache = py::getattr(module("saas"), kLoginCache, py::none());
  if (PyDict_Check(cache.ptr())) {
    py::dict held = py::reinterpret_borrow<py::dict>(cache);
    if (held.contains("server")) add_login_value(out, kServerKey, held["server"]);
    if (held.contains("token")) add_login_value(out, kTokenKey, held["token"]);
  }
  std::stable_sort(out.begin(), out.end(), [](const Masking& a, const Masking& b) {
    return a.secret.size() > b.secret.size();
  });
  return out;
}

bool shows_any(const std::string& text, const Maskings& maskings) {
  return std::any_of(maskings.begin(), maskings.end(), [&](const Masking& m) {
    return next_copy(text, 0, m).pos != std::string::npos;
  });
}

// `text` with every copy of a secret, whole or cut, shown as its masking says.
std::string masked(std::string text, const Maskings& maskings) {
  for (const Masking& m : maskings) {
    std::string out;
    std::size_t start = 0;
    for (Copy copy = next_copy(text, 0, m); copy.pos != std::string::npos;
         copy = next_copy(text, start, m)) {
      out.append(text, start, copy.pos - start).append(copy.whole ? m.shown : m.cut_shown);
      start = copy.pos + copy.size;
    }
    text = out.append(text, start, std::string::npos);
  }
  return text;
}

// An exception's arguments with every text masked.
void mask_arguments(py::handle error, const Maskings& maskings) {
  py::tuple args = error.attr("args");
  py::list out;
  bool changed = false;
  for (py::handle arg : args) {
    if (PyUnicode_Check(arg.ptr()) && shows_any(utf8(arg), maskings)) {
      out.append(python_text(masked(utf8(arg), maskings)));
      changed = true;
    } else {
      out.append(arg);
    }
  }
  if (changed) error.attr("args") = py::tuple(out);
}

// psycopg2 keeps the server's message also in the read-only `pgerror`; its __setstate__ (what
// unpickling uses) sets it, with the code, on the same error.
void mask_pgerror(py::handle error, const Maskings& maskings) {
  py::object pgerror = py::getattr(error, "pgerror", py::none());
  if (!PyUnicode_Check(pgerror.ptr()) || !shows_any(utf8(pgerror), maskings) ||
      !py::hasattr(error, "pgcode")) {
    return;
  }
  py::dict state;
  state["pgerror"] = python_text(masked(utf8(pgerror), maskings));
  state["pgcode"] = error.attr("pgcode");
  error.attr("__setstate__")(state);
}

// True when the driver error's diagnostics (psycopg2's `diag`) show a secret in one of
// their texts.
bool diagnostics_show_any(py::handle error, const Maskings& maskings) {
  py::object diag = py::getattr(error, "diag", py::none());
  if (diag.is_none()) return false;
  for (py::handle name : builtins_attr("dir")(diag)) {
    if (text_of(name).rfind('_', 0) == 0) continue;
    py::object value = diag.attr(name);
    if (PyUnicode_Check(value.ptr()) && shows_any(utf8(value), maskings)) return true;
  }
  return false;
}

// A copy of the driver's error (already masked): same class, arguments and code, and the
// same traceback; its diagnostics are empty.
py::object driver_error_copy(py::handle error) {
  py::object copy = py::type::handle_of(error)(*error.attr("args"));
  if (py::hasattr(error, "pgerror") && py::hasattr(error, "pgcode")) {
    py::dict state;
    state["pgerror"] = error.attr("pgerror");
    state["pgcode"] = error.attr("pgcode");
    copy.attr("__setstate__")(state);
  }
  return copy.attr("with_traceback")(error.attr("__traceback__"));
}

// Hides the parameters of `error` (SQLAlchemy's).
void hide_parameters(py::handle error) {
  error.attr("hide_parameters") = true;
  error.attr("params") = py::str("hidden");
}

// handle_error: the error of a statement about a login row keeps its statement, not its
// parameters; no error shows a login value.
void mask_error(py::object context) {
  py::object error = context.attr("sqlalchemy_exception");
  const Maskings maskings = login_maskings(context.attr("parameters"));
  if (!error.is_none() && truthy(error.attr("params")) &&
      (names_login_row(text_of(error)) ||
       shows_any(utf8(py::repr(error.attr("params"))), maskings))) {
    hide_parameters(error);
  }
  if (maskings.empty()) return;
  py::object driver = context.attr("original_exception");
  mask_arguments(driver, maskings);
  mask_pgerror(driver, maskings);
  if (error.is_none()) return;
  mask_arguments(error, maskings);
  py::object detail = py::getattr(error, "detail", py::none());
  if (PyList_Check(detail.ptr())) {
    py::list lines = py::reinterpret_borrow<py::list>(detail);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (PyUnicode_Check(lines[i].ptr())) {
        lines[i] = python_text(masked(utf8(lines[i]), maskings));
      }
    }
  }
  if (driver.is(error.attr("orig")) && diagnostics_show_any(driver, maskings)) {
    error.attr("orig") = driver_error_copy(driver);
  }
}

// The handler itself never fails: an exception of a handle_error handler would take the place
// of the database's error. Should the masking fail all the same, the error at least shows no
// parameters.
void hide_login_values_in_error(py::object context) {
  try {
    mask_error(context);
  } catch (py::error_already_set&) {
    try {
      py::object error = context.attr("sqlalchemy_exception");
      if (!error.is_none()) hide_parameters(error);
    } catch (py::error_already_set&) {
    }
  }
}

// Filter of the engine's logger: a record that shows the values of a login row (a statement's
// parameters, a row read: the record's arguments) shows that they are hidden instead; the
// statements themselves are logged as they are. Never fails a statement.
bool hide_logged_login_values(py::object record) {
  try {
    py::object args = record.attr("args");
    if (!truthy(args) || !names_login_row(text_of(record.attr("getMessage")()))) return true;
    const bool has_timing = text_of(record.attr("msg")).rfind("[%s]", 0) == 0 &&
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

WritingLoginRows::WritingLoginRows(const std::vector<std::pair<py::object, py::object>>& rows)
    : outer_(writing_rows.size()) {
  writing_rows.insert(writing_rows.end(), rows.begin(), rows.end());
}

// A text that is a JSON text of a string is masked both as it is and as that string: either
// may be the value.
void WritingLoginRows::add_replaced(const py::object& key, const py::object& stored) {
  writing_rows.emplace_back(key, stored);
  if (!PyUnicode_Check(stored.ptr())) return;
  try {
    py::object decoded = import("json").attr("loads")(stored);
    if (PyUnicode_Check(decoded.ptr())) writing_rows.emplace_back(key, decoded);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;  // not JSON: taken as it is
  }
}

WritingLoginRows::~WritingLoginRows() {
  // (on the thread that holds the interpreter's lock, as every binding body runs)
  const auto outer = writing_rows.begin() + static_cast<std::ptrdiff_t>(outer_);
  writing_rows.erase(outer, writing_rows.end());
}

bool is_login_row_key(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  const std::string name = utf8(key);
  return std::any_of(std::begin(kLoginRowKeys), std::end(kLoginRowKeys),
                     [&name](const char* row) { return name == row; });
}

namespace {

// A copy of the password alone shorter than this is not masked: it would hide common words.
constexpr std::size_t kShortestCopy = 4;

// The forms in which a text may show the password of `m` (password_masking's) alone, longest
// first: as written, decoded, and percent-encoded as the HTTP client encodes what it sends (an
// address it reads another way than Python's parser puts the password in the request's path).
std::vector<std::string> password_copies(const Masking& m) {
  // (the secret is "user:password@", `open` the bytes of "user:")
  py::object password = python_text(m.secret.substr(m.open, m.secret.size() - m.open - 1));
  py::module_ parse = import("urllib.parse");
  py::object decoded = parse.attr("unquote")(password);
  std::vector<std::string> copies;
  for (py::object form : {password, decoded,
                          import("requests.utils").attr("requote_uri")(password),
                          parse.attr("quote")(decoded, "safe"_a = "")}) {
    std::string copy = utf8(form);
    if (copy.size() >= kShortestCopy &&
        std::find(copies.begin(), copies.end(), copy) == copies.end()) {
      copies.push_back(std::move(copy));
    }
  }
  std::sort(copies.begin(), copies.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return copies;
}

}  // namespace

std::string mask_password(const std::string& text, py::handle address) {
  const auto password = password_masking(address);
  if (!password) return text;
  std::string masked = replace_all(text, password->secret, password->shown);
  for (const std::string& copy : password_copies(*password)) {
    masked = replace_all(masked, copy, "***");
  }
  return masked;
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
                      function("hide_login_values_in_error", &hide_login_values_in_error));
  if (!py::hasattr(models, kFilterName)) {
    models.attr(kFilterName) =
        function("hide_logged_login_values", &hide_logged_login_values, py::arg("record"));
  }
  py::object filter = models.attr(kFilterName);
  py::object logger = engine.attr("logger");
  if (py::hasattr(logger, "logger")) logger = logger.attr("logger");  // an echoing engine's
  if (!contains(logger.attr("filters"), filter)) logger.attr("addFilter")(filter);
}

void chain_masked_driver_errors(py::handle error) {
  std::vector<py::object> todo{py::reinterpret_borrow<py::object>(error)};
  std::unordered_set<PyObject*> seen;
  while (!todo.empty()) {
    py::object at = todo.back();
    todo.pop_back();
    if (at.is_none() || !seen.insert(at.ptr()).second) continue;
    py::object orig = py::getattr(at, "orig", py::none());
    const bool has_orig = PyExceptionInstance_Check(orig.ptr());
    for (const char* link : {"__cause__", "__context__"}) {
      py::object linked = at.attr(link);
      // The driver's own error, masked in place but with its diagnostics, that `orig` replaced.
      if (has_orig && !linked.is_none() && !linked.is(orig) &&
          py::type::handle_of(linked).is(py::type::handle_of(orig)) &&
          linked.attr("args").equal(orig.attr("args"))) {
        at.attr(link) = orig;
        linked = orig;
      }
      todo.push_back(linked);
    }
    if (has_orig) todo.push_back(orig);
  }
}

}  // namespace db
}  // namespace kelo
