// kelo_core.db.models: the data directory, the SQLite file, the engine and the sessions.
#include "kelo_core/db/models_engine.hpp"

#include "kelo_core/db/login_secrets.hpp"
#include "kelo_core/db/transaction.hpp"

#include <vector>

namespace kelo {
namespace db {
namespace {

// Before SQLite opens a file that does not exist yet, create it readable by its owner only
// (SQLite gives its journal files the same mode).
py::object create_private_sqlite_file(py::object dialect, py::object, py::object cargs,
                                      py::object cparams) {
  if (!py::str(dialect.attr("name")).equal(py::str("sqlite"))) return py::none();
  py::dict params = cparams;
  if (params.contains("uri") && py::bool_(params["uri"])) return py::none();
  py::object path = py::len(cargs) > 0 ? py::object(cargs[py::int_(0)])
                    : params.contains("database") ? py::object(params["database"])
                                                  : py::object(py::none());
  if (!py::isinstance<py::str>(path)) return py::none();
  const std::string p = path.cast<std::string>();
  if (p.empty() || p == ":memory:" || p.rfind("file:", 0) == 0) return py::none();
  py::module_ os = import("os");
  if (os.attr("path").attr("lexists")(path).cast<bool>()) return py::none();
  try {
    py::object fd = os.attr("open")(path, os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL"), 0600);
    os.attr("close")(fd);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileExistsError)) throw;
  }
  return py::none();  // go on with the driver's own connect
}

// Several processes may write one database file at once (first use writes its default rows
// from every process that opens it): a writer waits this long for another's lock before it
// fails with "database is locked", instead of the driver's 5 seconds.
constexpr int kSqliteBusyTimeoutMs = 60000;

// Page size of a new database file (an existing file keeps its own). Pickled pipelines of
// tens of megabytes are the bulk of what is stored: in 64 KiB pages their overflow chains
// are 16 times shorter, and storing or updating such a row costs about a quarter less.
constexpr int kSqliteNewFilePageSize = 65536;

void configure_sqlite_connection(py::object dbapi_connection, py::object) {
  py::object execute = dbapi_connection.attr("execute");
  execute("PRAGMA busy_timeout = " + std::to_string(kSqliteBusyTimeoutMs));
  execute("PRAGMA page_size = " + std::to_string(kSqliteNewFilePageSize));
}

// Undoes a first use whose migration failed: the registry (and this thread's session in it)
// and, when the failed call made it, the engine with its connections. Nothing here may hide
// the error that caused it.
void forget_first_use(py::handle m, const py::object& registry, const py::object& engine) {
  try {
    registry.attr("remove")();
  } catch (py::error_already_set&) {
  }
  m.attr("_session") = py::none();
  if (!engine) return;
  try {
    engine.attr("dispose")();
  } catch (py::error_already_set&) {
  }
  m.attr("_engine") = py::none();
}

}  // namespace

void make_private_dir(const py::object& path) {
  py::module_ os = import("os");
  py::object os_path = os.attr("path");
  std::vector<py::object> missing;  // innermost first
  for (py::object at = os_path.attr("abspath")(path);
       !os_path.attr("lexists")(at).cast<bool>();) {
    missing.push_back(at);
    py::object parent = os_path.attr("dirname")(at);
    if (parent.equal(at)) break;
    at = parent;
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    try {
      os.attr("mkdir")(*folder, 0700);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileExistsError) || !os_path.attr("isdir")(*folder).cast<bool>()) throw;
      continue;
    }
    os.attr("chmod")(*folder, 0700);
  }
}

py::object get_engine(py::handle m) {
  py::object engine = m.attr("_engine");
  if (!engine.is_none()) return engine;
  py::object dsn = m.attr("_dsn");
  py::object serializer = import("kelo_core.db.serializer").attr("json_serializer");
  py::object create_engine = import("sqlalchemy").attr("create_engine");
  py::object listen = import("sqlalchemy.event").attr("listen");
  // Its log records come from a logger of its own, "sqlalchemy.engine.Engine.kelo_core",
  // which hide_login_values filters.
  py::dict options;
  options["json_serializer"] = serializer;
  options["logging_name"] = kPackage;
  const bool sqlite = py::str(dsn).attr("startswith")("sqlite:").cast<bool>();
  if (sqlite) {
    py::dict connect_args;
    connect_args["check_same_thread"] = false;
    options["connect_args"] = connect_args;
  }
  engine = create_engine(dsn, **options);
  if (sqlite) {
    listen(engine, "do_connect",
           function("create_private_sqlite_file", &create_private_sqlite_file));
    listen(engine, "connect", function("configure_connection", &configure_sqlite_connection));
  }
  db::hide_login_values(m, engine);
  m.attr("_engine") = engine;
  return engine;
}

py::object get_session(py::handle m, SessionState& state) {
  if (state.ready) {
    // Inside a locked transaction of this thread its session stands in for the thread's own.
    py::object in_transaction = db::thread_transaction_session(m);
    if (!in_transaction.is_none()) return in_transaction;
  } else {
    db::HeldLock guard(m.attr("_lock"));
    // The migration itself may ask for a session on this thread: the registry exists then.
    if (m.attr("_session").is_none()) {
      const bool had_engine = !m.attr("_engine").is_none();
      py::object engine = get_engine(m);
      py::module_ orm = import("sqlalchemy.orm");
      py::object factory = orm.attr("sessionmaker")("bind"_a = engine);
      py::object registry = orm.attr("scoped_session")(factory);
      m.attr("_session") = registry;
      try {
        import("kelo_core.db.migrate").attr("migrate")(engine, registry);
      } catch (...) {
        // A first use that failed (a full disk, a lock held too long) is undone as a whole,
        // so that the next call tries it all again: engine, tables and migration.
        forget_first_use(m, registry, had_engine ? py::object() : engine);
        throw;
      }
      state.ready = true;
    }
  }
  return m.attr("_session")();
}

}  // namespace db
}  // namespace kelo
