// kelo_core.db.migrate: brings a database to the current schema version.
//
// A new database gets every table from the declarative metadata, the version record, the
// default user and project and its identifier. An existing one is upgraded one version step
// at a time, each step recorded as soon as it is done, and gets back any of those default rows
// it lost. Every step can be run again: a column that exists is not added twice and the
// identifier is written only when it is missing, so a migration that stopped part-way
// completes the next time the database is opened. Each part runs in a transaction that holds
// the database's migration lock, so a database opened by many threads and processes at once is
// migrated and filled exactly once.
#include "kelo_core/bind/common.hpp"
#include "kelo_core/db/transaction.hpp"

namespace kelo {
namespace {

constexpr int kLatestSchemaVersion = 5;

struct AddedColumn {
  const char* table;
  const char* column;
  const char* sql_type;  // as written for SQLite; other databases use the declared type
};

// The columns that versions 2, 3 and 5 added to older databases.
const AddedColumn kVersion2[] = {{"project", "initial_pipeline_id", "INT"},
                                 {"project", "final_pipeline_id", "INT"},
                                 {"pipeline", "raw_pipeline", "BLOB"}};
const AddedColumn kVersion3[] = {{"project", "kpis", "JSON"}};
const AddedColumn kVersion5[] = {{"pipeline", "issues_summary", "JSON"},
                                 {"pipeline", "profiler_top5", "JSON"}};

bool has_column(const py::object& bind, const char* table, const char* column) {
  // A fresh inspector each time: the schema changes while the migration runs.
  py::object inspector = import("sqlalchemy").attr("inspect")(bind);
  for (py::handle col : inspector.attr("get_columns")(table)) {
    if (py::str(col["name"]).equal(py::str(column))) return true;
  }
  return false;
}

// The column's SQL type on this engine: the historic text on SQLite, elsewhere the type the
// record class declares, compiled for the engine's dialect (PostgreSQL has no BLOB).
std::string column_type(const py::object& bind, const AddedColumn& c) {
  py::object dialect = bind.attr("dialect");
  if (py::str(dialect.attr("name")).equal(py::str("sqlite"))) return c.sql_type;
  py::object tables = import("kelo_core.db.models").attr("Base").attr("metadata").attr("tables");
  py::object type = tables[py::str(c.table)].attr("c")[py::str(c.column)].attr("type");
  return str(type.attr("compile")("dialect"_a = dialect));
}

// Runs one statement. On a connection it joins the connection's transaction (the migration
// holds its lock there); on an engine it runs in a transaction of its own.
// Returns the rows of a statement that gives any, otherwise none.
py::object execute(const py::object& bind, const std::string& sql, py::dict params = py::dict()) {
  py::object statement = import("sqlalchemy").attr("text")(sql);
  auto run = [&](py::object connection) -> py::object {
    py::object result = connection.attr("execute")(statement, params);
    if (!result.attr("returns_rows").cast<bool>()) return py::none();
    return result.attr("all")();
  };
  if (py::isinstance(bind, import("sqlalchemy.engine").attr("Connection"))) return run(bind);
  return with_context(bind.attr("begin")(), run);
}

template <size_t N>
void add_columns(const py::object& bind, const AddedColumn (&columns)[N]) {
  for (const auto& c : columns) {
    if (has_column(bind, c.table, c.column)) continue;
    execute(bind, std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " +
                        column_type(bind, c));
  }
}

// Writes the database identifier, a version-1 UUID stored as a JSON string, unless the
// configuration already holds one.
void write_identifier(const py::object& bind) {
  py::list rows = execute(bind, "SELECT count(*) FROM config WHERE key = 'uuid'");
  if (rows[0].cast<py::tuple>()[0].cast<long>() > 0) return;
  py::object id = py::str(import("uuid").attr("uuid1")());
  py::dict params;
  params["uuid"] = import("json").attr("dumps")(id);
  execute(bind, "INSERT INTO config (key, value) VALUES ('uuid', :uuid)", params);
}

// Key of the PostgreSQL advisory lock that serialises migrations of one database.
constexpr long long kMigrationLockKey = 0x6b656c6f6d6967LL;

// Runs body(connection, session) in one transaction holding the migration lock: no other
// connection, of this process or another, holds it at the same time, so whatever the body
// reads inside is current and what it writes becomes visible all at once.
void in_migration_transaction(const py::object& engine, const py::object& registry,
                              const db::TransactionBody& body) {
  db::in_locked_transaction(engine, registry.attr("session_factory"), kMigrationLockKey, body);
}

// The rows every database in use holds: the user "demo", that user's "Default Project" and
// the database's identifier. Each is written only when it is missing, so a database that lost
// them (rows deleted by hand, a copy of the tables alone) gets exactly one of each back however
// many threads and processes open it at once. Several "demo" users, which this code never
// writes, are left as they are, and so is the project then.
void fill_missing_default_rows(const py::module_& models, const py::object& connection,
                               const py::object& session) {
  py::object User = models.attr("User");
  py::list users = session.attr("query")(User).attr("filter_by")("username"_a = "demo").attr("all")();
  if (users.empty()) {
    py::object user = User("username"_a = "demo");
    session.attr("add")(user);
    session.attr("flush")();
    users.append(user);
  }
  if (users.size() == 1) {
    py::object Project = models.attr("ProjectRecord");
    py::object name = Project.attr("DEFAULT_NAME");
    py::object user = users[0];
    const long found = session.attr("query")(Project)
                           .attr("filter_by")("name"_a = name, "owner"_a = user)
                           .attr("count")()
                           .cast<long>();
    if (found == 0) {
      session.attr("add")(Project("name"_a = name, "owner"_a = user));
      session.attr("flush")();
    }
  }
  write_identifier(connection);
}

// The version record, or none when the database has none.
py::object version_record(const py::module_& models, const py::object& session) {
  try {
    return session.attr("query")(models.attr("SchemaVersion")).attr("one")();
  } catch (py::error_already_set& e) {
    if (!e.matches(import("sqlalchemy.orm.exc").attr("NoResultFound"))) throw;
  }
  return py::none();
}

// Every step of the migration reads the state it acts on inside the locked transaction that
// writes it, so any number of threads and processes opening one database at once leave
// exactly one version record, one identifier, one default user and one default project.
void migrate(py::handle m, py::object engine, py::object registry) {
  py::module_ models = import("kelo_core.db.models");
  // The record classes' first use costs time: spend it before holding the lock.
  import("sqlalchemy.orm").attr("configure_mappers")();
  long version = kLatestSchemaVersion;
  in_migration_transaction(engine, registry, [&](py::object connection, py::object session) {
    models.attr("Base").attr("metadata").attr("create_all")("bind"_a = connection);
    py::object record = version_record(models, session);
    if (record.is_none()) {
      // A new database, or tables without a version record: tables that existed before
      // create_all may lack the columns of the later versions.
      add_columns(connection, kVersion2);
      add_columns(connection, kVersion3);
      add_columns(connection, kVersion5);
      session.attr("add")(models.attr("SchemaVersion")("version"_a = kLatestSchemaVersion));
      session.attr("commit")();
      py::object project = models.attr("ProjectRecord").attr("get_default_project")(session);
      session.attr("add")(project);
      session.attr("commit")();
      m.attr("migrate_version_4")(connection);
    } else {
      version = record.attr("version").cast<long>();
      if (version == kLatestSchemaVersion) {
        fill_missing_default_rows(models, connection, session);
      } else if (version > kLatestSchemaVersion) {
        write_identifier(connection);  // a newer schema is otherwise left as it is
      }
    }
  });
  if (version >= kLatestSchemaVersion) return;
  // An existing database: each step in a locked transaction of its own, recorded with it.
  for (int n = 2; n <= kLatestSchemaVersion; ++n) {
    if (version >= n) continue;
    in_migration_transaction(engine, registry, [&](py::object connection, py::object session) {
      py::object record = version_record(models, session);
      if (record.is_none()) return;  // cannot happen while the record only ever grows
      version = record.attr("version").cast<long>();
      if (version >= n) return;  // another opener did this step meanwhile
      m.attr(("migrate_version_" + std::to_string(n)).c_str())(connection);
      record.attr("version") = n;
      session.attr("commit")();
      version = n;
    });
  }
  // Written whenever missing, wherever an earlier run stopped.
  in_migration_transaction(engine, registry, [&](py::object connection, py::object session) {
    fill_missing_default_rows(models, connection, session);
  });
}

void init_migrate(py::module_&) {
  py::options options;
  options.disable_function_signatures();
  py::module_ m = module("db.migrate");
  py::handle M = m;
  m.attr("LATEST_SCHEMA_VERSION") = kLatestSchemaVersion;

  def_function(
      m, "migrate",
      [M](py::object engine, py::object Session) { migrate(M, engine, Session); },
      py::arg("engine"), py::arg("Session"), "Connect to the db and ensure the tables are current");
  def_function(
      m, "migrate_version_2", [](py::object engine) { add_columns(engine, kVersion2); },
      py::arg("engine"), "Migrate to schema version 2");
  def_function(
      m, "migrate_version_3", [](py::object engine) { add_columns(engine, kVersion3); },
      py::arg("engine"), "Add KPI info to project");
  def_function(
      m, "migrate_version_4", [](py::object engine) { write_identifier(engine); },
      py::arg("engine"), "Add uuid to each database");
  def_function(
      m, "migrate_version_5", [](py::object engine) { add_columns(engine, kVersion5); },
      py::arg("engine"), "Add 2 more JSON fields to pipeline record");
}

}  // namespace
KELO_MODULE_INIT(order::kDbMigrate, init_migrate);
}  // namespace kelo
