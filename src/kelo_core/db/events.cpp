// kelo_core.db.events: the synchronous in-process event bus. Pipelines and projects fire
// events; the database handlers subscribe to them.
#include "kelo_core/bind/common.hpp"

namespace kelo {
namespace {

void init_events(py::module_&) {
  py::module_ db = module("db");
  mark_package(db);
  py::module_ m = module("db.events");
  m.doc() = "Decoupling database and rest of apps.";

  make_enum(m, "Events",
            {{"PIPELINE_CREATED", py::str("pipeline-created")},
             {"PIPELINE_FINISHED", py::str("pipeline-finished")},
             {"PIPELINE_MODIFIED", py::str("pipeline-modified")},
             {"PROJECT_CREATED", py::str("project-created")},
             {"PROJECT_UPDATED", py::str("project-updated")},
             {"PROJECT_KPIS_UPDATED", py::str("project-kpis-updated")},
             {"ASSIGN_FINAL", py::str("assign-final-pipeline")},
             {"DB_RECORD_CREATED", py::str("db-record-created")},
             {"VALIDATE_PERMISSIONS_TO_RUN_PIPELINE",
              py::str("validate-permissions-to-run-pipeline")}});

  m.attr("EVENT_HANDLERS") = import("collections").attr("defaultdict")(builtins_attr("list"));
  py::handle mod = m;  // lives as long as the process

  // Both functions use the module's EVENT_HANDLERS as it stands at call time.
  def_function(
      m, "register_handler",
      [mod](py::object event_type, py::object handler) {
        // defaultdict's __getitem__ creates the list on first registration.
        mod.attr("EVENT_HANDLERS")[event_type].attr("append")(handler);
      },
      py::arg("event_type"), py::arg("handler"));

  def_function(
      m, "handle_event",
      [mod](py::object event_name, py::args args) {
        // .get does not insert a key.
        py::object handlers = mod.attr("EVENT_HANDLERS").attr("get")(event_name);
        if (handlers.is_none()) return;
        if (!PyList_Check(handlers.ptr())) {
          // Not the registry's own list (a caller stored another sequence): walk it as it is.
          for (py::handle handler : handlers) handler(*args);
          return;
        }
        // The live list is walked by index so that handlers appended during the dispatch are
        // called too.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.ptr()); ++i) {
          py::object handler =
              py::reinterpret_borrow<py::object>(PyList_GET_ITEM(handlers.ptr(), i));
          handler(*args);
        }
      },
      py::arg("event_name"),
      "Handle the named event.\n\n"
      ":param event_name: a value of Events\n"
      ":param args: the extra arguments passed to every handler\n");

  py::list all;
  for (const char* n : {"handle_event", "register_handler", "Events"}) all.append(n);
  m.attr("__all__") = all;
}

}  // namespace
KELO_MODULE_INIT(order::kEvents, init_events);
}  // namespace kelo
