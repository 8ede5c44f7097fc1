// kelo_core.pipeline: pipeline states, the Pipeline base class and the abstract Step.
//
// Loading the module configures logging for the process (standard output, level INFO) unless
// the host already configured it. A Pipeline keeps all of its state in its instance __dict__,
// so subclasses written in Python or C++ may set `store` and `model` before calling the base
// constructor, override TYPE, init_steps and run, and pickle with the default protocol.
#include "kelo_core/bind/common.hpp"

#include <chrono>
#include <cstdio>
#include <random>
#include <unordered_set>

namespace kelo {
namespace {

// Docstring of the Pipeline class, stored as `__doc__` in the class namespace; its example runs
// two Double steps on one store, so the value 1 becomes 2 and then 4.
constexpr const char* kPipelineDoc = R"(Defining a data transform pipeline

A pipeline runs its steps in order; every step reads its inputs from the pipeline's store and
writes its results into it. A step may also be another pipeline, which then runs as a phase on
this pipeline's store.

Example::

    from kelo_core import Pipeline, Step

    class Double(Step):
        def execute(self, log, pipeline):
            pipeline.store.value = 2 * pipeline.store.value

    pipeline = Pipeline("doubling", steps=[Double(), Double()])
    pipeline.store.value = 1
    pipeline.run()
    pipeline.store.value  # 4
)";

// Docstring of the abstract Step class, placed in its namespace as `__doc__` by define_step.
constexpr const char* kStepDoc = R"(A step in a pipeline

Every subclass implements ``execute(log, pipeline)``: its settings are its own attributes, its
inputs and outputs live in ``pipeline.store``.)";

// Uniform 1..1000 from a generator of its own: nothing in the package seeds it (numpy's global
// generator is reseeded by some analyses, so it is not used here).
int random_name_number() {
  // Each thread seeds its own generator once, from random_device, on first use, so threads never
  // share or lock one sequence.
  thread_local std::mt19937 gen{std::random_device{}()};
  // Both bounds are inclusive, so with "%04d" the names end in 0001 through 1000, always four
  // digits.
  return std::uniform_int_distribution<int>(1, 1000)(gen);
}

// Pipelines whose get_algorithm_class_name is being answered on this thread. A parent chain
// that leads back to one of them ends the search.
std::unordered_set<PyObject*>& algorithm_lookups() {
  // The set holds borrowed pointers only; an entry lives no longer than the lookup call that put
  // it there, so it never keeps a pipeline alive.
  thread_local std::unordered_set<PyObject*> active;
  return active;
}

// Marks a pipeline as being answered for the lifetime of the guard; `entered` is false when the
// pipeline was already in the set, and only the guard that inserted it erases it, so a repeated
// visit cannot drop the outer entry, even when an exception unwinds.
struct ActiveLookup {
  PyObject* self;
  bool entered;
  explicit ActiveLookup(PyObject* p) : self(p), entered(algorithm_lookups().insert(p).second) {}
  ~ActiveLookup() {
    if (entered) algorithm_lookups().erase(self);
  }
};

// The current UTC time with tzinfo removed: a naive datetime whose wall clock reads UTC, not local
// time.
py::object utc_now_naive() {
  py::module_ dt = import("datetime");
  return dt.attr("datetime")
      .attr("now")(dt.attr("timezone").attr("utc"))
      .attr("replace")("tzinfo"_a = py::none());
}

// Everything the pipeline methods need, captured as handles: the objects live as long as the
// module that holds them.
struct Names {
  py::handle module;    // kelo_core.pipeline
  py::handle logger;    // logging.getLogger("kelo_core.pipeline")
  py::handle registry;  // _pipelines_by_id
  // Filled in by define_pipeline once the class exists; run_steps uses it to tell child pipelines
  // from plain steps.
  py::handle pipeline_cls;
  // The PipelineState members IDLE, RUNNING, FAILED and COMPLETE (0 to 3) assigned to `state`.
  py::handle idle, running, failed, complete;
  // Members of Events passed to fire() at creation, at the end of run, for the permission check
  // and by assign_final.
  py::handle created, finished, validate, assign_final;

  // Because handle_event is read from the module at each call, replacing
  // kelo_core.pipeline.handle_event takes effect for pipelines that already exist.
  void fire(py::handle event, py::handle arg) const {
    // Looked up at call time, like a module global of the pipeline module.
    module.attr("handle_event")(event, arg);
  }
};

