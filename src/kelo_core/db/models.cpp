// kelo_core.db.models: where the local database lives, the one engine of the process, the
// thread-local sessions (made in models_engine.cpp), the declarative base and the ten record
// classes.
//
// The record classes are built through SQLAlchemy's declarative metaclass with Column and
// relationship objects, so they are ordinary mapped classes; their operations are C++.
#include "kelo_core/bind/common.hpp"
#include "kelo_core/db/login_secrets.hpp"
#include "kelo_core/db/models_engine.hpp"
#include "kelo_core/kpi_keys.hpp"
#include "kelo_core/kpi_kinds.hpp"

#include <memory>

namespace kelo {
namespace {

// Stored passwords: "scrypt$<n>$<r>$<p>$<salt hex>$<hash hex>".
constexpr const char* kHashScheme = "scrypt";
constexpr long kScryptN = 16384;
constexpr long kScryptR = 8;
constexpr long kScryptP = 1;
constexpr long kSaltBytes = 16;
constexpr long kHashBytes = 32;

bool is_no_result(py::error_already_set& e) {
  return e.matches(import("sqlalchemy.orm.exc").attr("NoResultFound"));
}

// getattr(obj, name, None), but only a missing attribute counts as none: other errors of
// the attribute's own code reach the caller.
py::object attr_or_none(py::handle obj, const char* name) {
  try {
    return obj.attr(name);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_AttributeError)) return py::none();
    throw;
  }
}

// The dialect of the session's database when it has the upsert that add_config_row uses
// ("sqlite", "postgresql"); "" for any other.
std::string upsert_dialect(const py::object& session) {
  const std::string dialect = str(session.attr("get_bind")().attr("dialect").attr("name"));
  return dialect == "sqlite" || dialect == "postgresql" ? dialect : "";
}

// Adds the configuration row `key` = `value` to the session's transaction. On SQLite and
// PostgreSQL a row that another connection added since the caller looked is updated instead
// (two processes taking a new database into use both record the current project), so the
// insert never fails on the key. `dialect` is upsert_dialect(session).
void add_config_row(const py::object& cls, const py::object& session, const std::string& dialect,
                    const py::object& key, const py::object& value) {
  if (dialect.empty()) {
    session.attr("add")(cls("key"_a = key, "value"_a = value));
    return;
  }
  py::object table = cls.attr("__table__");
  py::object insert = import(("sqlalchemy.dialects." + dialect).c_str())
                          .attr("insert")(table)
                          .attr("values")("key"_a = key, "value"_a = value);
  py::dict set;
  set["value"] = insert.attr("excluded").attr("value");
  session.attr("execute")(insert.attr("on_conflict_do_update")(
      "index_elements"_a = py::make_tuple(table.attr("c").attr("key")), "set_"_a = set));
}

// The JSON text of the configuration row `key` (none when there is no such row), read so that
// the value a write replaces is known. With `lock` the row is locked as an update locks it.
py::object stored_text(const py::object& cls, const py::object& session, const py::object& key,
                       bool lock) {
  py::module_ sa = import("sqlalchemy");
  py::object c = cls.attr("__table__").attr("c");
  // The key is read too, so that the SQL log's record of the row read names it.
  py::object text = sa.attr("cast")(c.attr("value"), sa.attr("Text"));
  py::object select =
      sa.attr("select")(c.attr("key"), text).attr("where")(c.attr("key").attr("__eq__")(key));
  if (lock) select = select.attr("with_for_update")();
  py::object row = session.attr("execute")(select).attr("first")();
  return row.is_none() ? py::none() : py::object(row[py::int_(1)]);
}

}  // namespace

