// Binding helpers shared by every module of the package.
//
// Public classes are ordinary Python types created at import by calling their metaclass
// (type, abc.ABCMeta, SQLAlchemy's declarative metaclass) with a namespace of C++ functions.
// All instance state lives in the instance __dict__, so the classes subclass, pickle and copy
// like classes written in Python.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelo {

namespace py = pybind11;
using namespace pybind11::literals;

// ---- modules ----------------------------------------------------------------------------

// The package's own name ("kelo_core").
constexpr const char* kPackage = "kelo_core";

// Returns the module with the dotted name (relative to the package, e.g. "db.models"),
// creating it and every missing parent package on the way. New modules are registered in
// sys.modules with __package__, __spec__ and, for packages, __path__, and bound as an
// attribute of their parent. An empty name returns the package itself.
py::module_ module(const std::string& relative_name);

// Binds those of `names` that the package module `relative` holds onto `target`. A module
// that this build does not hold, or a name it does not define, binds nothing.
void bind_names_from(py::module_ target, const char* relative,
                     const std::vector<const char*>& names);

// Marks an already created module as a package (gives it __path__ and a package spec).
void mark_package(py::module_ mod);

// Registered module initialisers. Each area of the package defines one function that fills
// its modules; the registry runs them in ascending order when the package is imported.
using ModuleInit = void (*)(py::module_& root);
struct ModuleRegistration {
  ModuleRegistration(int order, const char* name, ModuleInit fn);
};
void run_module_inits(py::module_& root);
// Removes every kelo_core.* entry that the package registered in sys.modules (failed import).
void forget_registered_modules();

#define KELO_CONCAT_INNER(a, b) a##b
#define KELO_CONCAT(a, b) KELO_CONCAT_INNER(a, b)
// KELO_MODULE_INIT(order, fn): run fn(root) at import, ordered by `order`.
#define KELO_MODULE_INIT(order, fn) \
  static const ::kelo::ModuleRegistration KELO_CONCAT(kelo_module_init_, __LINE__)(order, #fn, fn)

// Load order of the package's areas. Later areas may read classes of earlier ones.
namespace order {
constexpr int kBiasParams = 100;
constexpr int kEvents = 110;
constexpr int kStore = 120;
constexpr int kPipeline = 130;
constexpr int kDbSerializer = 200;
constexpr int kDbModels = 210;
constexpr int kDbMigrate = 220;
constexpr int kDbFactories = 230;
constexpr int kDataset = 300;
constexpr int kTransforms = 310;
constexpr int kUtils = 320;
constexpr int kDatasetLoader = 330;
constexpr int kModel = 400;
constexpr int kMetrics = 410;
constexpr int kDecisionTree = 420;
constexpr int kEdaDecisionTree = 430;
constexpr int kSimpleDataset = 440;
constexpr int kSteps = 500;
constexpr int kRepairSteps = 505;
constexpr int kPipelines = 510;
constexpr int kDerivedPipelines = 520;  // pipelines built on those of kPipelines
constexpr int kDebiasPipeline = 530;
constexpr int kDebiasAccessors = 535;
constexpr int kEvaluatePipeline = 540;
constexpr int kProject = 600;
constexpr int kDbHandlers = 610;
constexpr int kSaasSerialize = 690;
constexpr int kSaas = 700;
constexpr int kPipelinesEntry = 900;
constexpr int kPackageEntry = 1000;
}  // namespace order

// A submodule that the package does not import: `import kelo_core.<relative_name>` creates the
// module and runs `exec(module)` at that moment (a finder on sys.meta_path serves the name).
// When `exec` raises, the import fails, the module is not kept and a later import tries again.
// Registering a name again replaces its earlier finder.
using LazyModuleExec = std::function<void(py::module_&)>;
void register_lazy_module(const std::string& relative_name, LazyModuleExec exec);

// ---- names loaded when first read --------------------------------------------------------

// Makes `name` an attribute of `mod` whose value is produced when it is first read: the
// module's `__getattr__` (installed once per module) calls `load(mod)`, stores the result on
// the module and returns it, so every later read is a plain attribute read of the same object.
// `load` may itself set further attributes of the module (names that come and go together).
// Names not yet read appear in `dir(mod)`; unknown names raise Python's AttributeError. Use it
// for names taken from heavy dependencies so that importing the package does not import them:
//   lazy_attr(m, "KMeans", "sklearn.cluster");            // m.KMeans is sklearn.cluster.KMeans
//   lazy_attr(m, "entropy", "scipy.stats");               // the attribute of the same name
//   lazy_attr(m, "Scaler", "sklearn.preprocessing", "StandardScaler");
using LazyLoad = std::function<py::object(py::module_&)>;
void lazy_attr(py::module_ mod, const char* name, LazyLoad load);
void lazy_attr(py::module_ mod, const char* name, const char* module_name,
               const char* attr = nullptr);

// ---- classes ----------------------------------------------------------------------------

// Creates a class by calling `meta` (default: type) with (name, bases, ns). __module__ and
// __qualname__ are always set, so pickle finds the class by its home module.
py::object make_class(const py::module_& mod, const char* name, py::tuple bases = py::tuple(),
                      py::dict ns = py::dict(), py::handle meta = py::handle());

// A C++ function usable as a method: bound to the instance when read through it.
// __init__ and __setstate__ get another internal name, because pybind11 treats functions
// with those names as its own constructors.
template <typename F, typename... Extra>
py::object method(py::handle scope, const char* name, F&& f, const Extra&... extra) {
  const char* fname = !std::strcmp(name, "__init__")       ? "init"
                      : !std::strcmp(name, "__setstate__") ? "setstate"
                                                           : name;
  return py::cpp_function(std::forward<F>(f), py::name(fname), py::is_method(scope), extra...);
}

template <typename F, typename... Extra>
void def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  cls.attr(name) = method(cls, name, std::forward<F>(f), extra...);
}

