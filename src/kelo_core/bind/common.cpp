/*
 * Shared runtime helpers for the package's native code. Initialisers registered during static
 * initialisation are sorted by order and run once the root module exists. Submodules are created
 * into sys.modules on demand, with parents made into packages and the names recorded so they can
 * be removed in reverse. Whole modules can load lazily through a meta-path finder, and single
 * attributes through a module-level __getattr__ table. The rest are small wrappers that turn
 * CPython status codes into thrown py::error_already_set, plus builders for classes, enums, named
 * tuples and pickleable native functions.
 */
#include "kelo_core/bind/common.hpp"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace kelo {

namespace {

struct InitEntry {
  int order;
  const char* name;
  ModuleInit fn;
};

// Function-local so that registrations from any translation unit find it constructed.
std::vector<InitEntry>& init_registry() {
  // Entries are only ever appended, never removed, and may arrive before any Python state exists.
  static std::vector<InitEntry> entries;
  return entries;
}

// Full names of the modules this package put into sys.modules, in creation order.
std::vector<std::string>& created_modules() {
  static std::vector<std::string> names;
  return names;
}

// The package module itself. During PyInit it is not yet in sys.modules, so the registry
// keeps it (borrowed: the package lives as long as the process).
PyObject*& root_module() {
  static PyObject* root = nullptr;
  return root;
}

// Example: "" gives kPackage itself, and "db.models" gives kPackage + ".db.models".
std::string full_name(const std::string& relative) {
  return relative.empty() ? std::string(kPackage) : std::string(kPackage) + "." + relative;
}

}  // namespace

// Runs during static initialisation of whichever translation unit defines the registration object.
ModuleRegistration::ModuleRegistration(int order, const char* name, ModuleInit fn) {
  init_registry().push_back({order, name, fn});
}

void run_module_inits(py::module_& root) {
  root_module() = root.ptr();
  // Sorts a copy, leaving the registry in registration order. stable_sort keeps registration order
  // among entries with equal order. root is set first so module("") inside an initialiser works
  // before the package reaches sys.modules.
  auto entries = init_registry();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const InitEntry& a, const InitEntry& b) { return a.order < b.order; });
  for (const auto& e : entries) e.fn(root);
}

void forget_registered_modules() {
  py::dict modules = import("sys").attr("modules");
  // Reverse creation order removes children before parents, e.g. "pkg.db.models" before "pkg.db".
  // Names already gone are skipped. Attributes set on parent modules stay.
  for (auto it = created_modules().rbegin(); it != created_modules().rend(); ++it) {
    if (modules.contains(it->c_str())) PyDict_DelItemString(modules.ptr(), it->c_str());
  }
  created_modules().clear();
}

void bind_names_from(py::module_ target, const char* relative,
                     const std::vector<const char*>& names) {
  py::dict modules = import("sys").attr("modules");
  const std::string full = full_name(relative);
  // Does nothing if the source module was never created, and skips names the source lacks. The
  // objects are copied as they are now, so a later rebinding in the source is not seen here.
  if (!modules.contains(full.c_str())) return;
  py::object source = modules[full.c_str()];
  for (const char* n : names) {
    if (py::hasattr(source, n)) target.attr(n) = source.attr(n);
  }
}

void mark_package(py::module_ mod) {
  const std::string name = mod.attr("__name__").cast<std::string>();
  mod.attr("__package__") = name;
  // A __path__ marks the module as a package for the import system. An existing __path__ is kept,
  // but __spec__ is always replaced.
  if (!py::hasattr(mod, "__path__")) mod.attr("__path__") = py::list();
  mod.attr("__spec__") = import("importlib.machinery")
                             .attr("ModuleSpec")(name, py::none(), "is_package"_a = true);
}

