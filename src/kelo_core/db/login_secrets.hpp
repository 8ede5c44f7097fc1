// The dashboard login (its token, and its address, which may carry a password) in texts: the
// configuration rows' own text forms, the dashboard client's messages, SQL texts and database
// errors.
#pragma once

#include "kelo_core/bind/common.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kelo {
namespace db {

// The attribute of kelo_core.saas that holds the login of this process (a dict with "server"
// and "token"), as written by its login or read from the configuration table.
constexpr const char* kLoginCache = "__current_config";

// `text` with the password of `address`'s user information ("user:password@") shown as
// "user:***@" wherever the user information appears.
std::string mask_password(const std::string& text, py::handle address);

// The text that shows `value`, the value of the configuration row `key`: the dashboard token as
// "********", the dashboard address with its password masked (wholly as "********" when it
// cannot be parsed as an address), any other value as str() shows it.
std::string shown_config_value(py::handle key, py::handle value);

// SQLAlchemy shows a statement's parameters in the text of its errors and, with SQL logging
// on, in its log (at DEBUG also the rows read). For `engine`, made with the logging name
// "kelo_core", a statement that binds or reads one of the configuration rows of the dashboard
// login shows its statement in both, never the values: its error's parameters are hidden,
// and a filter on the engine's logger hides them (and the rows read) in the log. Every other
// statement keeps its parameters. `models` is the module kelo_core.db.models, which keeps the
// one filter of the process.
//
// The database's own message may show a value too (PostgreSQL's "Failing row contains (...)"
// of a refused row). In every error of the engine the values of the login rows that the
// statement binds, and the login this process holds, are masked as in the rows' text forms:
// in the error's message and in the driver's error (its message; psycopg2's `pgerror`). That
// message cuts a long value at 64 bytes and adds "...": a cut copy is masked too (the token's
// as "********...", an address's as "user:***...").
// psycopg2's diagnostics (`diag`) are read from the server's reply and cannot be changed;
// when they show a value, the error's `orig` becomes a copy of the driver's error of the same
// class and code with the masked message and no diagnostics.
void hide_login_values(py::handle models, const py::object& engine);

// True when `key` is the key of one of the dashboard login's configuration rows.
bool is_login_row_key(py::handle key);

// While one lives, the configuration rows `rows` (key, value) are being written on this thread:
// the values of the dashboard login's rows among them are masked in every error of the engine,
// as the login this process holds is. This covers an error raised at the commit (a deferred
// constraint), which has no statement parameters to read them from, before the new login is
// held. The values are held until the scope ends.
class WritingLoginRows {
 public:
  explicit WritingLoginRows(const std::vector<std::pair<py::object, py::object>>& rows);
  ~WritingLoginRows();
  // The value that the write replaces in the login row `key`, which another process may have
  // stored (a trigger may show the replaced row): masked as well until the scope ends.
  // `stored` is the row's value as read, or its JSON text.
  void add_replaced(const py::object& key, const py::object& stored);
  WritingLoginRows(const WritingLoginRows&) = delete;
  WritingLoginRows& operator=(const WritingLoginRows&) = delete;

 private:
  std::size_t outer_;  // how many rows outer writes of this thread hold
};

// SQLAlchemy raises its error from the driver's own (its cause and context), which no
// handler of the engine can change: where `error` or an error it chains to has an `orig`
// that replaced the driver's error as above, its cause and context are pointed at that copy.
// Called where the package writes the configuration table.
void chain_masked_driver_errors(py::handle error);

}  // namespace db
}  // namespace kelo