// A child without a parent_id gets this pipeline's id if that is truthy, else this pipeline's own
// parent_id: with id 7 the child gets 7; with id 0 it inherits this pipeline's parent_id.
void run_phase(py::object self, py::object child, py::object log) {
  log.attr("info")(py::str("Start Phase ") + child.attr("name"));
  if (!truthy(child.attr("parent_id"))) {
    py::object own_id = self.attr("id");
    child.attr("parent_id") = truthy(own_id) ? own_id : py::object(self.attr("parent_id"));
  }
  // Any store the child had is replaced, so the child reads and writes this pipeline's store and
  // its results reach the later steps.
  child.attr("store") = self.attr("store");
  child.attr("run")();
  log.attr("info")(py::str("Completed Phase ") + child.attr("name"));
}

// The guarded step loop of run(): every error of the Exception family is logged and turns the
// pipeline FAILED; other errors (KeyboardInterrupt, SystemExit) pass through. Returns whether
// all steps ran.
bool run_steps(const Names& n, py::object self) {
  // Reads `log` at the moment of failure, logs the exception through log_exception and leaves the
  // pipeline FAILED.
  auto on_error = [&](py::error_already_set& e) {
    py::object log = self.attr("log");
    log.attr("error")("Execution failed.");
    log_exception(log, e.value(), e);
    self.attr("state") = n.failed;
  };
  try {
    // `log` is read again for every element, so a step that replaces self.log changes the logger
    // passed to the steps after it.
    for (py::handle element : py::iter(self.attr("steps"))) {
      py::object log = self.attr("log");
      // Only instances of Pipeline run as phases; any other element just needs an execute(log,
      // pipeline) method.
      if (py::isinstance(element, n.pipeline_cls)) {
        run_phase(self, py::reinterpret_borrow<py::object>(element), log);
      } else {
        element.attr("execute")(log, self);
      }
    }
    // COMPLETE is reached only after every element returned without raising.
    self.attr("state") = n.complete;
    return true;
  } catch (py::error_already_set& e) {
    // Rethrowing the same error_already_set keeps the original Python exception and traceback for
    // the caller.
    if (!e.matches(PyExc_Exception)) throw;
    on_error(e);
  } catch (py::builtin_exception& e) {
    e.set_error();
    py::error_already_set err;
    on_error(err);
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    py::error_already_set err;
    on_error(err);
  }
  // Reached only from a handled error, after on_error has set FAILED.
  return false;
}

py::object algorithm_class_name(py::object self) {
  ActiveLookup guard(self.ptr());
  // A false `entered` means this pipeline is already being answered higher up this thread's stack.
  if (!guard.entered) return py::none();  // the parent chain came back to this pipeline
  py::object model = self.attr("model");
  if (!model.is_none()) {
    // The C API is used so that only AttributeError maps to "Unknown"; any other error raised
    // while reading NAME propagates.
    PyObject* name = PyObject_GetAttrString(model.ptr(), "NAME");
    if (name) return py::reinterpret_steal<py::object>(name);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::str("Unknown");
  }
  py::object parent = self.attr("parent");
  // The parent is not asked when it is already being answered: if A's parent is B and B's parent
  // is A, asking A reaches B, and B returns None instead of asking A again.
  if (parent.is_none() || algorithm_lookups().count(parent.ptr())) return py::none();
  return parent.attr("get_algorithm_class_name")();
}

// A pipeline's name is text (or none, for a default name): it names the pipeline's logger
// and its store's key.
void check_pipeline_name(py::handle name) {
  // None passes, and so do str subclasses; bytes or an int raise TypeError naming their type.
  if (!name.is_none() && !py::isinstance<py::str>(name)) {
    raise(PyExc_TypeError, "a pipeline's name must be a str or None, not " +
                               type_name(name));
  }
}

