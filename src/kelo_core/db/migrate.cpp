// kelo_core.db.migrate: brings a database to the current schema version.
//
// A new database gets every table from the declarative metadata, the version record, the
// default user and project and its identifier. An existing one is upgraded one version step
// at a time, each step recorded as soon as it is done. Every step can be run again: a column
// that exists is not added twice and the identifier is written only when it is missing, so a
// migration that stopped part-way completes the next time the database is opened.
#include "kelo_core/bind/common.hpp"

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

bool has_column(const py::object& engine, const char* table, const char* column) {
  // A fresh inspector each time: the schema changes while the migration runs.
  py::object inspector = import("sqlalchemy").attr("inspect")(engine);
  for (py::handle col : inspector.attr("get_columns")(table)) {
    if (py::str(col["name"]).equal(py::str(column))) return true;
  }
  return false;
}

// The column's SQL type on this engine: the historic text on SQLite, elsewhere the type the
// record class declares, compiled for the engine's dialect (PostgreSQL has no BLOB).
std::string column_type(const py::object& engine, const AddedColumn& c) {
  py::object dialect = engine.attr("dialect");
  if (py::str(dialect.attr("name")).equal(py::str("sqlite"))) return c.sql_type;
  py::object tables = import("kelo_core.db.models").attr("Base").attr("metadata").attr("tables");
  py::object type = tables[py::str(c.table)].attr("c")[py::str(c.column)].attr("type");
  return str(type.attr("compile")("dialect"_a = dialect));
}

// Runs one statement in a transaction of its own on a connection of the engine (not in the
// migration's session).
// Returns the rows of a statement that gives any, otherwise none.
py::object execute(const py::object& engine, const std::string& sql, py::dict params = py::dict()) {
  py::object statement = import("sqlalchemy").attr("text")(sql);
  return with_context(engine.attr("begin")(), [&](py::object connection) -> py::object {
    py::object result = connection.attr("execute")(statement, params);
    if (!result.attr("returns_rows").cast<bool>()) return py::none();
    return result.attr("all")();
  });
}

template <size_t N>
void add_columns(const py::object& engine, const AddedColumn (&columns)[N]) {
  for (const auto& c : columns) {
    if (has_column(engine, c.table, c.column)) continue;
    execute(engine, std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " +
                        column_type(engine, c));
  }
}

// Writes the database identifier, a version-1 UUID stored as a JSON string, unless the
// configuration already holds one.
void write_identifier(const py::object& engine) {
  py::list rows = execute(engine, "SELECT count(*) FROM config WHERE key = 'uuid'");
  if (rows[0].cast<py::tuple>()[0].cast<long>() > 0) return;
  py::object id = py::str(import("uuid").attr("uuid1")());
  py::dict params;
  params["uuid"] = import("json").attr("dumps")(id);
  execute(engine, "INSERT INTO config (key, value) VALUES ('uuid', :uuid)", params);
}

void migrate(py::handle m, py::object engine, py::object registry) {
  py::module_ models = import("kelo_core.db.models");
  models.attr("Base").attr("metadata").attr("create_all")("bind"_a = engine);
  py::object session = registry();
  with_context(session, [&](py::object) {
    py::object version = py::none();
    try {
      version = session.attr("query")(models.attr("SchemaVersion")).attr("one")();
    } catch (py::error_already_set& e) {
      if (!e.matches(import("sqlalchemy.orm.exc").attr("NoResultFound"))) throw;
    }
    if (version.is_none()) {
      // A new database, or tables without a version record: tables that existed before
      // create_all may lack the columns of the later versions.
      add_columns(engine, kVersion2);
      add_columns(engine, kVersion3);
      add_columns(engine, kVersion5);
      session.attr("add")(models.attr("SchemaVersion")("version"_a = kLatestSchemaVersion));
      session.attr("commit")();
      py::object project = models.attr("ProjectRecord").attr("get_default_project")(session);
      session.attr("add")(project);
      session.attr("commit")();
      m.attr("migrate_version_4")(engine);
    } else {
      for (int n = 2; n <= kLatestSchemaVersion; ++n) {
        if (version.attr("version").cast<long>() >= n) continue;
        m.attr(("migrate_version_" + std::to_string(n)).c_str())(engine);
        version.attr("version") = n;
        session.attr("commit")();
      }
    }
    // Written whenever missing, whichever branch ran and wherever an earlier run stopped.
    write_identifier(engine);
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
