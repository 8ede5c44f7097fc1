// kelo_core.project: the user-facing Project, the process-wide current project, the
// project's view of its stored pipelines and its KPI bookkeeping.
//
// A Project never writes to the database itself: creating, renaming and updating its KPIs
// fire events, and the handlers of kelo_core.db.handlers write the records.
#include "kelo_core/bind/common.hpp"
#include "kelo_core/db/transaction.hpp"
#include "kelo_core/kpi_keys.hpp"
#include "kelo_core/kpi_kinds.hpp"

#include <array>
#include <string>
#include <vector>

namespace kelo {
namespace {

constexpr const char* kCacheName = "__current_project";
constexpr const char* kCacheLockName = "_current_project_lock";

py::object models() { return import("kelo_core.db.models"); }

py::object get_session() { return models().attr("get_session")(); }

void fire(const char* member, py::handle a) {
  py::module_ events = import("kelo_core.db.events");
  events.attr("handle_event")(events.attr("Events").attr(member), a);
}

void fire(const char* member, py::handle a, py::handle b) {
  py::module_ events = import("kelo_core.db.events");
  events.attr("handle_event")(events.attr("Events").attr(member), a, b);
}

py::object project_logger() { return import("logging").attr("getLogger")("kelo_core.project"); }

// mapping[key] <= entry[key], by the host's comparison.
bool at_most(py::handle mapping, py::handle entry, const py::str& key) {
  return truthy(compare(py::object(mapping[key]), py::object(entry[key]), Py_LE));
}

// Adds each project KPI key that `mapping` lacks, with its default (a new list for the lists).
void add_default_kpis(py::handle mapping) {
  kpi::for_each(kpi::kProjectKey, [&](const kpi::Key& k) {
    const bool is_list = (k.flags & kpi::kList) != 0;
    mapping.attr("setdefault")(k.name, is_list ? py::object(py::list()) : py::object(py::int_(0)));
  });
}

// Replaces the content of the project's mapping `kpis` (the same object stays in place) by the
// stored mapping `stored` (checked: kpi::check_stored), followed by the keys that `previous`
// held and the store lacks (a caller's own keys, or a mapping never stored yet) and the
// defaults of keys still missing.
void refresh_kpis(py::handle kpis, py::handle stored, const py::dict& previous) {
  py::dict fresh;
  if (PyDict_Check(stored.ptr())) {
    // (Keys and values are held while stored: hashing a key may run Python code.)
    for (const auto& [key, value] : held_items(py::reinterpret_borrow<py::dict>(stored))) {
      fresh[key] = value;
    }
  }
  for (const auto& [key, value] : held_items(previous)) {
    if (fresh.contains(key)) continue;
    // A list of `previous` is copied: the merge appends to the mapping's lists, and `previous`
    // must stay what it was.
    fresh[key] = PyList_Check(value.ptr()) ? py::object(builtins_attr("list")(value)) : value;
  }
  kpis.attr("clear")();
  kpis.attr("update")(fresh);
  add_default_kpis(kpis);
}

// Refuses for `caller` what keeps the project's own mapping (its attribute `kpis`) from what
// it is `doing`: the problem's error, naming the key and the value.
void refuse_own_kpis(const char* caller, const char* doing, const kpi::Problem& problem) {
  if (!problem) return;
  raise(problem.error, std::string(caller) + "() cannot " + doing +
                           " the project's KPIs (its attribute 'kpis'): " + problem.text);
}

// What keeps the project's own mapping from serving `caller`.
void check_own_kpis(const char* caller, const char* doing, py::handle kpis) {
  refuse_own_kpis(caller, doing, kpi::kind_problem(kpis));
}

// The items of the project's mapping `kpis` under keys that the record's mapping `stored`
// (none, or a dict) lacks. The record's own items were stored once and can be again; these came
// from the project's object.
py::dict items_not_stored(py::handle kpis, py::handle stored) {
  const bool has_stored = PyDict_Check(stored.ptr());
  py::dict items;
  // (Held: looking a key up and storing it may run Python code that changes the mapping.)
  for (const auto& [key, value] : held_items(py::reinterpret_borrow<py::dict>(kpis))) {
    if (has_stored) {
      const int found = PyDict_Contains(stored.ptr(), key.ptr());
      if (found < 0) throw py::error_already_set();
      if (found == 1) continue;
    }
    items[key] = value;
  }
  return items;
}

// ---- a KPI report's arguments ---------------------------------------------------------------

[[noreturn]] void refuse_argument(const char* name, const std::string& why,
                                  PyObject* error = PyExc_TypeError) {
  raise(error, std::string("update_kpis() argument '") + name + "' " + why);
}

// The pipeline type tags as a new list: none, or an iterable of texts (not a text itself).
py::object checked_tags(py::handle tags) {
  if (tags.is_none()) return py::none();
  constexpr const char* kName = "types_pipeline_run";
  const bool one_text = PyUnicode_Check(tags.ptr()) || PyBytes_Check(tags.ptr());
  if (one_text || !py::isinstance<py::iterable>(tags)) {
    refuse_argument(kName, "must be a list of texts, not " + type_name(tags));
  }
  py::list list = builtins_attr("list")(tags);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (kpi::is_text(list[i])) continue;
    refuse_argument(kName, "must hold texts only; item " + std::to_string(i) + " is " +
                               kpi::described(list[i]));
  }
  return std::move(list);
}

void check_count(const char* name, py::handle count) {
  if (count.is_none()) return;
  if (!kpi::is_integer(count)) refuse_argument(name, "must be an integer, not " + type_name(count));
  if (kpi::is_beyond_float(count)) {
    refuse_argument(name, "must be an integer a float can carry, not " + kpi::described(count));
  }
}

// "'a', 'b' and 'c'".
std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const std::string& name : names) quoted.push_back("'" + name + "'");
  return listed(quoted);
}