// A plain function (no self binding); used for classmethod/staticmethod/property bodies.
template <typename F, typename... Extra>
py::cpp_function function(const char* name, F&& f, const Extra&... extra) {
  return py::cpp_function(std::forward<F>(f), py::name(name), extra...);
}

py::object builtins_attr(const char* name);

// property(getter[, setter]); getter(self) and setter(self, value).
template <typename G>
void def_property(py::handle cls, const char* name, G&& getter) {
  cls.attr(name) = builtins_attr("property")(function(name, std::forward<G>(getter)));
}
template <typename G, typename S>
void def_property(py::handle cls, const char* name, G&& getter, S&& setter) {
  cls.attr(name) = builtins_attr("property")(function(name, std::forward<G>(getter)),
                                             function(name, std::forward<S>(setter)));
}

// classmethod(f) for a class namespace (classes made by a metaclass that reads its
// namespace, such as SQLAlchemy's declarative one): f(cls, ...).
template <typename F, typename... Extra>
py::object classmethod(const char* name, F&& f, const Extra&... extra) {
  return builtins_attr("classmethod")(function(name, std::forward<F>(f), extra...));
}

// classmethod on an existing class: f(cls, ...).
template <typename F, typename... Extra>
void def_classmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  cls.attr(name) = classmethod(name, std::forward<F>(f), extra...);
}

// staticmethod: f(...).
template <typename F, typename... Extra>
void def_staticmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  cls.attr(name) =
      builtins_attr("staticmethod")(function(name, std::forward<F>(f), extra...));
}

// An abstract method for a namespace given to abc.ABCMeta: `fn` is built WITHOUT
// is_method; the result binds self and carries __isabstractmethod__.
py::object abstract_method(py::cpp_function fn);

// A method written directly against the C API, for hot paths where pybind11's dispatch and
// C++ exceptions cost more than the work itself (attribute hooks read on every access). The
// function has the METH_FASTCALL | METH_KEYWORDS signature and receives the instance as
// args[0]; it reports errors by setting a Python exception and returning nullptr. `def` must
// have static storage duration.
void def_raw_method(py::handle cls, PyMethodDef* def);

// Binds the arguments of a raw method by position or keyword (`names` excludes self, which is
// args[0]). Returns false with a TypeError set when an argument is missing, unknown or given
// twice. `out` receives borrowed references; optional trailing arguments keep their value.
bool bind_raw_args(const char* fname, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, std::initializer_list<const char*> names,
                   std::size_t required, PyObject** out);

// The "super(cls, self)" proxy (C++ has no zero-argument super()).
py::object super(py::handle cls, py::handle self);

// ---- context managers --------------------------------------------------------------------