// Every method lambda captures the shared_ptr, so the Names outlives this function for as long as
// the methods exist.
void define_pipeline(py::module_ m, const std::shared_ptr<Names>& names) {
  // Also read by pipelines that check their keywords before they call the base constructor.
  def_function(m, "_check_name", [](py::object name) { check_pipeline_name(name); },
               py::arg("name"));

  py::dict ns;
  ns["TYPE"] = "base";
  ns["__doc__"] = kPipelineDoc;
  // With TYPE "base", a default name looks like "BasePipeline0042".
  py::object Pipeline = make_class(m, "Pipeline", py::tuple(), ns);
  names->pipeline_cls = Pipeline;

  def_method(Pipeline, "__init__",
      [names](py::object self, py::object name, py::object steps, py::object store,
              py::object inherit_store, py::object project, py::object parent_pipeline,
              py::object record_to_db) {
        const Names& n = *names;
        check_pipeline_name(name);
        // An empty name is replaced as well; default_pipeline_name is looked up on the instance,
        // so a subclass's TYPE or override is used.
        self.attr("name") = (name.is_none() || !truthy(name))
                                ? py::object(self.attr("default_pipeline_name")())
                                : name;
        self.attr("steps") = steps;
        // Precedence: an explicit store, else a new Store built from inherit_store, else a store a
        // subclass set before calling this constructor, else a fresh Store.
        if (!store.is_none()) {
          self.attr("store") = store;
        } else if (!inherit_store.is_none()) {
          self.attr("store") = n.module.attr("Store")(inherit_store);
        } else if (!py::hasattr(self, "store")) {
          self.attr("store") = n.module.attr("Store")();
        }
        // Links the store back to this pipeline whichever way it was chosen.
        self.attr("store").attr("set_pipeline")(self);
        self.attr("state") = n.idle;
        self.attr("deleted") = false;
        self.attr("child_pipelines") = py::list();
        // Stays -1 unless a PIPELINE_CREATED handler changes it.
        self.attr("id") = -1;
        // The logger is a child of kelo_core.pipeline named after the pipeline, for example
        // "kelo_core.pipeline.BasePipeline0042".
        self.attr("log") = n.logger.attr("getChild")(self.attr("name"));
        // Only the parent's id is kept; the `parent` property finds the live object again through
        // the registry.
        self.attr("parent_id") =
            parent_pipeline.is_none() ? py::none() : py::object(parent_pipeline.attr("id"));
        self.attr("start_date") = py::none();
        self.attr("project") =
            project.is_none()
                ? py::object(import("kelo_core.project").attr("get_current_project")())
                : project;
        self.attr("project_id") = self.attr("project").attr("id");
        self.attr("record_to_db") = record_to_db;
        // A model set by a subclass before the base constructor is kept.
        if (!py::hasattr(self, "model")) self.attr("model") = py::none();
        n.fire(n.created, self);
        // The id is read after the created event, so the registry key is whatever id the handler
        // left; pipelines that keep -1 replace one another under that key.
        py::object id = self.attr("id");
        n.registry[id] = self;
      },
      py::arg("name") = py::none(), py::arg("steps") = py::none(), py::arg("store") = py::none(),
      py::arg("inherit_store") = py::none(), py::arg("project") = py::none(),
      py::arg("parent_pipeline") = py::none(), py::arg("record_to_db") = true,
      "Create a pipeline.\n\n"
      ":param name: the pipeline's name, used in logging; none or empty picks a default name\n"
      ":param steps: the steps (Step objects or child pipelines) run in order\n"
      ":param store: a Store to read and write; it may be shared with other pipelines\n"
      ":param inherit_store: a Store to read from; new values go to a new store of its own\n"
      ":param project: the project of the pipeline; none selects the current project\n"
      ":param parent_pipeline: the parent pipeline; only its id is kept\n"
      ":param record_to_db: whether the pipeline is saved to the database");

  def_method(Pipeline, "default_pipeline_name", [](py::object self) {
    // title() and removing dashes turn a TYPE of "my-type" into "MyType", giving a name such as
    // "MyTypePipeline0042".
    std::string prefix = py::str(self.attr("TYPE").attr("title")())
                             .attr("replace")("-", "")
                             .cast<std::string>();
    char number[16];
    std::snprintf(number, sizeof number, "%04d", random_name_number());
    return prefix + "Pipeline" + number;
  }, "The pipeline's TYPE in title case without dashes, 'Pipeline' and a random number.");

  Pipeline.attr("parent") = make_property(
      "parent",
      [names](py::object self) -> py::object {
        // None when parent_id is None, when nothing is registered under it, or when the parent has
        // been garbage-collected.
        py::object parent = names->registry.attr("get")(self.attr("parent_id"), py::none());
        // Unrecorded pipelines share the id -1: a pipeline never is its own parent.
        if (parent.is(self)) return py::none();
        return parent;
      },
      "The pipeline's parent: the live pipeline registered under parent_id, or None.");

  def_method(Pipeline, "init_steps", [](py::object self) {
    // Both None and an empty list of steps count as no steps.
    if (!truthy(self.attr("steps"))) raise(PyExc_NotImplementedError, "Pipeline must define steps");
  }, "Configure the steps before a run; the base version only checks that there are steps.");

  // Flags the whole subtree depth-first; the warning is logged only when there were direct
  // children, and it names only those children.
  def_method(Pipeline, "delete", [](py::object self) {
    self.attr("deleted") = true;
    py::object children = self.attr("child_pipelines");
    py::list names_of_children;
    for (py::handle child : children) {
      child.attr("delete")();
      names_of_children.append(child.attr("name"));
    }
    if (truthy(children)) {
      self.attr("log").attr("warning")(py::str("Also deleted child pipelines: ") +
                                       py::str(", ").attr("join")(names_of_children));
    }
  }, "Flag this pipeline deleted together with its child (debias) pipelines and report them.");

  // Searches this pipeline, then each child's subtree in order, comparing ids with Python ==; the
  // first match is returned.
  def_method(Pipeline, "undelete", [](py::object self, py::object data_pipeline_id) -> py::object {
    py::object own_id = self.attr("id");
    if (data_pipeline_id.equal(own_id)) {
      self.attr("deleted") = false;
      return self;
    }
    for (py::handle child : self.attr("child_pipelines")) {
      py::object found = child.attr("undelete")(data_pipeline_id);
      if (!found.is_none()) return found;
    }
    return py::none();
  }, py::arg("data_pipeline_id"),
     "Undelete the pipeline with the given id, this one or a descendant.\n\n"
     ":param data_pipeline_id: id of the pipeline to undelete\n"
     ":return: that pipeline if found, else None");

  // One row per generated getter: the method name, the store key it reads and its docstring.
  struct MetricGetter {
    const char* method;
    const char* key;
    const char* doc;
  };
  for (const MetricGetter& g :
       {MetricGetter{"get_metrics_for_pipeline", "computed_metrics",
                     "The metrics calculated on the pipeline's dataset."},
        MetricGetter{"get_diff_metrics", "diff_metrics",
                     "The differences of the metrics between the privileged and unprivileged "
                     "groups."},
        MetricGetter{"get_protected_metrics", "protected_metrics",
                     "The metrics of the privileged and unprivileged groups."}}) {
    // Copied into a std::string so each lambda owns its key after the loop ends.
    const std::string key = g.key;
    def_method(Pipeline, g.method, [key](py::object self) -> py::object {
      // A store without the key gives a new empty dict, not an error.
      return self.attr("store").attr("get")(key, py::dict());
    }, g.doc);
  }

  def_method(Pipeline, "get_algorithm_class_name", [](py::object self) {
    return algorithm_class_name(self);
  }, "The algorithm class used by the pipeline.");

  // Order matters: run_validated is reset to False before the validation event, so only a handler
  // that sets it truthy lets the run go on; otherwise run returns without init_steps, logging, a
  // state change or the finished event.
  def_method(Pipeline, "run", [names](py::object self) {
    const Names& n = *names;
    py::object project = self.attr("project");
    project.attr("run_validated") = false;
    n.fire(n.validate, project);
    if (!truthy(project.attr("run_validated"))) return;
    self.attr("init_steps")();
    self.attr("log").attr("info")("Starting pipeline");
    // start_date is set on every run, so a rerun overwrites it.
    self.attr("start_date") = utc_now_naive();
    self.attr("state") = n.running;
    if (run_steps(n, self)) self.attr("log").attr("info")("Completed pipeline");
    // Fired after a FAILED run too, but not when run_steps lets an error through
    // (KeyboardInterrupt, SystemExit).
    n.fire(n.finished, self);
  }, "Run this pipeline, executing each step in turn");

  def_method(Pipeline, "__repr__", [](py::object self) {
    // For example "<BasePipeline0042 (-1)>" for an unrecorded pipeline.
    return "<" + str(self.attr("name")) + " (" + str(self.attr("id")) + ")>";
  });

  def_method(Pipeline, "assign_final", [names](py::object self) {
    names->fire(names->assign_final, self);
  }, "Make this pipeline the final pipeline of its project.");

  def_method(Pipeline, "add_tag", [](py::object self, py::object tag) {
    py::object store = self.attr("store");
    // Creates an empty "tags" list only when the store has none, then appends through attribute
    // access.
    store.attr("set_default")("tags", py::list());
    store.attr("tags").attr("append")(tag);
  }, py::arg("tag"), "Add a tag to the store's \"tags\".");

  def_method(Pipeline, "__getstate__", [](py::object self) {
    // Works on a copy, so dropping the logger from the pickled state leaves the live pipeline's
    // `log` intact.
    py::dict state = self.attr("__dict__").attr("copy")();
    if (state.contains("log")) PyDict_DelItemString(state.ptr(), "log");
    return state;
  });

  def_method(Pipeline, "__setstate__", [names](py::object self, py::dict state) {
    // The logger is rebuilt from the pickled name; a state without "name" gets no `log`.
    if (state.contains("name")) state["log"] = names->logger.attr("getChild")(state["name"]);
    self.attr("__dict__").attr("update")(state);
  }, py::arg("state"));
}

