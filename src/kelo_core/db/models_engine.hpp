// kelo_core.db.models: where the local database lives, the one engine of the process and
// the thread-local sessions (the module's init in models.cpp binds them).
#pragma once

#include "kelo_core/bind/common.hpp"

#include <utility>
#include <vector>

namespace kelo {
namespace db {

// Creates the data directory and every missing folder above it, each readable by its owner
// only, whatever the umask. Folders that exist already are left as they are; a folder that
// another process creates meanwhile is no error.
void make_private_dir(const py::object& path);

struct SessionState {
  bool ready = false;  // registry made and first migration done
};

// The module `m`'s engine (`m._engine`), made on first use from `m._dsn`.
py::object get_engine(py::handle m);

// The calling thread's session; the first call makes the engine and the session registry
// and migrates the database.
py::object get_session(py::handle m, SessionState& state);

// Writes the configuration rows `rows` (key, value) of the mapped class `cls` (Config) in the
// session's transaction and commits them together: all are stored, or, when one is refused,
// none. The error of a refused write has the dashboard login's values masked.
void set_config_rows(const py::object& cls, const py::object& session,
                     const std::vector<std::pair<py::object, py::object>>& rows);

}  // namespace db
}  // namespace kelo