py::module_ module(const std::string& relative_name) {
  if (relative_name.empty()) {
    // During PyInit the stored pointer is used; otherwise the package is imported.
    if (!root_module()) return import(kPackage);
    return py::reinterpret_borrow<py::module_>(root_module());
  }
  py::dict modules = import("sys").attr("modules");
  const std::string name = full_name(relative_name);
  // An existing entry is returned, so repeated calls give the same module object.
  if (modules.contains(name.c_str())) return modules[name.c_str()].cast<py::module_>();

  // Parent first: "db.models" needs the package "db".
  const auto dot = relative_name.rfind('.');
  // Example: "db.models" gives parent "db" and child "models"; "db" gives parent "" (the root) and
  // child "db".
  const std::string parent_rel = dot == std::string::npos ? "" : relative_name.substr(0, dot);
  const std::string child = dot == std::string::npos ? relative_name : relative_name.substr(dot + 1);
  py::module_ parent = module(parent_rel);
  // The root is never marked here. Another parent becomes a package the first time it gets a
  // child.
  if (!parent_rel.empty() && !py::hasattr(parent, "__path__")) mark_package(parent);

  auto mod = py::reinterpret_steal<py::module_>(PyModule_New(name.c_str()));
  if (!mod) throw py::error_already_set();
  // A top-level child's __package__ is the root's full name.
  mod.attr("__package__") = full_name(parent_rel);
  mod.attr("__spec__") = import("importlib.machinery")
                             .attr("ModuleSpec")(name, py::none(), "is_package"_a = false);
  modules[name.c_str()] = mod;
  created_modules().push_back(name);
  // Setting it on the parent makes attribute access like pkg.db.models work without an import
  // statement.
  parent.attr(child.c_str()) = mod;
  return mod;
}

namespace {

// kelo_core._LazyModuleFinder: a meta-path finder and loader for one module name. The module
// itself is made by the import system; exec_module fills it by calling the C++ initialiser.
py::object lazy_finder_class() {
  // Made once and cached on the root as _LazyModuleFinder.
  py::module_ root = module("");
  if (py::hasattr(root, "_LazyModuleFinder")) return root.attr("_LazyModuleFinder");
  py::object cls = make_class(root, "_LazyModuleFinder");
  def_method(
      cls, "find_spec",
      [](py::object self, py::object fullname, py::object, py::object) -> py::object {
        // Answers only its own exact full name and returns a spec with itself as loader. Every
        // other name gets None, so the import system moves on.
        if (!fullname.equal(self.attr("name"))) return py::none();
        return import("importlib.machinery").attr("ModuleSpec")(fullname, self);
      },
      py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none());
  def_method(
      cls, "create_module", [](py::object, py::object) { return py::none(); }, py::arg("spec"));
  def_method(
      cls, "exec_module", [](py::object self, py::object mod) { self.attr("_exec")(mod); },
      py::arg("module"));
  def_method(cls, "__repr__", [](py::object self) {
    return "<lazy module finder for " + str(self.attr("name")) + ">";
  });
  return cls;
}

}  // namespace

void register_lazy_module(const std::string& relative_name, LazyModuleExec exec) {
  const std::string name = full_name(relative_name);
  py::object cls = lazy_finder_class();
  py::list meta_path = import("sys").attr("meta_path");
  // Earlier finders for the same name are removed so a new registration replaces the old one.
  // Walking from the end means a pop never shifts an index still to be visited.
  for (Py_ssize_t i = PyList_GET_SIZE(meta_path.ptr()) - 1; i >= 0; --i) {
    // Read afresh and held: the checks below may run Python code that changes the list.
    if (i >= PyList_GET_SIZE(meta_path.ptr())) continue;
    const auto f = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(meta_path.ptr(), i));
    if (py::isinstance(f, cls) && py::str(f.attr("name")).cast<std::string>() == name) {
      meta_path.attr("pop")(i);
    }
  }
  py::object finder = cls();
  finder.attr("name") = name;
  finder.attr("_exec") = function(
      "exec_module",
      [exec](py::object mod) {
        py::module_ m = py::reinterpret_borrow<py::module_>(mod);
        exec(m);
      },
      py::arg("module"));
  // Appended last, so this finder is consulted only after every finder already in sys.meta_path
  // returns None for the name.
  meta_path.append(finder);
}