void define_step(py::module_ m) {
  py::dict ns;
  ns["__doc__"] = kStepDoc;
  // Marked abstract, so Step, or a subclass without its own execute, cannot be instantiated under
  // ABCMeta.
  ns["execute"] = abstract_method(function(
      "execute", [](py::object, py::object, py::object, py::kwargs) {},
      py::arg("self"), py::arg("log"), py::arg("pipeline"),
      "Do the step's work.\n\n"
      ":param log: the logger to log work to\n"
      ":param pipeline: the pipeline being run; inputs and outputs live in its store"));
  py::object Step = make_class(m, "Step", py::tuple(), ns, import("abc").attr("ABCMeta"));
  def_method(Step, "__repr__", [](py::object self) {
    // Shows the concrete class, for example "<Step: Double>".
    return "<Step: " + type_name(self) + ">";
  });
}

void init_pipeline(py::module_&) {
  py::options options;
  // Docstrings of functions defined from here on carry no generated signature line.
  options.disable_function_signatures();

  py::module_ m = module("pipeline");
  m.doc() = "Define base class for Pipeline and Step objects";

  py::module_ logging = import("logging");
  // basicConfig does nothing when the root logger already has handlers, which leaves a host's
  // configuration in place.
  logging.attr("basicConfig")("stream"_a = import("sys").attr("stdout"),
                              "level"_a = logging.attr("INFO"));
  m.attr("logger") = logging.attr("getLogger")("kelo_core.pipeline");

  py::object state = make_enum(m, "PipelineState",
                               {{"IDLE", py::int_(0)}, {"RUNNING", py::int_(1)},
                                {"FAILED", py::int_(2)}, {"COMPLETE", py::int_(3)}});
  // Weak values: the registry never keeps a pipeline alive, and an entry disappears once its
  // pipeline is collected.
  m.attr("_pipelines_by_id") = import("weakref").attr("WeakValueDictionary")();

  py::module_ store = module("store");
  py::module_ events = module("db.events");
  m.attr("Store") = store.attr("Store");
  m.attr("Events") = events.attr("Events");
  m.attr("handle_event") = events.attr("handle_event");

  // The handles own no references; the module attributes set above keep these objects alive after
  // the local py::objects are gone.
  auto names = std::make_shared<Names>();
  py::object ev = events.attr("Events");
  py::object logger = m.attr("logger");
  py::object registry = m.attr("_pipelines_by_id");
  names->module = m;
  names->logger = logger;
  names->registry = registry;
  names->idle = state.attr("IDLE");
  names->running = state.attr("RUNNING");
  names->failed = state.attr("FAILED");
  names->complete = state.attr("COMPLETE");
  names->created = ev.attr("PIPELINE_CREATED");
  names->finished = ev.attr("PIPELINE_FINISHED");
  names->validate = ev.attr("VALIDATE_PERMISSIONS_TO_RUN_PIPELINE");
  names->assign_final = ev.attr("ASSIGN_FINAL");

  define_pipeline(m, names);
  define_step(m);
}

}  // namespace
// Registers init_pipeline at the kPipeline position of the ordered initialisers that the package
// entry point runs.
KELO_MODULE_INIT(order::kPipeline, init_pipeline);
}  // namespace kelo