// Runs body(entered) inside `with manager as entered:`. The manager's __exit__ is told about
// an error raised by the body (a C++ error as RuntimeError); the error is then raised again,
// also when the manager would swallow it.
void exit_context(py::handle manager, py::error_already_set* error);
void exit_context_after_native_error(py::handle manager);
template <typename F>
auto with_context(py::handle manager, F&& body) -> decltype(body(std::declval<py::object>())) {
  py::object entered = manager.attr("__enter__")();
  auto guarded = [&]() -> decltype(body(entered)) {
    try {
      return body(entered);
    } catch (py::error_already_set& e) {
      exit_context(manager, &e);
      throw;
    } catch (...) {
      exit_context_after_native_error(manager);
      throw;
    }
  };
  if constexpr (std::is_void_v<decltype(body(entered))>) {
    guarded();
    exit_context(manager, nullptr);
  } else {
    auto result = guarded();
    exit_context(manager, nullptr);
    return result;
  }
}

// ---- functions that pickle --------------------------------------------------------------

// Binds a module-level function whose object pickles by its qualified name (pybind11's own
// function objects do not pickle). The callable is an instance of kelo_core._NativeFunction
// holding the C++ function; calls forward positional and keyword arguments unchanged.
template <typename F, typename... Extra>
py::object def_function(py::module_ mod, const char* name, F&& f, const Extra&... extra) {
  py::object wrap_native(py::module_ mod, const char* name, py::cpp_function fn);
  return wrap_native(mod, name,
                     py::cpp_function(std::forward<F>(f), py::name(name), extra...));
}
py::object wrap_native(py::module_ mod, const char* name, py::cpp_function fn);

// ---- enums and records ------------------------------------------------------------------

// enum.Enum subclass built with the functional API, homed in `mod`.
py::object make_enum(py::module_ mod, const char* name,
                     const std::vector<std::pair<std::string, py::object>>& members);

// collections.namedtuple homed in `mod` (typename may differ from the attribute name).
py::object make_namedtuple(py::module_ mod, const char* attr_name, const char* type_name,
                           const std::vector<std::string>& fields);

// ---- errors and logging -----------------------------------------------------------------

// Raises `type(message)` as a Python exception.
[[noreturn]] void raise(py::handle type, const std::string& message);

// Raises `type(*args)`, for exceptions whose args matter (KeyError(name), AttributeError(name)).
[[noreturn]] void raise_args(py::handle type, py::tuple args);

// Raises `type(message)` with the caught error `cause` as its context (`__context__`), the way
// an error raised inside an `except` block is chained.
[[noreturn]] void raise_in_handler(py::handle type, const std::string& message,
                                   py::error_already_set& cause);

// logger.exception(message) with the traceback of the caught error (the interpreter's own
// exc_info is empty inside a C++ catch block).
void log_exception(py::handle logger, const py::object& message, py::error_already_set& e);

// Python's truth test of `obj` (errors of __bool__/__len__ propagate).
bool truthy(py::handle obj);

// Python's isinstance(obj, cls) (errors of __instancecheck__ propagate).
bool is_instance(py::handle obj, py::handle cls);

// Frequently used modules, imported on first use.
py::module_ import(const char* name);

// Python's `item in container` (errors of the membership test propagate).
bool contains(py::handle container, py::handle item);

// Whether the root logger passes debug lines, and one debug line through logging.debug.
bool debug_on();
void debug(const std::string& message);

// Raises RecursionError ("maximum recursion depth exceeded while <what>") when less than a
// safety margin of the thread's stack remains, so that growth through nested constructors never
// overflows the stack, whatever the interpreter's recursion limit.
void ensure_stack_room(const char* what);

// Python's str(obj) / repr(obj) as std::string.
std::string str(py::handle obj);
std::string repr(py::handle obj);

// numpy and pandas, imported on first use.
py::module_ numpy();
py::module_ pandas();

// A new reference returned by the C API as an object, or the pending Python error raised.
py::object checked(PyObject* result);

// Python's comparison `a <op> b` (op: Py_EQ, Py_LE, ...): the result object, so arrays and
// frames answer element-wise, or its truth.
py::object compare(py::handle a, py::handle b, int op);
bool compare_bool(py::handle a, py::handle b, int op);

}  // namespace kelo