namespace {

constexpr const char* kLazyTable = "__lazy_attrs__";

// The module's table of names still to load (name -> loader), with the module's __getattr__
// and __dir__ installed when the table is made.
py::dict lazy_table(py::module_& mod) {
  // Each module gets one table, stored as __lazy_attrs__. __getattr__ and __dir__ are installed
  // only when the table is first made.
  if (py::hasattr(mod, kLazyTable)) return mod.attr(kLazyTable);
  py::dict table;
  mod.attr(kLazyTable) = table;
  py::handle home = mod;  // modules of the package live as long as the process
  mod.attr("__getattr__") = function(
      "__getattr__",
      [home](py::str name) -> py::object {
        py::module_ m = py::reinterpret_borrow<py::module_>(home);
        py::dict pending = m.attr(kLazyTable);
        // Unknown names raise AttributeError with name and obj set, so its message and fields look
        // like the interpreter's own.
        if (!pending.contains(name)) {
          py::object error = builtins_attr("AttributeError")(
              "module " + kelo::repr(m.attr("__name__")) + " has no attribute " + kelo::repr(name));
          error.attr("name") = name;
          error.attr("obj") = m;
          PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
          throw py::error_already_set();
        }
        py::object load = pending[name];
        py::object value = load(m);
        // Storing the result as a real attribute means later lookups find it directly and never
        // reach __getattr__ again.
        m.attr(name) = value;
        // Checked again because the loader may have reached this name recursively and removed it
        // already.
        if (pending.contains(name)) PyDict_DelItem(pending.ptr(), name.ptr());
        return value;
      },
      py::arg("name"));
  mod.attr("__dir__") = function(
      "__dir__",
      [home]() {
        py::module_ m = py::reinterpret_borrow<py::module_>(home);
        // Real names and pending names, deduplicated and sorted.
        py::list names = py::list(m.attr("__dict__"));
        for (auto item : py::dict(m.attr(kLazyTable))) names.append(item.first);
        return builtins_attr("sorted")(builtins_attr("set")(names));
      });
  return table;
}

}  // namespace

void lazy_attr(py::module_ mod, const char* name, LazyLoad load) {
  // Registering the same name again replaces its loader.
  lazy_table(mod)[name] = function(
      name,
      [load](py::object m) {
        py::module_ target = py::reinterpret_borrow<py::module_>(m);
        return load(target);
      },
      py::arg("module"));
}

void lazy_attr(py::module_ mod, const char* name, const char* module_name, const char* attr) {
  // A null attr means the attribute has the same name as the module-level name. The target module
  // is imported only when the attribute is first read.
  const std::string from = module_name, which = attr ? attr : name;
  lazy_attr(mod, name,
            [from, which](py::module_&) { return py::object(import(from.c_str()).attr(which.c_str())); });
}

void exit_context(py::handle manager, py::error_already_set* error) {
  if (error) {
    // An error raised by C++ code has no traceback yet.
    py::object trace = error->trace() ? py::reinterpret_borrow<py::object>(error->trace())
                                      : py::object(py::none());
    // __exit__'s return value is ignored here.
    manager.attr("__exit__")(error->type(), error->value(), trace);
  } else {
    manager.attr("__exit__")(py::none(), py::none(), py::none());
  }
}

void exit_context_after_native_error(py::handle manager) {
  // No Python exception exists, so a new RuntimeError without a traceback is passed to __exit__.
  py::object err = builtins_attr("RuntimeError")("native error inside a context");
  manager.attr("__exit__")(builtins_attr("RuntimeError"), err, py::none());
}

py::object make_class(const py::module_& mod, const char* name, py::tuple bases, py::dict ns,
                      py::handle meta) {
  // The caller's ns dict is modified in place. __qualname__ defaults to the bare name unless the
  // caller set one.
  if (!meta) meta = reinterpret_cast<PyObject*>(&PyType_Type);
  ns["__module__"] = mod.attr("__name__");
  if (!ns.contains("__qualname__")) ns["__qualname__"] = name;
  py::object cls = meta(name, bases, ns);
  // Native callables in the namespace were made before the class existed, so their qualnames are
  // fixed here.
  bind_detail::adopt_methods(cls);
  mod.attr(name) = cls;
  return cls;
}