// A KPI entry: none, an empty mapping (nothing to merge), or a mapping that holds the figures
// the project's mapping takes from an entry of its kind (`headline`), its selection value
// (compared with the stored one) a number, and no integer a float cannot carry (each value is
// a column of the KPI table), and that can be stored where the update puts it: in the list
// under its key (`name`), so that its depth counts from the project's mapping.
void check_entry(const char* name, py::handle entry, unsigned headline) {
  if (entry.is_none()) return;
  if (!PyDict_Check(entry.ptr())) {
    refuse_argument(name, "must be a mapping (a KPI entry), not " + type_name(entry));
  }
  py::dict mapping = py::reinterpret_borrow<py::dict>(entry);
  if (mapping.empty()) return;
  std::vector<std::string> figures, missing;
  kpi::for_each(headline, [&](const kpi::Key& k) {
    figures.push_back(k.name);
    if (!mapping.contains(k.name)) missing.push_back(k.name);
  });
  if (!missing.empty()) {
    refuse_argument(name, "must hold a figure under " + quoted_list(figures) + "; it lacks " +
                              quoted_list(missing));
  }
  kpi::for_each(headline | kpi::kMerged, [&](const kpi::Key& k) {
    if (kpi::is_number(mapping[k.name])) return;
    refuse_argument(name, std::string("must hold a number under '") + k.name + "', not " +
                              type_name(mapping[k.name]));
  });
  py::object beyond = kpi::key_beyond_float(mapping);
  if (!beyond.is_none()) {
    refuse_argument(name, "must hold a number a float can carry under " + kelo::repr(beyond) +
                              ", not " + kpi::described(mapping[beyond]));
  }
  py::dict placed;
  placed[name] = py::make_tuple(entry);  // (read back as the list it joins)
  if (const kpi::Problem problem = kpi::storage_problem(placed)) {
    refuse_argument(name, "cannot be stored: " + problem.text, problem.error);
  }
}

std::string missing_project_message(py::handle id) {
  return "no stored project record with id " + str(id);
}

// The project's record read for update: on PostgreSQL its row stays locked until the calling
// transaction ends, on SQLite the transaction holds the database's write lock already.
py::object locked_project_record(py::handle self, py::handle session) {
  py::object id = self.attr("id");
  py::object record = py::none();
  if (!id.is_none()) {
    record = session.attr("get")(models().attr("ProjectRecord"), id, "populate_existing"_a = true,
                                 "with_for_update"_a = true);
  }
  if (record.is_none()) raise(PyExc_LookupError, missing_project_message(id));
  return record;
}

// The project's record in `session`, or a LookupError naming the id when there is none.
py::object require_project_record(py::handle self, py::handle session) {
  py::object record = self.attr("_get_project_record")(session);
  if (record.is_none()) raise(PyExc_LookupError, missing_project_message(self.attr("id")));
  return record;
}

