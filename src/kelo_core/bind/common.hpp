// Binding helpers shared by every module of the package.
//
// Public classes are ordinary Python types created at import by calling their metaclass
// (type, abc.ABCMeta, SQLAlchemy's declarative metaclass) with a namespace of C++ functions.
// All instance state lives in the instance __dict__, so the classes subclass, pickle and copy
// like classes written in Python.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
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

// ---- calling C++ functions with Python's argument rules ----------------------------------
//
// Every function, method and constructor made through these helpers binds its arguments as a
// Python function of the same parameters would: a missing, unknown or repeated argument, too
// many positional ones, a value of the wrong kind or a number out of range raise TypeError,
// OverflowError or ValueError in Python's own wording, naming the function by its Python name.

namespace bind_detail {

// The parameters of one bound function, in order. `self` counts as the first parameter of a
// method; a parameter without a name is passed by position only.
struct Signature {
  std::string name;                 // as Python code would name the function ("__init__")
  std::vector<std::string> names;   // one per named parameter
  std::vector<py::object> defaults; // null: required
  std::size_t positional = 0;       // parameters that may be given by position
  std::size_t unnamed = 0;          // leading parameters that only go by position
  bool varargs = false, varkwargs = false;
  std::vector<py::object> keys;     // the names as interned texts, when made (intern_names)
  // What inspect.signature shows besides the names: annotations by parameter name, and the
  // return annotation (null: none).
  std::vector<std::pair<std::string, py::object>> annotations;
  py::object returns;
};

// Fills sig.keys: keywords that are the interned names then bind without reading their text.
void intern_names(Signature& sig);

// Binds `args`/`kwargs` to the parameters. Returns one value per named parameter (defaults
// filled in) and, when the function takes them, the extra positional arguments and keywords;
// raises Python's TypeError when the call does not fit.
struct Bound {
  std::vector<py::object> values;
  py::tuple rest;
  py::dict extra;
};
Bound bind_arguments(const Signature& sig, const py::args& args, const py::kwargs& kwargs);
// The same from the interpreter's vector call: nargs positional values in args, followed by
// the values of the keywords named in kwnames (a tuple, or null).
Bound bind_arguments(const Signature& sig, PyObject* const* args, std::size_t nargs,
                     PyObject* kwnames);

// The error for a value that does not convert to a parameter's C++ type (Python's wording),
// naming the function and the parameter: OverflowError for an integer beyond the range of a C
// integer of `integral_bits` bits (0: the parameter is no integer), TypeError otherwise.
[[noreturn]] void raise_conversion_error(const Signature& sig, std::size_t index,
                                         py::handle value, const char* expected,
                                         int integral_bits, bool is_unsigned);
// The error for a value the body could not convert (`what`: the binding library's text, which
// names the Python type and the C++ type): OverflowError when an argument, or for a method an
// attribute of the instance, is an integer beyond the C integer's range (the likely culprit;
// an integer that did not convert to an integer failed on its range), TypeError otherwise,
// naming the argument that holds a value of the refused type when the arguments tell.
[[noreturn]] void raise_body_cast_error(const Signature& sig, const Bound& bound,
                                        const char* what = nullptr);
// Errors of the C++ runtime inside a body, in the package's words naming the function.
enum RuntimeFault { kOutOfMemory, kTooLong };
[[noreturn]] void raise_runtime_error(const Signature& sig, RuntimeFault fault);
// Called in a catch (...) around a function's body: a failed cast (raise_body_cast_error) or
// an error of the C++ runtime (raise_runtime_error) becomes the package's error naming the
// function; any other exception goes on as it is.
[[noreturn]] void raise_body_error(const Signature& sig, const Bound& bound);

template <typename T>
struct callable : callable<decltype(&std::remove_reference_t<T>::operator())> {};
template <typename C, typename R, typename... A>
struct callable<R (C::*)(A...) const> {
  using result = R;
  using params = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct callable<R (C::*)(A...)> : callable<R (C::*)(A...) const> {};
template <typename R, typename... A>
struct callable<R (*)(A...)> {
  using result = R;
  using params = std::tuple<A...>;
};
template <typename R, typename... A>
struct callable<R(A...)> : callable<R (*)(A...)> {};

template <typename T>
using plain = std::remove_cv_t<std::remove_reference_t<T>>;
template <typename T>
struct tag {
  using type = T;
};

// Position of the first parameter of type T, or the parameter count.
template <typename P, typename T, std::size_t... I>
constexpr std::size_t index_of(std::index_sequence<I...>) {
  std::size_t at = sizeof...(I);
  ((at = (at == sizeof...(I) && std::is_same_v<plain<std::tuple_element_t<I, P>>, T>) ? I : at),
   ...);
  return at;
}

// What the helpers take besides the function: parameter names and defaults, keyword-only
// markers, the documentation text, the method flag and the Python name.
struct Options {
  std::vector<std::string> names;
  std::vector<py::object> defaults;
  std::size_t kw_only_at = static_cast<std::size_t>(-1);  // index among the names
  std::string doc;
  py::handle scope;
  bool is_method = false;
  std::vector<std::pair<std::string, py::object>> annotations;
  py::object returns;
};
inline void take(Options& o, const py::arg_v& a) {
  o.names.emplace_back(a.name);
  o.defaults.push_back(a.value);
}
inline void take(Options& o, const py::arg& a) {
  o.names.emplace_back(a.name);
  o.defaults.emplace_back();
}
inline void take(Options& o, const py::kw_only&) { o.kw_only_at = o.names.size(); }
inline void take(Options& o, const char* doc) { o.doc = doc; }
inline void take(Options& o, const py::scope& m) { o.scope = m.value; }
inline void take(Options& o, const py::is_method& m) {
  o.is_method = true;
  o.scope = m.class_;
}
}  // namespace bind_detail

// The annotation inspect.signature shows for the parameter `name` of a bound function.
struct annotate {
  const char* name;
  py::object value;
};
// The return annotation inspect.signature shows for a bound function.
struct returns {
  py::object value;
};

namespace bind_detail {
inline void take(Options& o, const annotate& a) { o.annotations.emplace_back(a.name, a.value); }
inline void take(Options& o, const returns& r) { o.returns = r.value; }

// The Python name of what a parameter of C++ type T takes.
template <typename T>
const char* expected_name() {
  if constexpr (std::is_same_v<T, py::str>) return "str";
  else if constexpr (std::is_same_v<T, py::dict>) return "dict";
  else if constexpr (std::is_same_v<T, py::list>) return "list";
  else if constexpr (std::is_same_v<T, py::tuple>) return "tuple";
  else if constexpr (std::is_same_v<T, py::bytes>) return "bytes";
  else if constexpr (std::is_same_v<T, py::int_>) return "int";
  else if constexpr (std::is_same_v<T, py::float_>) return "float";
  else if constexpr (std::is_same_v<T, py::bool_>) return "bool";
  else if constexpr (std::is_base_of_v<py::object, T>) return "another type";
  else return py::detail::make_caster<T>::name.text;
}

template <typename F, std::size_t... I>
py::object call_bound(F& f, const Signature& sig, Bound& b, std::index_sequence<I...>) {
  using traits = callable<plain<F>>;
  using P = typename traits::params;
  using R = typename traits::result;
  std::tuple<py::detail::make_caster<std::tuple_element_t<I, P>>...> casters;
  std::size_t named = 0;
  auto load = [&](auto& caster, auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<plain<T>, py::args>) {
      caster.load(b.rest, true);
    } else if constexpr (std::is_same_v<plain<T>, py::kwargs>) {
      caster.load(b.extra, true);
    } else {
      const std::size_t index = named++;
      py::handle value = b.values[index];
      using V = plain<T>;
      if (!caster.load(value, true)) {
        constexpr bool integral = std::is_integral_v<V> && !std::is_same_v<V, bool>;
        raise_conversion_error(sig, index, value, expected_name<V>(),
                               integral ? static_cast<int>(sizeof(V) * 8) : 0,
                               std::is_unsigned_v<V>);
      }
    }
  };
  (void)load;
  (load(std::get<I>(casters), tag<std::tuple_element_t<I, P>>{}), ...);
  try {
    if constexpr (std::is_void_v<R>) {
      f(py::detail::cast_op<std::tuple_element_t<I, P>>(std::move(std::get<I>(casters)))...);
      return py::none();
    } else {
      py::handle out = py::detail::make_caster<R>::cast(
          f(py::detail::cast_op<std::tuple_element_t<I, P>>(std::move(std::get<I>(casters)))...),
          py::return_value_policy::automatic, py::handle());
      if (!out) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(out);
    }
  } catch (...) {
    raise_body_error(sig, b);
  }
}

// `args_at`: position of the py::args parameter, or -1.
Signature make_signature(const char* name, const Options& o, std::size_t arity, long args_at,
                         bool varkwargs);

}  // namespace bind_detail