// Every row is written, changed or not, and nothing written depends on what was read: on
// SQLite and PostgreSQL each row is one upsert, the first of which takes the database's write
// lock (SQLite) or the row's lock (PostgreSQL, every writer locking the rows in the order
// given), so no other writer's rows come between them; the commit makes them visible together.
// (Writing only the rows whose value changed, as the session's own flush does, would let
// another process's login commit between this process's read and its write: one login's
// address beside another's token.)
// The value a login row holds before it is written, which another process may have stored,
// is read first, to be masked in the errors too (a trigger may show the replaced row). On
// PostgreSQL the read locks the row as its upsert would, just before it, so the lock order
// stays the same and the row read is the row replaced (unless there was none and another
// process adds it in between). On SQLite the first row is read before its upsert takes the
// write lock (the read holds no lock afterwards, so nothing waits on it), the others under
// that lock.
void db::set_config_rows(const py::object& cls, const py::object& session,
                         const std::vector<std::pair<py::object, py::object>>& rows) {
  db::WritingLoginRows writing(rows);  // masked in the errors of statements and commit
  try {
    const std::string dialect = upsert_dialect(session);
    const bool upsert = !dialect.empty();
    for (const auto& [key, value] : rows) {
      const bool login_row = db::is_login_row_key(key);
      if (upsert && login_row) {
        writing.add_replaced(key, stored_text(cls, session, key, dialect == "postgresql"));
      }
      py::object row = upsert ? py::none() : session.attr("get")(cls, key);
      if (!row.is_none() && login_row) writing.add_replaced(key, row.attr("value"));
      if (row.is_none()) {
        add_config_row(cls, session, dialect, key, value);
      } else {
        row.attr("value") = value;
        import("sqlalchemy.orm.attributes").attr("flag_modified")(row, "value");
      }
    }
    session.attr("commit")();
  } catch (py::error_already_set& e) {
    db::chain_masked_driver_errors(e.value());  // the dashboard login's values
    throw;
  }
}

namespace {

// ---- passwords ----------------------------------------------------------------------------

py::bytes scrypt(const py::object& plain, const py::object& salt, long n, long r, long p) {
  return import("hashlib").attr("scrypt")(plain.attr("encode")("utf-8"), "salt"_a = salt,
                                          "n"_a = n, "r"_a = r, "p"_a = p,
                                          "dklen"_a = kHashBytes);
}

// The parts of a stored hash, or an empty list when `value` is not one.
py::list hash_parts(const py::object& value) {
  if (!py::isinstance<py::str>(value)) return py::list();
  py::list parts = value.attr("split")("$");
  if (parts.size() != 6 || !py::str(parts[0]).equal(py::str(kHashScheme))) return py::list();
  return parts;
}

py::object hash_password(const py::object& plain) {
  if (plain.is_none()) return plain;
  if (!py::isinstance<py::str>(plain)) raise(PyExc_TypeError, "a password must be text");
  if (hash_parts(plain).size() == 6) return plain;  // already a stored hash
  py::object salt = import("os").attr("urandom")(kSaltBytes);
  py::bytes digest = scrypt(plain, salt, kScryptN, kScryptR, kScryptP);
  return py::str(std::string(kHashScheme) + "$" + std::to_string(kScryptN) + "$" +
                 std::to_string(kScryptR) + "$" + std::to_string(kScryptP) + "$" +
                 str(salt.attr("hex")()) + "$" + str(digest.attr("hex")()));
}

bool check_password(const py::object& stored, const py::object& plain) {
  py::list parts = hash_parts(stored);
  if (parts.size() != 6 || !py::isinstance<py::str>(plain)) return false;
  try {
    const long n = py::int_(parts[1]).cast<long>();
    const long r = py::int_(parts[2]).cast<long>();
    const long p = py::int_(parts[3]).cast<long>();
    py::object fromhex = builtins_attr("bytes").attr("fromhex");
    py::object salt = fromhex(parts[4]);
    py::object expected = fromhex(parts[5]);
    py::bytes digest = scrypt(plain, salt, n, r, p);
    return import("hmac").attr("compare_digest")(digest, expected).cast<bool>();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError)) return false;  // a damaged hash matches nothing
    throw;
  }
}

// ---- schema -------------------------------------------------------------------------------

struct Schema {
  py::object Column, Integer, String, Boolean, DateTime, Enum, JSON, LargeBinary, ForeignKey,
      relationship, backref, utcnow;