py::object builtins_attr(const char* name) { return import("builtins").attr(name); }

py::object abstract_method(py::object fn) {
  py::object method = bind_detail::binding_method(fn);
  method.attr("__isabstractmethod__") = true;
  return method;
}

std::vector<std::pair<py::object, py::object>> held_items(const py::dict& dict) {
  // Snapshot with owning references, so a caller may run Python code, even code that changes the
  // dict, while walking the items.
  std::vector<std::pair<py::object, py::object>> items;
  items.reserve(py::len(dict));
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {  // (no Python code runs in between)
    items.emplace_back(py::reinterpret_borrow<py::object>(key),
                       py::reinterpret_borrow<py::object>(value));
  }
  return items;
}

py::object call_with_keywords(py::handle fn, const char* caller, py::dict named,
                              py::handle extra, py::tuple args) {
  // Copied so `named` stays unchanged. Example: named {a: 1} with extra {b: 2} calls fn(a=1, b=2),
  // while extra {a: 3} raises "f() got multiple values for keyword argument 'a'".
  auto merged = py::reinterpret_steal<py::dict>(PyDict_Copy(named.ptr()));
  if (!merged) throw py::error_already_set();
  if (extra && !extra.is_none()) {
    // (Held: a key's `==` and hash may be Python code that changes the caller's mapping.)
    for (const auto& [key, value] : held_items(py::reinterpret_borrow<py::dict>(extra))) {
      if (!PyUnicode_Check(key.ptr())) {
        raise(PyExc_TypeError, std::string(caller) + "() keywords must be strings");
      }
      if (merged.contains(key)) {
        raise(PyExc_TypeError, std::string(caller) +
                                   "() got multiple values for keyword argument '" + str(key) +
                                   "'");
      }
      merged[key] = value;
    }
  }
  return checked(PyObject_Call(fn.ptr(), args.ptr(), merged.ptr()));
}

void def_raw_method(py::handle cls, PyMethodDef* def) {
  // def is stored by pointer and must outlive the function, hence static definitions.
  // instancemethod makes the builtin bind the instance when read through one.
  auto fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, nullptr, nullptr));
  if (!fn) throw py::error_already_set();
  auto bound = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
  if (!bound) throw py::error_already_set();
  cls.attr(def->ml_name) = bound;
}

// Vectorcall layout: positionals are in args[0..nargs) and keyword values follow at args[nargs +
// k]. Slots never filled are left as they were, so the caller must initialise out. The first
// `required` names must be given. Example: names a,b,c, required 1, call f(1, c=3) sets out[0] and
// out[2] and leaves out[1].
bool bind_raw_args(const char* fname, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, std::initializer_list<const char*> names,
                   std::size_t required, PyObject** out) {
  const std::size_t count = names.size();
  const Py_ssize_t given = nargs - 1;  // args[0] is self
  if (given < 0 || static_cast<std::size_t>(given) > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu arguments (%zd given)", fname, count,
                 given < 0 ? Py_ssize_t(0) : given);
    return false;
  }
  std::vector<bool> seen(count, false);
  for (Py_ssize_t i = 0; i < given; ++i) {
    out[i] = args[i + 1];
    seen[static_cast<std::size_t>(i)] = true;
  }
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    std::size_t slot = count;
    std::size_t j = 0;
    for (const char* n : names) {
      // No break: if names repeat, the last match wins.
      if (PyUnicode_CompareWithASCIIString(key, n) == 0) slot = j;
      ++j;
    }
    if (slot == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
      return false;
    }
    if (seen[slot]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname, key);
      return false;
    }
    out[slot] = args[nargs + k];
    seen[slot] = true;
  }
  std::size_t j = 0;
  for (const char* n : names) {
    if (j < required && !seen[j]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fname, n);
      return false;
    }
    ++j;
  }
  return true;
}

py::object super(py::handle cls, py::handle self) {
  return builtins_attr("super")(cls, self);
}