// The C++ function `f` as a Python callable with Python's argument rules (see above).
// `extra` holds py::arg/py::arg_v (parameter names and defaults, self excluded for methods),
// py::kw_only(), a documentation text, py::is_method(cls) or py::scope(module).
namespace bind_detail {
// The callable that `native` returns: calls go to `fn` unchanged; inspect.signature shows `sig`;
// a method binds the instance when read through it, as a function defined in Python does.
py::object signed_callable(py::cpp_function fn, std::shared_ptr<const Signature> sig,
                           const Options& o);
// A callable made by `function` (its first parameter is self) that binds the instance like a
// method; other callables are made to bind through the interpreter's instance method.
py::object binding_method(py::object fn);
// Gives the helpers' functions in the class's own namespace the class's qualified name and
// module (methods made before their class are named after their module only).
void adopt_methods(py::handle cls);
}  // namespace bind_detail

template <typename F, typename... Extra>
py::object native(const char* name, const char* python_name, F&& f, const Extra&... extra) {
  namespace bd = bind_detail;
  using P = typename bd::callable<bd::plain<F>>::params;
  bd::Options o;
  (bd::take(o, extra), ...);
  constexpr std::size_t arity = std::tuple_size_v<P>;
  constexpr std::size_t args_at = bd::index_of<P, py::args>(std::make_index_sequence<arity>{});
  constexpr bool varkwargs =
      bd::index_of<P, py::kwargs>(std::make_index_sequence<arity>{}) < arity;
  auto sig = std::make_shared<const bd::Signature>(
      bd::make_signature(python_name, o, arity, args_at < arity ? args_at : -1, varkwargs));
  auto body = [sig, fn = std::forward<F>(f)](py::args args, py::kwargs kwargs) mutable {
    bd::Bound b = bd::bind_arguments(*sig, args, kwargs);
    return bd::call_bound(fn, *sig, b, std::make_index_sequence<arity>{});
  };
  const py::doc doc(o.doc.empty() ? nullptr : o.doc.c_str());
  return bd::signed_callable(py::cpp_function(std::move(body), py::name(name), doc), sig, o);
}