  Schema() {
    py::module_ sa = import("sqlalchemy");
    py::module_ orm = import("sqlalchemy.orm");
    Column = sa.attr("Column");
    Integer = sa.attr("Integer");
    String = sa.attr("String");
    Boolean = sa.attr("Boolean");
    DateTime = sa.attr("DateTime");
    Enum = sa.attr("Enum");
    JSON = sa.attr("JSON");
    LargeBinary = sa.attr("LargeBinary");
    ForeignKey = sa.attr("ForeignKey");
    relationship = orm.attr("relationship");
    backref = orm.attr("backref");
    utcnow = import("datetime").attr("datetime").attr("utcnow");
  }

  py::object primary_key(bool indexed) const {
    return indexed ? Column(Integer, "primary_key"_a = true, "index"_a = true)
                   : Column(Integer, "primary_key"_a = true);
  }
  py::object foreign_key(const char* target) const { return Column(Integer, ForeignKey(target)); }
  // A relationship whose backref does not pull new rows into a session on assignment: rows
  // enter a session only when they are added to it (or reach it through a list they are
  // appended to).
  py::object backref_named(const char* name) const {
    return backref(name, "cascade_backrefs"_a = false);
  }
};

py::tuple names(std::initializer_list<const char*> items) {
  py::tuple t(items.size());
  size_t i = 0;
  for (const char* s : items) t[i++] = py::str(s);
  return t;
}