namespace {

// _NativeFunction.__call__: args[0] is the instance, the rest go to its __wrapped__ as given.
PyObject* call_wrapped(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // def_raw_method binds through instancemethod, so args[0] is the _NativeFunction instance.
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "__call__() needs the function it is called on");
    return nullptr;
  }
  static PyObject* const wrapped = PyUnicode_InternFromString("__wrapped__");
  if (!wrapped) return nullptr;
  PyObject* fn = PyObject_GetAttr(args[0], wrapped);
  if (!fn) return nullptr;
  // The forwarded count carries no offset flag, so the callee may not borrow the slot before args
  // + 1.
  PyObject* result = PyObject_Vectorcall(fn, args + 1, static_cast<std::size_t>(nargs - 1), kwnames);
  Py_DECREF(fn);
  return result;
}

// kelo_core._NativeFunction: callable holder of a C++ function that pickles by name.
py::object native_function_class() {
  py::module_ root = module("");
  // Made once and cached on the root as _NativeFunction.
  if (py::hasattr(root, "_NativeFunction")) return root.attr("_NativeFunction");
  // Instances keep __name__, __qualname__, __module__ and __doc__ in their own __dict__,
  // which shadows the class-level values.
  py::object cls = make_class(root, "_NativeFunction");
  // Calls pass straight on to the wrapped function (no copies of the arguments).
  static PyMethodDef call{"__call__", reinterpret_cast<PyCFunction>(
                                          reinterpret_cast<void (*)(void)>(&call_wrapped)),
                          METH_FASTCALL | METH_KEYWORDS, nullptr};
  def_raw_method(cls, &call);
  def_method(cls, "__reduce__", [](py::object self) -> py::object {
    // Returning a string makes pickle save by reference through __module__ and __qualname__.
    return self.attr("__qualname__");
  });
  def_method(cls, "__repr__", [](py::object self) {
    return "<function " + str(self.attr("__module__")) + "." + str(self.attr("__qualname__")) +
           ">";
  });
  def_method(cls, "__get__", [](py::object self, py::object obj, py::object) -> py::object {
    // Behaves like a Python function stored on a class: binds the instance.
    if (obj.is_none()) return self;
    // Access through the class (obj None) returns the holder itself.
    return import("types").attr("MethodType")(self, obj);
  }, py::arg("obj"), py::arg("objtype") = py::none());
  return cls;
}

}  // namespace