// A C++ function usable as a method: bound to the instance when read through it.
// __init__ and __setstate__ get another internal name, because pybind11 treats functions
// with those names as its own constructors.
template <typename F, typename... Extra>
py::object method(py::handle scope, const char* name, F&& f, const Extra&... extra) {
  const char* fname = !std::strcmp(name, "__init__")       ? "init"
                      : !std::strcmp(name, "__setstate__") ? "setstate"
                                                           : name;
  return native(fname, name, std::forward<F>(f), py::is_method(scope), extra...);
}

// A method whose parameters are known only at run time: `sig` names them, self first (sig.name
// is the method's name). The arguments bind by Python's rules; body gets one value per
// parameter, defaults filled in.
using RuntimeBody = std::function<py::object(const std::vector<py::object>&)>;
py::object runtime_method(py::handle scope, bind_detail::Signature sig, RuntimeBody body);

template <typename F, typename... Extra>
void def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  cls.attr(name) = method(cls, name, std::forward<F>(f), extra...);
}

// A plain function (no self binding); used for classmethod/staticmethod/property bodies.
template <typename F, typename... Extra>
py::object function(const char* name, F&& f, const Extra&... extra) {
  return native(name, name, std::forward<F>(f), extra...);
}

py::object builtins_attr(const char* name);

// property(getter) for a class namespace: getter(self), whose parameter shows as `self`.
// `extra`: the documentation text.
template <typename G, typename... Extra>
py::object make_property(const char* name, G&& getter, const Extra&... extra) {
  return builtins_attr("property")(
      function(name, std::forward<G>(getter), py::arg("self"), extra...));
}

