// The dashboard login (its token, and its address, which may carry a password) in texts: the
// configuration rows' own text forms, the dashboard client's messages and SQL texts.
#pragma once

#include "kelo_core/bind/common.hpp"

#include <string>

namespace kelo {
namespace db {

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
void hide_login_values(py::handle models, const py::object& engine);

}  // namespace db
}  // namespace kelo