py::object wrap_native(py::module_ mod, const char* name, py::object fn) {
  py::object cls = native_function_class();
  // __new__ alone: no __init__ runs, and the attributes go straight into the instance dict.
  py::object obj = cls.attr("__new__")(cls);
  py::dict d = obj.attr("__dict__");
  d["__wrapped__"] = fn;
  d["__name__"] = name;
  d["__qualname__"] = name;
  d["__module__"] = mod.attr("__name__");
  // pybind11 opens the docstring with a generated signature line; keep only the text.
  py::object doc = fn.attr("__doc__");
  if (!doc.is_none()) {
    std::string text = doc.cast<std::string>();
    const std::string prefix = std::string(name) + "(";
    // Example: "f(x: int) -> int\n\nAdds one.\n" becomes "Adds one.". A doc that is only the
    // signature line becomes None.
    if (text.rfind(prefix, 0) == 0) {
      const auto cut = text.find("\n\n");
      text = cut == std::string::npos ? std::string() : text.substr(cut + 2);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    doc = text.empty() ? py::none() : py::object(py::str(text));
  }
  d["__doc__"] = doc;
  mod.attr(name) = obj;
  return obj;
}

py::object make_enum(py::module_ mod, const char* name,
                     const std::vector<std::pair<std::string, py::object>>& members) {
  py::list items;
  for (const auto& [k, v] : members) items.append(py::make_tuple(k, v));
  // Passing module and qualname lets pickle find the enum under its module. Members keep the given
  // order.
  py::object cls = import("enum").attr("Enum")(name, items, "module"_a = mod.attr("__name__"),
                                               "qualname"_a = name);
  mod.attr(name) = cls;
  return cls;
}

py::object make_namedtuple(py::module_ mod, const char* attr_name, const char* type_name,
                           const std::vector<std::string>& fields) {
  py::list f;
  for (const auto& s : fields) f.append(s);
  // attr_name, where the type lives on the module, may differ from type_name, the class's own
  // name.
  py::object cls = import("collections").attr("namedtuple")(type_name, f,
                                                            "module"_a = mod.attr("__name__"));
  mod.attr(attr_name) = cls;
  return cls;
}

void raise(py::handle type, const std::string& message) {
  PyErr_SetString(type.ptr(), message.c_str());
  throw py::error_already_set();
}

void raise_args(py::handle type, py::tuple args) {
  // Builds the instance from args first, so the raised exception carries exactly those args.
  PyErr_SetObject(type.ptr(), type(*args).ptr());
  throw py::error_already_set();
}

void raise_in_handler(py::handle type, const std::string& message,
                      py::error_already_set& cause) {
  py::object context = cause.value();
  // Putting the traceback on the cause's value keeps where it was raised once it becomes the new
  // error's __context__.
  if (cause.trace() && PyExceptionInstance_Check(context.ptr())) {
    PyException_SetTraceback(context.ptr(), cause.trace().ptr());
  }
  py::object error = type(message);
  PyException_SetContext(error.ptr(), context.release().ptr());  // steals the reference
  PyErr_SetObject(type.ptr(), error.ptr());
  throw py::error_already_set();
}

void log_exception(py::handle logger, const py::object& message, py::error_already_set& e) {
  // An error raised by C++ code has no traceback yet.
  py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
  // exc_info as a tuple lets logging print the given error instead of whatever is current.
  logger.attr("exception")(message, "exc_info"_a = py::make_tuple(e.type(), e.value(), trace));
}

bool truthy(py::handle obj) {
  // -1 means the truth test itself raised.
  const int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

bool is_instance(py::handle obj, py::handle cls) {
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

py::module_ import(const char* name) { return py::module_::import(name); }

std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }
std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }
std::string type_name(py::handle obj) { return str(py::type::handle_of(obj).attr("__name__")); }

std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Example: a,b,c gives "a, b and c", one item gives just that item, and none gives "".
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

bool contains(py::handle container, py::handle item) {
  const int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::module_ numpy() { return import("numpy"); }
py::module_ pandas() { return import("pandas"); }

py::object checked(PyObject* result) {
  // Steals the new reference. On null, the error CPython already set is thrown.
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object compare(py::handle a, py::handle b, int op) {
  return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

bool compare_bool(py::handle a, py::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool debug_on() {
  // getLogger() with no name is the root logger; 10 is logging's DEBUG level.
  return truthy(import("logging").attr("getLogger")().attr("isEnabledFor")(10));
}

// Logs through the root logger via the logging module's own debug function.
void debug(const std::string& message) { import("logging").attr("debug")(message); }

void raise_missing_attribute(py::handle obj, const std::string& name) {
  // Same wording as the interpreter's default AttributeError message.
  raise(PyExc_AttributeError, "'" + type_name(obj) +
                                  "' object has no attribute '" + name + "'");
}

void ensure_stack_room(const char* what) {
  // Computed once per thread. If pthread_getattr_np fails, lowest becomes 1, so no address is ever
  // below it and the check never fires.
  thread_local std::uintptr_t lowest = 0;
  if (lowest == 0) {
    pthread_attr_t attr;
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &addr, &size);
      pthread_attr_destroy(&attr);
    }
    // A quarter of the stack, capped at 1 MiB. Example: an 8 MiB stack gives a 1 MiB margin, and a
    // 2 MiB stack gives 512 KiB.
    const std::size_t margin = std::min<std::size_t>(size / 4, std::size_t{1} << 20);
    lowest = addr ? reinterpret_cast<std::uintptr_t>(addr) + margin : 1;
  }
  // A local's address marks the current stack depth. Falling below the stack base plus the margin
  // counts as too deep.
  char probe = 0;
  if (reinterpret_cast<std::uintptr_t>(&probe) < lowest) {
    raise(PyExc_RecursionError, std::string("maximum recursion depth exceeded while ") + what);
  }
}

}  // namespace kelo