// property(getter[, setter]) set on a class; getter(self) and setter(self, value), whose
// parameters show as `self` and `value`.
template <typename G>
void def_property(py::handle cls, const char* name, G&& getter) {
  cls.attr(name) = make_property(name, std::forward<G>(getter));
}
template <typename G, typename S>
void def_property(py::handle cls, const char* name, G&& getter, S&& setter) {
  cls.attr(name) = builtins_attr("property")(
      function(name, std::forward<G>(getter), py::arg("self")),
      function(name, std::forward<S>(setter), py::arg("self"), py::arg("value")));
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

// An abstract method for a namespace given to abc.ABCMeta: `fn` is made by `function` (its
// first parameter is self); the result binds self and carries __isabstractmethod__.
py::object abstract_method(py::object fn);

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
  py::object wrap_native(py::module_ mod, const char* name, py::object fn);
  return wrap_native(mod, name, native(name, name, std::forward<F>(f), extra...));
}
py::object wrap_native(py::module_ mod, const char* name, py::object fn);

// A module-level function for hot paths (the metric functions), bound and pickling as
// def_function's do. The interpreter's vector call reaches it without the binding library's
// dispatch: the arguments bind by `sig` with the same rules and error texts as `native`, and
// body gets one value per parameter, defaults filled in. Errors leave the body as the binding
// library would translate them; a failed cast inside it raises raise_body_cast_error's error.
using VectorBody = std::function<py::object(const std::vector<py::object>&)>;
py::object def_vector_function(py::module_ mod, bind_detail::Signature sig, VectorBody body);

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

// Python's AttributeError for an attribute an object does not have:
// "'<type name>' object has no attribute '<name>'".
[[noreturn]] void raise_missing_attribute(py::handle obj, const std::string& name);

// Raises `type(*args)`, for exceptions whose args matter (KeyError(name), AttributeError(name)).
[[noreturn]] void raise_args(py::handle type, py::tuple args);

// Raises `type(message)` with the caught error `cause` as its context (`__context__`), the way
// an error raised inside an `except` block is chained.
[[noreturn]] void raise_in_handler(py::handle type, const std::string& message,
                                   py::error_already_set& cause);

// For an integer a body reads itself, the binding's error for an integer parameter: OverflowError
// "<fn>() argument '<arg>': Python int too large to convert to C long" when `value` (an int or a
// numpy integer) lies beyond a C integer of `bits` bits; nothing otherwise.
void require_int_range(const std::string& fn, const std::string& arg, py::handle value,
                       int bits = 64, bool is_unsigned = false);
// The same error opened by `source` in place of "<fn>() argument '<arg>'" (an attribute a body
// reads, say).
void require_int_range_of(const std::string& source, py::handle value, int bits = 64,
                          bool is_unsigned = false);

// logger.exception(message) with the traceback of the caught error (the interpreter's own
// exc_info is empty inside a C++ catch block).
void log_exception(py::handle logger, const py::object& message, py::error_already_set& e);

// The items of the dict `dict`, each key and value held by a reference of its own, taken
// before any Python code runs. A walk that calls into Python for an item (a key's hash or
// `==`, its text, a value's reading) reads these: that code may change the dict and free what
// it held.
std::vector<std::pair<py::object, py::object>> held_items(const py::dict& dict);

// Calls fn(*args, **named, **extra) as Python code would: a key of `extra` that `named` holds
// too raises Python's TypeError "<caller>() got multiple values for keyword argument 'k'", a
// key that is not a text "<caller>() keywords must be strings". `caller` names the function
// whose call forwards the keywords.
py::object call_with_keywords(py::handle fn, const char* caller, py::dict named,
                              py::handle extra, py::tuple args = py::tuple());

// numpy's C-ordered array of T holding `obj` (the array itself when it already is one). When
// numpy cannot convert the value, numpy's own error is raised.
template <typename T>
py::array_t<T, py::array::c_style | py::array::forcecast> as_array(py::handle obj) {
  // The converting constructor keeps numpy's error (ensure() would clear it).
  return py::array_t<T, py::array::c_style | py::array::forcecast>(
      py::reinterpret_borrow<py::object>(obj));
}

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
// Python's name of the value's type ("list", "str", "DataFrame").
std::string type_name(py::handle obj);
// The items as a message lists them: "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items);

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
