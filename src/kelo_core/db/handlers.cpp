// kelo_core.db.handlers: turns the events of pipelines and projects into database records,
// forwards every write to the dashboard client and checks the right to run a pipeline.
//
// Every writing handler has one shape: take the thread's session as a context, write one
// record, commit once, copy back what the caller needs, fire DB_RECORD_CREATED with the
// record (still inside the context) and leave. The dashboard client closes the thread's
// session when it has sent the record, so nothing touches the session after the event.
// A handler that needs a row that does not exist raises a LookupError naming the missing id
// before anything is committed.
//
// A pipeline row carries the pickled pipeline, tens of megabytes once a fitted forest is part
// of it. Only the pipeline-created and pipeline-modified handlers write that column, and
// nothing here ever reads it: updates load the row without it, and a pickled form identical
// to the one this process wrote last for the row is not written again.
#include "kelo_core/bind/common.hpp"
#include "kelo_core/db/transaction.hpp"
#include "kelo_core/kpi_kinds.hpp"

#include <array>
#include <map>
#include <utility>

namespace kelo {
namespace {

py::object models() { return import("kelo_core.db.models"); }

py::object get_session() { return models().attr("get_session")(); }

void fire(const char* member, py::handle a) {
  py::module_ events = import("kelo_core.db.events");
  events.attr("handle_event")(events.attr("Events").attr(member), a);
}

py::object handlers_logger() {
  return import("logging").attr("getLogger")("kelo_core.db.handlers");
}

// The row of `cls_name` with primary key `id`, loaded with the query `options` when given; a
// LookupError naming the id when there is none.
py::object require_row(py::handle session, const char* cls_name, py::handle id,
                       const char* what, py::object options = py::none()) {
  py::object row = py::none();
  if (!id.is_none()) {
    py::object cls = models().attr(cls_name);
    row = options.is_none() ? session.attr("get")(cls, id)
                            : session.attr("get")(cls, id, "options"_a = options);
  }
  if (row.is_none()) {
    raise(PyExc_LookupError, std::string("no stored ") + what + " record with id " + str(id));
  }
  return row;
}

bool equals(py::handle a, py::handle b) { return compare_bool(a, b, Py_EQ); }

// ---- pickled pipelines ----------------------------------------------------------------------

constexpr const char* kPickleColumn = "raw_pipeline";

// The pipeline row with primary key `id`, loaded without its pickled pipeline; a LookupError
// naming the id when there is none.
py::object require_pipeline_row(py::handle session, py::handle id) {
  py::list options;
  options.append(
      import("sqlalchemy.orm").attr("defer")(models().attr("PipelineRecord").attr(kPickleColumn)));
  return require_row(session, "PipelineRecord", id, "pipeline", options);
}

// The pickled form last written by this process into a pipeline row, by database and row id.
struct WrittenPickle {
  std::size_t length = 0;
  std::string digest;  // SHA-256 of the bytes
};
using PickleKey = std::pair<std::string, std::string>;

std::map<PickleKey, WrittenPickle>& written_pickles() {
  static std::map<PickleKey, WrittenPickle> written;
  return written;
}

PickleKey pickle_key(py::handle session, py::handle id) {
  py::object url = session.attr("get_bind")().attr("url");
  return {str(url.attr("render_as_string")("hide_password"_a = true)), str(id)};
}

std::string sha256(py::handle bytes) {
  return import("hashlib").attr("sha256")(bytes).attr("digest")().cast<std::string>();
}

// Notes what a committed row now holds: `raw`, of SHA-256 `digest`.
void note_written(const PickleKey& key, py::handle raw, std::string digest) {
  if (raw.is_none()) {
    written_pickles().erase(key);
    return;
  }
  written_pickles()[key] = WrittenPickle{py::len(raw), std::move(digest)};
}

// True when `raw` is, byte for byte, what this process last wrote into the row. The digest is
// compared only when the lengths agree; `digest` receives the digest once it was computed.
bool already_written(const PickleKey& key, py::handle raw, std::string& digest) {
  auto it = written_pickles().find(key);
  if (it == written_pickles().end() || raw.is_none()) return false;
  if (it->second.length != py::len(raw)) return false;
  digest = sha256(raw);
  return digest == it->second.digest;
}

// After a commit every attribute of `row` is expired and the next read of any of them would
// load the whole row again, pickled pipeline included. The bytes just committed are known:
// they become the column's loaded value, so a later reader loads only the other columns.
void keep_committed_pickle(py::handle row, py::handle raw) {
  import("sqlalchemy.orm.attributes").attr("set_committed_value")(row, kPickleColumn, raw);
}

// ---- pipeline lookups ---------------------------------------------------------------------

// The nearest live ancestor of `pipeline` that is a `pipeline_type`. The walk ends with none
// when a pipeline has no live parent, and when it comes back to a pipeline already visited:
// unrecorded pipelines all share the registry key -1, so their parent chains may loop.
py::object pipeline_parent(py::object pipeline, py::object pipeline_type) {
  py::list visited;  // keeps the visited pipelines alive while their addresses are compared
  visited.append(pipeline);
  py::object current = pipeline;
  for (;;) {
    py::object parent = current.attr("parent");
    if (parent.is_none()) return py::none();
    for (py::handle seen : visited) {
      if (seen.ptr() == parent.ptr()) return py::none();
    }
    if (is_instance(parent, pipeline_type)) return parent;
    visited.append(parent);
    current = parent;
  }
}

// The package's published class `name`, or none while it is not part of the package.
py::object package_class(const char* name) {
  return builtins_attr("getattr")(import("kelo_core"), name, py::none());
}

py::object metric_from_pipeline(py::object pipeline, py::object metric_type) {
  if (pipeline.is_none()) return py::list();
  py::object by_name =
      pipeline.attr("store").attr("get")(metric_type + py::str("_metrics"), py::dict());
  py::object name = pipeline.attr("name");
  if (by_name.contains(name)) return by_name[name];

  // Pipelines built on another one fall back to the metrics of their nearest ancestor.
  struct Fallback {
    std::array<const char*, 4> types;
    const char* ancestor;
  };
  const Fallback fallbacks[] = {
      {{"IdentifyBiasSources", "IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipeline",
        "IdentifyFeatureLeakPipelineAuto"},
       "DataPipeline"},
      {{"RepairResamplePipeline", nullptr, nullptr, nullptr}, "DebiasPipeline"},
  };
  for (const auto& f : fallbacks) {
    bool matches = false;
    for (const char* t : f.types) {
      if (!t) continue;
      py::object cls = package_class(t);
      if (!cls.is_none() && is_instance(pipeline, cls)) {
        matches = true;
        break;
      }
    }
    if (!matches) continue;
    py::object ancestor_cls = package_class(f.ancestor);
    py::object ancestor =
        ancestor_cls.is_none() ? py::none() : pipeline_parent(pipeline, ancestor_cls);
    return metric_from_pipeline(ancestor, metric_type);
  }
  return py::list();
}

// ---- handlers -----------------------------------------------------------------------------

void store_pipeline(py::object pipeline) {
  if (!truthy(pipeline.attr("record_to_db"))) return;
  if (!truthy(pipeline.attr("project_id"))) {
    pipeline.attr("project_id") =
        import("kelo_core.project").attr("get_current_project")().attr("id");
  }
  with_context(get_session(), [&](py::object session) -> py::object {
    py::object record = models().attr("PipelineRecord").attr("to_db")(session, pipeline);
    session.attr("flush")();  // gives the new row its id
    py::object id = record.attr("id");
    py::object raw = record.attr(kPickleColumn);
    py::object project_record =
        require_row(session, "ProjectRecord", pipeline.attr("project_id"), "project");
    if (!truthy(project_record.attr("initial_pipeline_id"))) {
      project_record.attr("initial_pipeline_id") = id;
    }
    session.attr("commit")();
    keep_committed_pickle(record, raw);
    // Not hashed here: most stored pipelines are never rewritten. Whatever this process wrote
    // under that id before (in a database since re-created) is forgotten.
    written_pickles().erase(pickle_key(session, id));
    pipeline.attr("id") = id;
    fire("DB_RECORD_CREATED", record);
    return py::none();
  });
}

// The columns and metric rows of a finished run.
void fill_run_columns(py::object record, py::object pipeline) {
  record.attr("start_date") = pipeline.attr("start_date");
  record.attr("last_modified_date") = import("datetime").attr("datetime").attr("utcnow")();
  record.attr("state") = pipeline.attr("state");
  py::object parent_id = pipeline.attr("parent_id");
  if (truthy(parent_id)) record.attr("parent_id") = parent_id;

  py::object MetricsRecord = models().attr("MetricsRecord");
  py::object metrics = record.attr("metrics");
  for (const char* kind : {"computed", "diff", "protected"}) {
    for (py::handle result : metric_from_pipeline(pipeline, py::str(kind))) {
      metrics.attr("append")(MetricsRecord("kind"_a = kind, "result"_a = result));
    }
  }

  py::module_ json = import("json");
  py::object store = pipeline.attr("store");
  py::object issues = json.attr("loads")(store.attr("get")("issues__summary_json", "[]"));
  const py::str segments("segments");
  for (py::handle element : issues) {
    if (element.contains(segments)) element[segments] = json.attr("dumps")(element[segments]);
  }
  record.attr("issues_summary") = issues;
  record.attr("profiler_top5") =
      json.attr("loads")(store.attr("get")("profiler_json_top5", "[]"));
}

void record_pipeline_change(py::object pipeline) {
  if (!truthy(pipeline.attr("record_to_db"))) return;
  with_context(get_session(), [&](py::object session) -> py::object {
    py::object id = pipeline.attr("id");
    py::object record = require_pipeline_row(session, id);
    py::object raw = import("pickle").attr("dumps")(pipeline);
    const PickleKey key = pickle_key(session, id);
    std::string digest;
    const bool unchanged = already_written(key, raw, digest);
    if (!unchanged) record.attr(kPickleColumn) = raw;
    session.attr("commit")();
    keep_committed_pickle(record, raw);
    if (!unchanged) note_written(key, raw, digest.empty() ? sha256(raw) : digest);
    fire("DB_RECORD_CREATED", record);
    return py::none();
  });
}

void record_pipeline_run(py::object pipeline) {
  if (!truthy(pipeline.attr("record_to_db"))) return;
  with_context(get_session(), [&](py::object session) -> py::object {
    py::object record = require_pipeline_row(session, pipeline.attr("id"));
    // Reading the metric list would flush the columns set so far as an UPDATE of their own;
    // every UPDATE of a row rewrites all of it, pickled pipeline included, so the row gets
    // one UPDATE, at the commit.
    with_context(session.attr("no_autoflush"), [&](py::object) {
      fill_run_columns(record, pipeline);
    });
    session.attr("add")(record);
    session.attr("commit")();
    fire("DB_RECORD_CREATED", record);
    return py::none();
  });
}

void store_created_project(py::object project) {
  with_context(get_session(), [&](py::object session) -> py::object {
    py::object record = models().attr("ProjectRecord").attr("to_db")(session, project);
    session.attr("add")(record);
    session.attr("commit")();
    project.attr("id") = record.attr("id");
    fire("DB_RECORD_CREATED", record);
    return py::none();
  });
}

void store_updated_project(py::object project) {
  with_context(get_session(), [&](py::object session) -> py::object {
    py::object record = require_row(session, "ProjectRecord", project.attr("id"), "project");
    record.attr("name") = project.attr("name");
    session.attr("commit")();
    fire("DB_RECORD_CREATED", record);
    return py::none();
  });
}

void assign_final_pipeline(py::object pipeline) {
  // A pipeline without a record of its own cannot be a project's final pipeline: storing its
  // id (-1) would lose the real final pipeline.
  py::object id = pipeline.attr("id");
  if (!truthy(pipeline.attr("record_to_db")) || id.is_none() || equals(id, py::int_(-1))) {
    handlers_logger().attr("warning")(
        "Pipeline " + str(pipeline.attr("name")) +
        " is not recorded; it cannot become its project's final pipeline");
    return;
  }
  with_context(get_session(), [&](py::object session) -> py::object {
    py::object record =
        require_row(session, "ProjectRecord", pipeline.attr("project_id"), "project");
    record.attr("final_pipeline_id") = id;
    session.attr("commit")();
    fire("DB_RECORD_CREATED", record);
    return py::none();
  });
}

void store_updated_kpis(py::object project, py::object kpis) {
  // A mapping of other kinds, once stored, would fail every later use of the project. It is
  // checked as the project's readers will read it back (a tuple comes back as a list), by
  // their own check (kpi::storage_problem); what passes is written as given.
  const std::string refused = "store_updated_kpis() argument 'kpis' ";
  if (!PyDict_Check(kpis.ptr())) {
    raise(PyExc_TypeError, refused + "must be a mapping, not " + type_name(kpis));
  }
  if (const kpi::Problem problem = kpi::storage_problem(kpis)) {
    raise(problem.error, refused + "cannot be stored: " + problem.text);
  }
  with_context(get_session(), [&](py::object session) -> py::object {
    py::object record = require_row(session, "ProjectRecord", project.attr("id"), "project");
    record.attr("kpis") = kpis;
    session.attr("commit")();
    fire("DB_RECORD_CREATED", record);
    return py::none();
  });
}

void push_content_to_dashboard(py::object record) {
  auto submit = [record]() { import("kelo_core.saas").attr("submit_record_to_dashboard")(record); };
  // Written inside a transaction that holds the database's lock: sent once it has committed.
  if (db::after_commit(function("submit_record", submit))) return;
  submit();
}

// Sets the project's run flag: true for the owner, else the number of the current user's
// contributor rows that may write. The session is the thread's own, used without a context.
void validate_permissions_to_run_pipeline(py::object project) {
  py::object m = models();
  py::object session = m.attr("get_session")();
  py::object user = m.attr("User").attr("get_current_user")(session);
  py::object id = project.attr("id");
  if (!truthy(id)) return;
  project.attr("run_validated") = false;
  py::object record =
      session.attr("query")(m.attr("ProjectRecord")).attr("filter_by")("id"_a = id).attr("first")();
  if (record.is_none()) raise(PyExc_LookupError, "no stored project record with id " + str(id));
  py::object user_id = user.attr("id");
  const bool is_project_owner = equals(record.attr("owner_id"), user_id);
  py::object writable_rows = session.attr("query")(m.attr("Contributor"))
                                 .attr("filter_by")("project_id"_a = record.attr("id"),
                                                    "user_id"_a = user_id, "read_only"_a = false)
                                 .attr("count")();
  project.attr("run_validated") = is_project_owner ? py::object(py::bool_(true)) : writable_rows;
}

void init_handlers(py::module_&) {
  py::module_ m = module("db.handlers");
  m.doc() =
      "Handle events within the library, storing things to the database as needed.\n\n"
      "Keeps the database code isolated from the data-science objects.";

  def_function(m, "store_pipeline", &store_pipeline, py::arg("pipeline"));
  def_function(m, "record_pipeline_change", &record_pipeline_change, py::arg("pipeline"));
  def_function(m, "record_pipeline_run", &record_pipeline_run, py::arg("pipeline"));
  def_function(m, "get_metric_from_pipeline", &metric_from_pipeline, py::arg("pipeline"),
               py::arg("metric_type"));
  def_function(m, "get_pipeline_parent", &pipeline_parent, py::arg("pipeline"),
               py::arg("pipeline_type"));
  def_function(m, "store_created_project", &store_created_project, py::arg("project"));
  def_function(m, "store_updated_project", &store_updated_project, py::arg("project"));
  def_function(m, "assign_final_pipeline", &assign_final_pipeline, py::arg("pipeline"));
  def_function(m, "store_updated_kpis", &store_updated_kpis, py::arg("project"),
               py::arg("kpis"));
  def_function(m, "push_content_to_dashboard", &push_content_to_dashboard, py::arg("record"));
  def_function(m, "validate_permissions_to_run_pipeline", &validate_permissions_to_run_pipeline,
               py::arg("project"));

  py::handle mod = m;
  def_function(m, "register_db_handlers", [mod]() {
    // Runs while the package is being imported: reach the bus through the module registry.
    py::module_ events = module("db.events");
    py::object Events = events.attr("Events");
    py::object register_handler = events.attr("register_handler");
    const std::pair<const char*, const char*> table[] = {
        {"PIPELINE_CREATED", "store_pipeline"},
        {"PIPELINE_FINISHED", "record_pipeline_run"},
        {"PIPELINE_MODIFIED", "record_pipeline_change"},
        {"PROJECT_CREATED", "store_created_project"},
        {"PROJECT_UPDATED", "store_updated_project"},
        {"ASSIGN_FINAL", "assign_final_pipeline"},
        {"PROJECT_KPIS_UPDATED", "store_updated_kpis"},
        {"DB_RECORD_CREATED", "push_content_to_dashboard"},
        {"VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", "validate_permissions_to_run_pipeline"},
    };
    for (const auto& [member, handler] : table) {
      register_handler(Events.attr(member), mod.attr(handler));
    }
  });

  py::list all;
  all.append("register_db_handlers");
  m.attr("__all__") = all;
}

}  // namespace
KELO_MODULE_INIT(order::kDbHandlers, init_handlers);
}  // namespace kelo
