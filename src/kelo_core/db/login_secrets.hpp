// The dashboard login (its token, and its address, which may carry a password) in SQL texts.
#pragma once

#include "kelo_core/bind/common.hpp"

namespace kelo {
namespace db {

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