// A stored pipeline rebuilt from its record, or none.
py::object rebuilt(py::handle pipeline_record) {
  if (pipeline_record.is_none()) return py::none();
  return pipeline_record.attr("pipeline_object");
}

// Whether `pipeline` has a database record of its own.
bool is_recorded(py::handle pipeline) {
  if (!truthy(pipeline.attr("record_to_db"))) return false;
  py::object id = pipeline.attr("id");
  return !id.is_none() && !truthy(compare(id, py::int_(-1), Py_EQ));
}

// Makes `pipeline` the project's final pipeline and takes over the report's debias values.
// A pipeline without a record of its own never becomes final.
void take_final(py::handle self, py::handle kpis, py::handle entry, py::handle pipeline) {
  if (pipeline.is_none()) {
    raise(PyExc_ValueError,
          "a debias KPI report needs the pipeline that produced it (pipeline_object)");
  }
  if (!is_recorded(pipeline)) {
    project_logger().attr("debug")(
        "Pipeline " + str(pipeline.attr("name")) +
        " is not recorded; it does not become the final pipeline of " + kelo::repr(self));
    return;
  }
  pipeline.attr("assign_final")();
  kpi::for_each(kpi::kDebiasHeadline,
                [&](const kpi::Key& k) { kpis[py::str(k.name)] = entry[py::str(k.name)]; });
}

// Merges one run's report into `kpis`: tags, counters and the entry of its kind, then the
// headline values and the final pipeline by the selection rules.
void merge_kpi_report(py::handle self, py::handle kpis, py::handle types_pipeline_run,
                      py::handle nr_pipelines_run, py::handle nr_issues_found,
                      py::handle nr_issues_tested, py::handle data_pipeline_kpis,
                      py::handle debias_pipeline_kpis, py::handle pipeline_object) {
  auto item = [&](const char* key) -> py::object { return kpis[py::str(key)]; };

  if (truthy(types_pipeline_run)) {
    py::object tags = item("types_pipeline_run");
    for (py::handle tag : types_pipeline_run) tags.attr("append")(tag);
  }
  kpis[py::str("types_pipeline_run")] =
      builtins_attr("list")(builtins_attr("set")(item("types_pipeline_run")));

  // (Each counter's argument has the counter's name.)
  auto add = [&](const char* key, py::handle amount) {
    if (!truthy(amount)) return;
    PyObject* sum = PyNumber_InPlaceAdd(item(key).ptr(), amount.ptr());
    if (!sum) throw py::error_already_set();
    py::object total = py::reinterpret_steal<py::object>(sum);
    if (kpi::is_beyond_float(total)) {
      refuse_argument(key, "cannot be stored: added to the project's count it gives " +
                               kpi::described(total) + ", where a number a float can carry "
                               "is needed");
    }
    kpis[py::str(key)] = total;
  };
  add("nr_pipelines_run", nr_pipelines_run);
  add("nr_issues_found", nr_issues_found);
  add("nr_issues_tested", nr_issues_tested);

  const bool has_data = truthy(data_pipeline_kpis);
  const bool has_debias = truthy(debias_pipeline_kpis);
  if (has_data) item("data_pipeline_kpis").attr("append")(data_pipeline_kpis);
  if (has_debias) item("debias_pipeline_kpis").attr("append")(debias_pipeline_kpis);

  // Whether the project has a readable stored pipeline is asked of the database (reading a
  // pickled pipeline back can take seconds). The second rule sees what the first did: the
  // final pipeline is asked again only when the first rule assigned it; taking over a data
  // report's values changes nothing stored, so the initial pipeline is asked once.
  auto readable = [&](const char* getter) { return !self.attr(getter)().is_none(); };
  const py::str decrease("decrease_in_diff_priv_unpriv_due_mislabel");
  if (has_debias) {
    bool has_final = readable("get_final_pipeline");
    if (!has_final) {
      take_final(self, kpis, debias_pipeline_kpis, pipeline_object);
      has_final = readable("get_final_pipeline");
    }
    if (has_final && at_most(kpis, debias_pipeline_kpis, decrease)) {
      take_final(self, kpis, debias_pipeline_kpis, pipeline_object);
    }
  }

  const py::str diff("diff_priv_unpriv_due_mislabel");
  auto take_data = [&]() {
    kpi::for_each(kpi::kDataHeadline, [&](const kpi::Key& k) {
      kpis[py::str(k.name)] = data_pipeline_kpis[py::str(k.name)];
    });
  };
  if (has_data) {
    if (!readable("get_initial_pipeline")) {
      take_data();
    } else if (at_most(kpis, data_pipeline_kpis, diff)) {
      take_data();
    }
  }
}