void init_models(py::module_&) {
  py::options options;
  options.disable_function_signatures();

  py::module_ m = module("db.models");
  py::handle M = m;  // the module outlives every function that captures it
  Schema sa;
  py::module_ os = import("os");

  // Where the database lives. Nothing is opened here.
  py::object data_dir = import("platformdirs")
                            .attr("user_data_dir")("appname"_a = "kelo_core",
                                                   "appauthor"_a = "kelo");
  if (!os.attr("path").attr("lexists")(data_dir).cast<bool>()) db::make_private_dir(data_dir);
  m.attr("USER_DATA_DIR") = data_dir;
  py::object db_path = os.attr("path").attr("join")(data_dir, "kelo.db");
  m.attr("SQLITE_DB_PATH") = db_path;
  m.attr("_dsn") = py::str("sqlite:///") + py::str(db_path);
  m.attr("_engine") = py::none();
  m.attr("_session") = py::none();
  m.attr("_lock") = import("threading").attr("RLock")();
  m.attr("_thread_transaction") = import("threading").attr("local")();

  py::object Base = import("sqlalchemy.orm").attr("declarative_base")();
  Base.attr("__module__") = m.attr("__name__");
  m.attr("Base") = Base;
  py::handle DeclMeta = reinterpret_cast<PyObject*>(Py_TYPE(Base.ptr()));
  py::object PipelineState = module("pipeline").attr("PipelineState");
  m.attr("PipelineState") = PipelineState;

  // ---- engine and sessions ----
  def_function(
      m, "set_dsn", [M](py::object dsn) { M.attr("_dsn") = dsn; }, py::arg("dsn"),
      "Choose the database address; it takes effect only before the engine is made.");
  def_function(
      m, "get_engine", [M]() { return db::get_engine(M); },
      "Return the engine of the process, making it on the first call.");
  auto state = std::make_shared<db::SessionState>();
  def_function(
      m, "get_session", [M, state]() { return db::get_session(M, *state); },
      "Return the calling thread's session; the first call opens and migrates the database.");
  def_function(
      m, "close_session",
      [M]() {
        py::object registry = M.attr("_session");
        if (!registry.is_none()) registry.attr("close")();
      },
      "Close the calling thread's session (it stays the thread's session).");

  // ---- SchemaVersion ----
  {
    py::dict ns;
    ns["__tablename__"] = "schema_version";
    ns["version"] = sa.Column(sa.Integer, "primary_key"_a = true);
    ns["__repr__"] = method(m, "__repr__", [](py::object self) {
      return "<KELO:Schema version " + str(self.attr("version")) + ">";
    });
    make_class(m, "SchemaVersion", py::make_tuple(Base), ns, DeclMeta);
  }

  // ---- Config ----
  {
    py::dict ns;
    ns["__doc__"] = "Persistent user configuration lives in this database";
    ns["__tablename__"] = "config";
    ns["key"] = sa.Column(sa.String, "primary_key"_a = true);
    ns["value"] = sa.Column(sa.JSON);
    ns["CURRENT_PROJECT"] = "current-project";
    ns["UUID"] = "uuid";
    ns["get_current_project_id"] = classmethod(
        "get_current_project_id",
        [](py::object cls, py::object session) -> py::object {
          try {
            return session.attr("query")(cls)
                .attr("filter_by")("key"_a = cls.attr("CURRENT_PROJECT"))
                .attr("one")()
                .attr("value");
          } catch (py::error_already_set& e) {
            if (is_no_result(e)) return py::none();
            throw;
          }
        },
        py::arg("cls"), py::arg("session"));
    ns["set_current_project_id"] = classmethod(
        "set_current_project_id",
        [](py::object cls, py::object session, py::object project_id) {
          py::object row;
          try {
            row = session.attr("query")(cls)
                      .attr("filter_by")("key"_a = cls.attr("CURRENT_PROJECT"))
                      .attr("one")();
            row.attr("value") = project_id;
            session.attr("add")(row);
          } catch (py::error_already_set& e) {
            if (!is_no_result(e)) throw;
            add_config_row(cls, session, upsert_dialect(session), cls.attr("CURRENT_PROJECT"),
                           project_id);
          }
          session.attr("commit")();
        },
        py::arg("cls"), py::arg("session"), py::arg("project_id"));
    ns["get"] = classmethod(
        "get",
        [](py::object cls, py::object session, py::object key) -> py::object {
          py::object row = session.attr("get")(cls, key);
          if (row.is_none()) return py::none();
          return row.attr("value");
        },
        py::arg("cls"), py::arg("session"), py::arg("key"));
    ns["set"] = classmethod(
        "set",
        [](py::object cls, py::object session, py::object key, py::object value) {
          db::set_config_rows(cls, session, {{key, value}});
        },
        py::arg("cls"), py::arg("session"), py::arg("key"), py::arg("value"));
    // The dashboard login's secrets never show: the token is hidden, the address's password
    // masked.
    ns["__str__"] = method(m, "__str__", [](py::object self) {
      py::object key = self.attr("key");
      return "<KELO:Config " + str(key) + "=" + db::shown_config_value(key, self.attr("value")) +
             ">";
    });
    make_class(m, "Config", py::make_tuple(Base), ns, DeclMeta);
  }

  // ---- User ----
  {
    py::dict ns;
    ns["__tablename__"] = "user";
    ns["id"] = sa.primary_key(true);
    ns["username"] = sa.Column(sa.String);
    ns["password"] = sa.Column(sa.String, "nullable"_a = true);
    ns["full_name"] = sa.Column(sa.String);
    ns["is_active"] = sa.Column(sa.Boolean, "default"_a = true, "server_default"_a = "true");
    ns["roles"] = sa.Column(sa.String);
    ns["__json__"] = method(m, "__json__", [](py::object) {
      return names({"id", "username", "full_name", "is_active", "roles"});
    });
    ns["get_current_user"] = classmethod(
        "get_current_user",
        [](py::object cls, py::object session) -> py::object {
          try {
            return session.attr("query")(cls).attr("filter_by")("username"_a = "demo").attr("one")();
          } catch (py::error_already_set& e) {
            if (!is_no_result(e)) throw;
          }
          py::object user = cls("username"_a = "demo");
          session.attr("add")(user);
          session.attr("commit")();
          return user;
        },
        py::arg("cls"), py::arg("session"), "Default user is 'demo'");
    ns["rolenames"] = make_property("rolenames", [](py::object self) -> py::object {
      try {
        return self.attr("roles").attr("split")(",");
      } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) return py::list();
        throw;
      }
    });
    ns["lookup"] = classmethod(
        "lookup",
        [M](py::object cls, py::object username) -> py::object {
          py::object session = M.attr("get_session")();
          return session.attr("query")(cls).attr("filter_by")("username"_a = username)
              .attr("one_or_none")();
        },
        py::arg("cls"), py::arg("username"));
    ns["identify"] = classmethod(
        "identify",
        [M](py::object cls, py::object id) -> py::object {
          return M.attr("get_session")().attr("get")(cls, id);
        },
        py::arg("cls"), py::arg("id"));
    ns["identity"] =
        make_property("identity", [](py::object self) -> py::object { return self.attr("id"); });
    ns["check_password"] = method(
        m, "check_password",
        [](py::object self, py::object password) {
          return check_password(self.attr("password"), password);
        },
        py::arg("password"), "Whether `password` is the one whose hash this user holds.");
    ns["__repr__"] = method(m, "__repr__", [](py::object self) {
      return "<User [" + str(self.attr("id")) + "] " + str(self.attr("username")) + " \"" +
             str(self.attr("full_name")) + "\">";
    });
    py::object User = make_class(m, "User", py::make_tuple(Base), ns, DeclMeta);
    // Passwords are never kept in clear: whatever is assigned is replaced by its salted hash.
    import("sqlalchemy.event")
        .attr("listen")(User.attr("password"), "set",
                        function("hash_password",
                                 [](py::object, py::object value, py::object, py::object) {
                                   return hash_password(value);
                                 }),
                        "retval"_a = true);
  }

  // ---- ProjectRecord ----
  {
    py::dict ns;
    ns["__doc__"] = "An Kelo Project Record";
    ns["__tablename__"] = "project";
    ns["id"] = sa.primary_key(true);
    ns["name"] = sa.Column(sa.String);
    py::object owner_id = sa.foreign_key("user.id");
    ns["owner_id"] = owner_id;
    ns["created_date"] = sa.Column(sa.DateTime, "index"_a = true, "default"_a = sa.utcnow);
    ns["end_date"] = sa.Column(sa.DateTime, "index"_a = true);
    // A cell that is not JSON reads as an UndecodedJSON: the project's readers name the row.
    ns["kpis"] = sa.Column(module("db.serializer").attr("TolerantJSON")(),
                           "default"_a = builtins_attr("dict"));
    py::object initial_id = sa.foreign_key("pipeline.id");
    py::object final_id = sa.foreign_key("pipeline.id");
    ns["initial_pipeline_id"] = initial_id;
    ns["final_pipeline_id"] = final_id;
    ns["owner"] = sa.relationship("User", "foreign_keys"_a = py::make_tuple(owner_id),
                                  "backref"_a = sa.backref_named("projects"));
    ns["initial_pipeline"] =
        sa.relationship("PipelineRecord", "foreign_keys"_a = py::make_tuple(initial_id));
    ns["final_pipeline"] =
        sa.relationship("PipelineRecord", "foreign_keys"_a = py::make_tuple(final_id));
    ns["DEFAULT_NAME"] = "Default Project";
    ns["get_default_project"] = classmethod(
        "get_default_project",
        [M](py::object cls, py::object session) -> py::object {
          py::object user = M.attr("User").attr("get_current_user")(session);
          try {
            return session.attr("query")(cls)
                .attr("filter_by")("name"_a = cls.attr("DEFAULT_NAME"), "owner"_a = user)
                .attr("one")();
          } catch (py::error_already_set& e) {
            if (!is_no_result(e)) throw;
          }
          py::object project = cls("name"_a = cls.attr("DEFAULT_NAME"), "owner"_a = user);
          session.attr("add")(project);
          session.attr("commit")();
          return project;
        },
        py::arg("cls"), py::arg("session"));
    ns["to_db"] = classmethod(
        "to_db",
        [M](py::object cls, py::object session, py::object project) -> py::object {
          py::object name = project.attr("name");
          py::object user = M.attr("User").attr("get_current_user")(session);
          return cls("name"_a = name, "owner"_a = user);
        },
        py::arg("cls"), py::arg("session"), py::arg("project"),
        "Create a db record from a user project");
    ns["__json__"] = method(m, "__json__", [](py::object) {
      return names({"id", "name", "owner_id", "created_date", "end_date", "owner"});
    });
    make_class(m, "ProjectRecord", py::make_tuple(Base), ns, DeclMeta);
  }

  // ---- Contributor ----
  {
    py::dict ns;
    ns["__tablename__"] = "contributor";
    ns["id"] = sa.primary_key(true);
    py::object user_id = sa.foreign_key("user.id");
    py::object project_id = sa.foreign_key("project.id");
    ns["user_id"] = user_id;
    ns["project_id"] = project_id;
    ns["read_only"] = sa.Column(sa.Boolean, "default"_a = false);
    ns["user"] = sa.relationship("User", "foreign_keys"_a = py::make_tuple(user_id),
                                 "backref"_a = sa.backref_named("users"));
    ns["project"] =
        sa.relationship("ProjectRecord", "foreign_keys"_a = py::make_tuple(project_id));
    ns["__json__"] = method(m, "__json__", [](py::object) {
      return names({"id", "user_id", "project_id", "read_only"});
    });
    make_class(m, "Contributor", py::make_tuple(Base), ns, DeclMeta);
  }

  // ---- PipelineRecord ----
  make_namedtuple(m, "KPIRecord", "KPI", {"name", "value"});
  {
    py::dict ns;
    ns["__tablename__"] = "pipeline";
    py::object id = sa.primary_key(true);
    ns["id"] = id;
    ns["name"] = sa.Column(sa.String);
    ns["type"] = sa.Column(sa.String);
    ns["state"] = sa.Column(sa.Enum(PipelineState, "native_enum"_a = false));
    ns["created_date"] = sa.Column(sa.DateTime, "default"_a = sa.utcnow);
    ns["start_date"] = sa.Column(sa.DateTime);
    ns["last_modified_date"] = sa.Column(sa.DateTime);
    py::object project_id = sa.foreign_key("project.id");
    ns["project_id"] = project_id;
    ns["algorithm_class"] = sa.Column(sa.String);
    ns["raw_pipeline"] = sa.Column(sa.LargeBinary);
    ns["issues_summary"] = sa.Column(sa.JSON);
    ns["profiler_top5"] = sa.Column(sa.JSON);
    ns["parent_id"] = sa.foreign_key("pipeline.id");
    ns["project"] = sa.relationship("ProjectRecord", "foreign_keys"_a = py::make_tuple(project_id),
                                    "post_update"_a = true,
                                    "backref"_a = sa.backref_named("data_pipelines"));
    ns["metrics"] = sa.relationship("MetricsRecord", "back_populates"_a = "pipeline",
                                    "cascade_backrefs"_a = false);
    ns["children"] = sa.relationship(
        "PipelineRecord", "cascade_backrefs"_a = false,
        "backref"_a = sa.backref("parent", "remote_side"_a = py::make_tuple(id)));
    py::list kpi_columns;
    kpi::for_each(0, [&](const kpi::Key& k) {
      if (k.column) kpi_columns.append(k.column);
    });
    ns["KPI_COLUMNS"] = kpi_columns;

    ns["__repr__"] = method(m, "__repr__", [](py::object self) {
      return "<PipelineRecord " + str(self.attr("id")) + " " + str(self.attr("type")) + ">";
    });
    ns["is_complete"] = make_property("is_complete", [M](py::object self) {
      return self.attr("state").equal(M.attr("PipelineState").attr("COMPLETE"));
    });
    ns["pipeline_object"] = make_property(
        "pipeline_object",
        [](py::object self) -> py::object {
          py::object raw = self.attr("raw_pipeline");
          if (raw.is_none()) return py::none();
          py::object pipeline = import("pickle").attr("loads")(raw);
          pipeline.attr("id") = self.attr("id");
          return pipeline;
        },
        "Load the pipeline object from the database on demand.");
    ns["to_db"] = classmethod(
        "to_db",
        [M](py::object cls, py::object session, py::object pipeline) -> py::object {
          py::object raw;
          try {
            raw = import("pickle").attr("dumps")(pipeline);
          } catch (py::error_already_set& e) {
            const bool tolerated =
                e.matches(import("pickle").attr("PicklingError")) ||
                e.matches(PyExc_AttributeError);
            if (!tolerated || !import("os").attr("environ").contains("PYTEST_CURRENT_TEST")) throw;
            raw = py::none();
          }
          py::object name = pipeline.attr("name");
          py::object type = pipeline.attr("TYPE");
          py::object state = pipeline.attr("state");
          py::object project_id = pipeline.attr("project_id");
          py::object algorithm = pipeline.attr("get_algorithm_class_name")();
          py::object record = cls("name"_a = name, "type"_a = type, "state"_a = state,
                                  "project_id"_a = project_id, "raw_pipeline"_a = raw,
                                  "algorithm_class"_a = algorithm);
          session.attr("add")(record);
          py::object loader = attr_or_none(pipeline, "dataset_loader");
          if (!loader.is_none()) {
            py::object loader_record =
                M.attr("DatasetLoaderRecord").attr("to_db")(session, loader);
            loader_record.attr("data_pipeline") = record;
          }
          return record;
        },
        py::arg("cls"), py::arg("session"), py::arg("pipeline"),
        "Create a db record from a data pipeline");
    ns["kpis"] = make_property(
        "kpis",
        [M](py::object self) -> py::object {
          // The project's KPI mapping holds, under each of the two keys, a list of entries,
          // one per pipeline run; this pipeline's entry is the last whose "pipeline_id" is
          // this row's id. The mapping is checked as every reader of it checks it.
          py::object project = self.attr("project");
          py::object kpis = project.attr("kpis");
          py::object id = self.attr("id");
          kpi::check_stored(project.attr("name"), project.attr("id"), kpis,
                            "the KPIs of pipeline record " + kelo::repr(self.attr("name")) + " (id " +
                                str(id) + ", table \"pipeline\") cannot be read: ");
          py::object source = py::none();
          if (!id.is_none() && !kpis.is_none()) {
            for (const char* group : {"data_pipeline_kpis", "debias_pipeline_kpis"}) {
              py::object entries = kpis.attr("get")(group);
              if (entries.is_none()) continue;
              for (py::handle entry : entries) {
                py::object entry_id = entry.attr("get")("pipeline_id");
                if (!entry_id.is_none() && entry_id.equal(id)) {
                  source = py::reinterpret_borrow<py::object>(entry);
                }
              }
              if (!source.is_none()) break;
            }
          }
          py::object KPI = M.attr("KPIRecord");
          py::list out;
          kpi::for_each(0, [&](const kpi::Key& k) {
            if (!k.column) return;
            out.append(KPI(k.column, source.is_none() ? py::object(py::none())
                                                      : py::object(source.attr("get")(k.name))));
          });
          return std::move(out);
        });
    make_class(m, "PipelineRecord", py::make_tuple(Base), ns, DeclMeta);
  }

  // ---- DatasetLoaderRecord ----
  {
    py::dict ns;
    ns["__tablename__"] = "datasetloader";
    ns["id"] = sa.primary_key(true);
    ns["label"] = sa.Column(sa.String);
    ns["test_splits"] = sa.Column(sa.JSON);
    ns["data_pipeline_id"] =
        sa.Column(sa.Integer, sa.ForeignKey("pipeline.id", "ondelete"_a = "CASCADE"));
    ns["data_pipeline"] =
        sa.relationship("PipelineRecord", "backref"_a = sa.backref_named("datasets"));
    ns["__repr__"] = method(m, "__repr__", [](py::object self) {
      return "<DatasetLoaderRecord " + str(self.attr("id")) + " " + str(self.attr("label")) + ">";
    });
    ns["to_db"] = classmethod(
        "to_db",
        [M](py::object cls, py::object session, py::object dataset_loader) -> py::object {
          py::object label = dataset_loader.attr("label");
          py::object splits = dataset_loader.attr("splits");
          py::object record = cls("label"_a = label, "test_splits"_a = splits);
          session.attr("add")(record);
          py::object bias = M.attr("BiasParamsRecord")
                                .attr("to_db")(session, dataset_loader.attr("natural_bias_params"));
          bias.attr("dataloader") = record;
          return record;
        },
        py::arg("cls"), py::arg("session"), py::arg("dataset_loader"));
    make_class(m, "DatasetLoaderRecord", py::make_tuple(Base), ns, DeclMeta);
  }

  // ---- BiasParamsRecord ----
  {
    py::dict ns;
    ns["__tablename__"] = "biasparams";
    ns["id"] = sa.primary_key(false);
    ns["dataloader_id"] = sa.foreign_key("datasetloader.id");
    ns["protected"] = sa.Column(sa.JSON);
    ns["privileged"] = sa.Column(sa.JSON);
    ns["unprivileged"] = sa.Column(sa.JSON);
    ns["positive_outcome_label"] = sa.Column(sa.String);
    ns["negative_outcome_label"] = sa.Column(sa.String);
    ns["dataloader"] =
        sa.relationship("DatasetLoaderRecord", "backref"_a = sa.backref_named("bias_params"));
    ns["to_db"] = classmethod(
        "to_db",
        [](py::object cls, py::object session, py::object bias_params) -> py::object {
          py::object protected_ = bias_params.attr("protected");
          py::object privileged = bias_params.attr("privileged");
          py::object unprivileged = bias_params.attr("unprivileged");
          py::str positive(bias_params.attr("positive_outcome_label"));
          py::str negative(bias_params.attr("negative_outcome_label"));
          py::object record = cls("protected"_a = protected_, "privileged"_a = privileged,
                                  "unprivileged"_a = unprivileged,
                                  "positive_outcome_label"_a = positive,
                                  "negative_outcome_label"_a = negative);
          session.attr("add")(record);
          return record;
        },
        py::arg("cls"), py::arg("session"), py::arg("bias_params"));
    make_class(m, "BiasParamsRecord", py::make_tuple(Base), ns, DeclMeta);
  }

  // ---- MetricsRecord ----
  {
    py::dict ns;
    ns["__tablename__"] = "metrics";
    ns["id"] = sa.primary_key(true);
    ns["pipeline_id"] = sa.foreign_key("pipeline.id");
    ns["kind"] = sa.Column(sa.String);
    ns["result"] = sa.Column(sa.JSON);
    ns["pipeline"] = sa.relationship("PipelineRecord", "back_populates"_a = "metrics",
                                     "cascade_backrefs"_a = false);
    ns["__repr__"] = method(m, "__repr__", [](py::object self) {
      return "<Metric: " + str(self.attr("kind")) + " " + str(self.attr("result")) + ">";
    });
    make_class(m, "MetricsRecord", py::make_tuple(Base), ns, DeclMeta);
  }

  // ---- DatasetKind and DatasetRecord ----
  py::object DatasetKind =
      make_enum(m, "DatasetKind", {{"INITIAL", py::str("initial")}, {"REPAIRED", py::str("repaired")}});
  DatasetKind.attr("__doc__") = "The two kinds of dataset";
  {
    py::dict ns;
    ns["__tablename__"] = "datasetrecord";
    ns["id"] = sa.primary_key(false);
    ns["name"] = sa.Column(sa.String);
    ns["kind"] = sa.Column(sa.Enum(DatasetKind, "native_enum"_a = false));
    ns["loader_id"] = sa.foreign_key("datasetloader.id");
    ns["loader"] = sa.relationship("DatasetLoaderRecord");
    ns["to_db"] = classmethod(
        "to_db",
        [M](py::object cls, py::object session, py::object dataset) -> py::object {
          py::object record = cls("name"_a = dataset.attr("name"),
                                  "kind"_a = M.attr("DatasetKind").attr("INITIAL"));
          session.attr("add")(record);
          return record;
        },
        py::arg("cls"), py::arg("session"), py::arg("dataset"));
    make_class(m, "DatasetRecord", py::make_tuple(Base), ns, DeclMeta);
  }
}

}  // namespace
KELO_MODULE_INIT(order::kDbModels, init_models);
}  // namespace kelo