void init_project(py::module_&) {
  py::options options;
  options.disable_function_signatures();

  py::module_ m = module("project");
  m.doc() = "Define user facing project API";
  m.attr(kCacheName) = py::none();
  m.attr(kCacheLockName) = import("threading").attr("RLock")();
  py::handle mod = m;  // lives as long as the process

  // ---- current project ------------------------------------------------------------------

  def_function(m, "get_current_project", [mod]() -> py::object {
    py::dict ns = mod.attr("__dict__");
    py::object cached = ns.attr("get")(kCacheName);
    if (!cached.is_none()) return cached;
    // Filled once: threads that ask at the same moment all get the object the first one built.
    db::HeldLock guard(mod.attr(kCacheLockName));
    cached = ns.attr("get")(kCacheName);
    if (!cached.is_none()) return cached;
    with_context(get_session(), [&](py::object session) -> py::object {
      py::object m_ = models();
      py::object config = m_.attr("Config");
      py::object project_record_cls = m_.attr("ProjectRecord");
      py::object stored_id = config.attr("get_current_project_id")(session);
      py::object record;
      if (stored_id.is_none()) {
        record = project_record_cls.attr("get_default_project")(session);
        config.attr("set_current_project_id")(session, record.attr("id"));
      } else {
        record = session.attr("get")(project_record_cls, stored_id);
        if (record.is_none()) {
          raise(PyExc_LookupError,
                "the current project (id " + str(stored_id) +
                    ") has no stored record; choose another one with set_current_project");
        }
      }
      ns[kCacheName] = mod.attr("Project").attr("from_record")(record);
      return py::none();
    });
    return ns[kCacheName];
  }, "Get the current project");

  def_function(m, "set_current_project", [mod](py::object project) {
    with_context(get_session(), [&](py::object session) -> py::object {
      models().attr("Config").attr("set_current_project_id")(session, project.attr("id"));
      return py::none();
    });
    db::HeldLock guard(mod.attr(kCacheLockName));
    mod.attr("__dict__")[kCacheName] = project;
  }, py::arg("project"), "Record the current project\n\n    This is persisted in the db.\n    ");

  // ---- Project ----------------------------------------------------------------------------

  py::dict ns;
  ns["__doc__"] = "KELO Project object";
  py::object Project = make_class(m, "Project", py::tuple(), ns);
  py::handle project_cls = Project;

  def_method(Project, "__init__", [mod](py::object self, py::object name, py::object id,
                                        py::object kpis) {
    self.attr("_name") = name;
    self.attr("id") = id;
    self.attr("run_validated") = false;
    self.attr("kpis") = truthy(kpis) ? kpis : py::object(py::dict());
    add_default_kpis(self.attr("kpis"));
    if (id.is_none()) {
      fire("PROJECT_CREATED", self);
      mod.attr("set_current_project")(self);
    }
  }, py::arg("name"), py::arg("_id") = py::none(), py::arg("kpis") = py::none());

  def_property(
      Project, "name", [](py::object self) -> py::object { return self.attr("_name"); },
      [](py::object self, py::object new_value) {
        self.attr("_name") = new_value;
        fire("PROJECT_UPDATED", self);
      });

  def_method(Project, "__repr__", [](py::object self) -> py::object {
    // Joined as Python text, so any name is shown as given (also text UTF-8 cannot encode).
    py::object format = builtins_attr("format");
    return py::str("<KELO:Project [") + format(self.attr("id"), "") + py::str("] ") +
           format(self.attr("name"), "") + py::str(">");
  });

  def_classmethod(Project, "from_record", [](py::object cls, py::object record) {
    py::object name = record.attr("name");
    py::object id = record.attr("id");
    py::object kpis = record.attr("kpis");
    kpi::check_stored(name, id, kpis);
    return cls("name"_a = name, "_id"_a = id, "kpis"_a = kpis);
  }, py::arg("cls"), py::arg("record"));

  def_method(Project, "__eq__", [project_cls](py::object self, py::object o) -> py::object {
    if (!PyObject_IsInstance(o.ptr(), project_cls.ptr())) return py::bool_(false);
    return compare(self.attr("id"), o.attr("id"), Py_EQ);
  }, py::arg("o"), "Projects with matching ids are considered the same");
  // Equality by id makes projects unhashable, as a class defining only __eq__ is.
  Project.attr("__hash__") = py::none();

  def_method(Project, "_get_project_record", [](py::object self, py::object session) -> py::object {
    py::object id = self.attr("id");
    if (id.is_none()) return py::none();
    return session.attr("get")(models().attr("ProjectRecord"), id);
  }, py::arg("session"), "Helper to get the project DB record");

  // ---- stored pipelines -------------------------------------------------------------------

  def_method(Project, "get_initial_pipeline", [](py::object self) {
    return with_context(get_session(), [&](py::object session) {
      return rebuilt(require_project_record(self, session).attr("initial_pipeline"));
    });
  });

  def_method(Project, "get_final_pipeline", [](py::object self) {
    return with_context(get_session(), [&](py::object session) {
      return rebuilt(require_project_record(self, session).attr("final_pipeline"));
    });
  });

  def_method(Project, "get_data_pipeline", [](py::object self, py::object id) {
    (void)self;
    return with_context(get_session(), [&](py::object session) -> py::object {
      py::object pipeline_record_cls = models().attr("PipelineRecord");
      py::object record;
      if (PyUnicode_Check(id.ptr())) {
        py::module_ orm_exc = import("sqlalchemy.orm.exc");
        py::object no_result = orm_exc.attr("NoResultFound");
        py::object multiple = orm_exc.attr("MultipleResultsFound");
        try {
          record = session.attr("query")(pipeline_record_cls)
                       .attr("filter_by")("name"_a = id)
                       .attr("one")();
        } catch (py::error_already_set& e) {
          if (e.matches(no_result)) raise(no_result, "There are no pipelines matching " + str(id));
          if (e.matches(multiple)) {
            raise(multiple, "Found more than one pipeline with the name " + str(id));
          }
          throw;
        }
      } else if (PyLong_Check(id.ptr())) {
        record = session.attr("get")(pipeline_record_cls, id);
      } else {
        raise(PyExc_TypeError, "id should either be an integer id or string name");
      }
      if (record.is_none() || record.attr("raw_pipeline").is_none()) return py::none();
      return record.attr("pipeline_object");
    });
  }, py::arg("id"));

  def_method(Project, "get_all_data_pipelines", [](py::object self) {
    return with_context(get_session(), [&](py::object session) -> py::object {
      py::list pipelines;
      py::object records = require_project_record(self, session).attr("data_pipelines");
      for (py::handle record : records) {
        if (record.attr("raw_pipeline").is_none()) continue;  // stored without its pickled form
        pipelines.append(record.attr("pipeline_object"));
      }
      return std::move(pipelines);
    });
  });

  // ---- KPIs -------------------------------------------------------------------------------

  def_method(Project, "update_kpis", [](py::object self, py::object types_pipeline_run,
                                        py::object nr_pipelines_run, py::object nr_issues_found,
                                        py::object nr_issues_tested, py::object data_pipeline_kpis,
                                        py::object debias_pipeline_kpis,
                                        py::object pipeline_object) {
    // One read-merge-write in a transaction that holds the project's row (the database on
    // SQLite): the report is merged into the mapping stored now, not into this object's copy,
    // which another process or thread may have outdated; the handlers fired inside write in
    // the same transaction. Afterwards the project's mapping is the stored one; when anything
    // fails before the commit it is left as it was.
    //
    // The arguments are checked first: a value of another kind, once stored, would make every
    // later update fail.
    py::object tags = checked_tags(types_pipeline_run);
    check_count("nr_pipelines_run", nr_pipelines_run);
    check_count("nr_issues_found", nr_issues_found);
    check_count("nr_issues_tested", nr_issues_tested);
    check_entry("data_pipeline_kpis", data_pipeline_kpis, kpi::kDataHeadline);
    check_entry("debias_pipeline_kpis", debias_pipeline_kpis, kpi::kDebiasHeadline);
    if (!pipeline_object.is_none() &&
        !is_instance(pipeline_object, import("kelo_core.pipeline").attr("Pipeline"))) {
      refuse_argument("pipeline_object",
                      "must be a pipeline, not " + type_name(pipeline_object));
    }

    py::object kpis = self.attr("kpis");
    py::dict previous = builtins_attr("dict")(kpis);
    bool committed = false;
    try {
      db::in_thread_transaction(
          [&](py::object, py::object session) {
            py::object record = locked_project_record(self, session);
            py::object name = record.attr("name"), id = record.attr("id");
            // The record's loaded mapping stays as read until the write replaces it.
            py::object stored = kpi::checked_copy(name, id, record.attr("kpis"));
            // What is wrong now came from this object's mapping, under keys the record lacks.
            refresh_kpis(kpis, stored, previous);
            check_own_kpis("update_kpis", "merge into", kpis);
            merge_kpi_report(self, kpis, tags, nr_pipelines_run, nr_issues_found,
                             nr_issues_tested, data_pipeline_kpis, debias_pipeline_kpis,
                             pipeline_object);
            // The arguments and the record's items can be stored: what the store would
            // refuse now came from this object's mapping.
            refuse_own_kpis("update_kpis", "store",
                            kpi::storage_problem(items_not_stored(kpis, stored)));
            fire("PROJECT_KPIS_UPDATED", self, kpis);
          },
          [&]() { committed = true; });
    } catch (...) {
      if (!committed) {
        kpis.attr("clear")();
        kpis.attr("update")(previous);
      }
      throw;
    }
  }, py::arg("types_pipeline_run") = py::none(), py::arg("nr_pipelines_run") = py::none(),
     py::arg("nr_issues_found") = py::none(), py::arg("nr_issues_tested") = py::none(),
     py::arg("data_pipeline_kpis") = py::none(), py::arg("debias_pipeline_kpis") = py::none(),
     py::arg("pipeline_object") = py::none());

  def_method(Project, "get_kpis", [](py::object self) -> py::object {
    // A value JSON has no word for (a numpy integer or float, as a count or sum gives) is
    // written as the database's serialiser stores it, so that the object and a project read
    // back in a new process give the same text.
    return import("json").attr("dumps")(
        self.attr("kpis"), "indent"_a = 2,
        "cls"_a = import("kelo_core.db.serializer").attr("NumpyJsonEncoder"));
  });

  def_method(Project, "get_kpis_dataframe", [](py::object self) -> py::object {
    py::module_ pd = import("pandas");
    py::object DataFrame = pd.attr("DataFrame");
    py::object kpis = self.attr("kpis");
    // The mapping is checked as an update checks it (a project rebuilt from its record was
    // checked when it was read).
    if (PyDict_Check(kpis.ptr())) check_own_kpis("get_kpis_dataframe", "read", kpis);
    py::object get = kpis.attr("get");
    auto table = [&](const char* key) -> py::object {
      py::object entries = get(key);
      return truthy(entries) ? DataFrame.attr("from_dict")(entries) : DataFrame();
    };
    py::object frame = pd.attr("concat")(py::make_tuple(table("data_pipeline_kpis"),
                                                        table("debias_pipeline_kpis")));
    frame.attr("reset_index")("drop"_a = true, "inplace"_a = true);
    return frame;
  });

  def_method(Project, "get_all_pipelines_by_type", [](py::object self, py::object pipeline_type) {
    py::list matching;
    for (py::handle pipeline : self.attr("get_all_data_pipelines")()) {
      if (is_instance(pipeline, pipeline_type)) matching.append(pipeline);
    }
    return matching;
  }, py::arg("pipeline_type"));

  // ---- listing ----------------------------------------------------------------------------

  def_function(m, "get_all_projects", [mod]() {
    return with_context(get_session(), [&](py::object session) -> py::object {
      py::object from_record = mod.attr("Project").attr("from_record");
      py::list projects;
      for (py::handle record :
           session.attr("query")(models().attr("ProjectRecord")).attr("all")()) {
        projects.append(from_record(record));
      }
      return std::move(projects);
    });
  }, "Return a list of all projects");

  py::list all;
  for (const char* n :
       {"Project", "get_current_project", "set_current_project", "get_all_projects"}) {
    all.append(n);
  }
  m.attr("__all__") = all;
}

}  // namespace
KELO_MODULE_INIT(order::kProject, init_project);
}  // namespace kelo
