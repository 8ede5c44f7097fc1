// The callable type of the functions, methods and constructors that the binding helpers make
// (kelo_core._native_function): it passes every call on to the binding library's function
// unchanged, binds the instance when read through an instance (methods), and answers
// inspect.signature and help() with the parameters the function binds by.
#include <Python.h>
#include <structmember.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "kelo_core/bind/common.hpp"

namespace kelo::bind_detail {

namespace {

// Raw Python memory: PyObject_GC_New runs no C++ constructor, so signed_callable sets every field
// by hand. sig points to a heap-allocated shared_ptr that dealloc deletes. vectorcall is set to
// forward on every instance that signed_callable makes.
struct CallableObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* fn;    // the binding library's function
  PyObject* dict;  // __name__, __qualname__, __module__, __doc__, ...
  PyObject* weakrefs;  // event registries (SQLAlchemy's among them) hold functions weakly
  std::shared_ptr<const Signature>* sig;
  bool binds;      // a method: reading it through an instance binds the instance
};

CallableObject* as_callable(PyObject* self) { return reinterpret_cast<CallableObject*>(self); }

// Passes nargsf (with any offset flag), args and kwnames on untouched, so the binding library's
// own argument parsing and error messages apply.
PyObject* forward(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return PyObject_Vectorcall(as_callable(self)->fn, args, nargsf, kwnames);
}

// Instances of a heap type hold a reference to their type, so the type is visited too. That
// reference is released at the end of dealloc.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_callable(self)->fn);
  Py_VISIT(as_callable(self)->dict);
  return 0;
}

// Py_CLEAR nulls each field before dropping it, so running again in dealloc after the collector
// already cleared does nothing. weakrefs and sig are left for dealloc.
int clear(PyObject* self) {
  Py_CLEAR(as_callable(self)->fn);
  Py_CLEAR(as_callable(self)->dict);
  return 0;
}

// Untracks first so the collector never visits a half-torn object, and clears weak references
// while the object is still whole. The type is read up front and decref'd last, because freeing
// the instance drops the reference that kept the heap type alive.
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_callable(self)->weakrefs) PyObject_ClearWeakRefs(self);
  clear(self);
  delete as_callable(self)->sig;
  as_callable(self)->sig = nullptr;
  type->tp_free(self);
  Py_DECREF(type);
}

// A method binds the instance it is read through. A plain function stays itself, as a builtin
// function does, except when classmethod hands it the class as both instance and owner: the
// class then binds as the first argument.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject* type) {
  // Reading through the class (obj null or None) gives the callable itself, method or not.
  if (!obj || obj == Py_None) return Py_NewRef(self);
  if (!as_callable(self)->binds && obj != type) return Py_NewRef(self);
  // For a method on class C, C().m becomes a bound method with the instance as first argument.
  return PyMethod_New(self, obj);
}

// inspect.Signature of the bound parameters, built when asked for.
py::object signature_of(const Signature& sig) {
  py::module_ inspect = import("inspect");
  py::object P = inspect.attr("Parameter");
  py::object empty = P.attr("empty");
  // Linear search of the name/value pairs; a parameter with no entry gets Parameter.empty.
  auto annotation = [&](const std::string& name) -> py::object {
    for (const auto& [n, v] : sig.annotations) {
      if (n == name) return v;
    }
    return empty;
  };
  py::list params;
  auto add = [&](const std::string& name, const char* kind, py::object dflt) {
    params.append(P(name, P.attr(kind), "default"_a = dflt, "annotation"_a = annotation(name)));
  };
  // The first `unnamed` names are positional-only, the names up to `positional` are
  // positional-or-keyword, and the rest are keyword-only. *args goes just before index
  // `positional`. Example: names a,b,c, unnamed 1, positional 2, varargs gives (a, /, b, *args,
  // c).
  const std::size_t n = sig.names.size();
  for (std::size_t j = 0; j < n; ++j) {
    if (sig.varargs && j == sig.positional) add("args", "VAR_POSITIONAL", empty);
    const char* kind = j < sig.unnamed       ? "POSITIONAL_ONLY"
                       : j < sig.positional ? "POSITIONAL_OR_KEYWORD"
                                            : "KEYWORD_ONLY";
    // A null default leaves the parameter required.
    add(sig.names[j], kind, sig.defaults[j] ? sig.defaults[j] : empty);
  }
  // With no keyword-only names the loop never reached index `positional`, so *args is added after
  // the last name.
  if (sig.varargs && sig.positional >= n) add("args", "VAR_POSITIONAL", empty);
  // **kwargs comes last, since inspect.Signature rejects any parameter after VAR_KEYWORD.
  if (sig.varkwargs) add("kwargs", "VAR_KEYWORD", empty);
  return inspect.attr("Signature")(params, "return_annotation"_a =
                                               sig.returns ? sig.returns : empty);
}

PyObject* get_signature(PyObject* self, void*) {
  try {
    // Built on every access. release hands the new reference to the caller, and a Python error
    // raised while building is put back as the current error.
    return signature_of(**as_callable(self)->sig).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

PyObject* get_annotations(PyObject* self, void*) {
  // A fresh dict on each access, so changing the result leaves the signature untouched. "return"
  // is added after the parameters.
  PyObject* out = PyDict_New();
  if (!out) return nullptr;
  const Signature& sig = **as_callable(self)->sig;
  for (const auto& [name, value] : sig.annotations) {
    if (PyDict_SetItemString(out, name.c_str(), value.ptr()) < 0) {
      Py_DECREF(out);
      return nullptr;
    }
  }
  if (sig.returns && PyDict_SetItemString(out, "return", sig.returns.ptr()) < 0) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

PyObject* repr(PyObject* self) {
  // Borrowed reference from the instance's __dict__. If __qualname__ was deleted, the repr falls
  // back to "<function>".
  PyObject* name = PyDict_GetItemString(as_callable(self)->dict, "__qualname__");
  if (!name) return PyUnicode_FromString("<function>");
  return PyUnicode_FromFormat("<function %U>", name);
}

// Pickles by its qualified name, as a function defined in Python does.
PyObject* reduce(PyObject* self, PyObject*) {
  PyObject* name = PyDict_GetItemString(as_callable(self)->dict, "__qualname__");
  if (!name) {
    PyErr_SetString(PyExc_TypeError, "cannot pickle a function without a qualified name");
    return nullptr;
  }
  return Py_NewRef(name);
}

// Serves both copy hooks. The memo that __deepcopy__ receives (METH_O) is ignored, and the same
// object comes back.
PyObject* same(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyGetSetDef getset[] = {
    {"__signature__", &get_signature, nullptr, nullptr, nullptr},
    {"__annotations__", &get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// PyType_FromSpec reads these three member names to set the type's vectorcall, dict and weak-list
// offsets. Without them calls would bypass forward, instances would have no __dict__ and weak
// references would fail.
PyMemberDef members[] = {
    {"__vectorcalloffset__", T_PYSSIZET,
     static_cast<Py_ssize_t>(offsetof(CallableObject, vectorcall)), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(CallableObject, dict)),
     READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET,
     static_cast<Py_ssize_t>(offsetof(CallableObject, weakrefs)), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef methods[] = {
    {"__reduce__", &reduce, METH_NOARGS, nullptr},
    {"__copy__", &same, METH_NOARGS, nullptr},
    {"__deepcopy__", &same, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// PyVectorcall_Call routes tp_call (for example PyObject_Call with a kwargs dict) into the same
// vectorcall slot.
PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
                       {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
                       {Py_tp_clear, reinterpret_cast<void*>(&clear)},
                       {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
                       {Py_tp_descr_get, reinterpret_cast<void*>(&descr_get)},
                       {Py_tp_repr, reinterpret_cast<void*>(&repr)},
                       {Py_tp_getset, getset},
                       {Py_tp_members, members},
                       {Py_tp_methods, methods},
                       {0, nullptr}};

// DISALLOW_INSTANTIATION means instances come only from signed_callable; Python code cannot
// construct one.
PyType_Spec spec = {"kelo_core._native_function", sizeof(CallableObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                    slots};

PyTypeObject* callable_type() {
  // Created on first use. If PyType_FromSpec throws, the static stays uninitialised and the next
  // call tries again.
  static PyObject* type = [] {
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    return t;  // kept for the life of the process
  }();
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

// Fields are filled before `out` takes ownership, so if PyDict_New fails, dealloc frees a complete
// object. Tracking starts only once dict exists. Example: a class scope with __qualname__
// "Outer.Foo" and name "bar" gives qualname "Outer.Foo.bar" and the class's __module__. A module
// scope gives only the module's __name__. No scope leaves __module__ None.
py::object signed_callable(py::cpp_function fn, std::shared_ptr<const Signature> sig,
                           const Options& o) {
  PyTypeObject* type = callable_type();
  auto* self = PyObject_GC_New(CallableObject, type);
  if (!self) throw py::error_already_set();
  self->vectorcall = &forward;
  self->fn = fn.release().ptr();
  self->dict = nullptr;
  self->weakrefs = nullptr;
  self->sig = new std::shared_ptr<const Signature>(std::move(sig));
  self->binds = o.is_method;
  auto out = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
  self->dict = PyDict_New();
  if (!self->dict) throw py::error_already_set();
  PyObject_GC_Track(reinterpret_cast<PyObject*>(self));

  const std::string& name = (*self->sig)->name;
  py::dict d = py::reinterpret_borrow<py::dict>(self->dict);
  py::object module = py::none();
  std::string qualname = name;
  if (o.scope && PyType_Check(o.scope.ptr())) {
    module = py::getattr(o.scope, "__module__", py::none());
    qualname = str(o.scope.attr("__qualname__")) + "." + name;
  } else if (o.scope && PyModule_Check(o.scope.ptr())) {
    module = o.scope.attr("__name__");
  }
  d["__name__"] = name;
  d["__qualname__"] = qualname;
  d["__module__"] = module;
  // An empty doc string becomes None rather than "".
  d["__doc__"] = o.doc.empty() ? py::object(py::none()) : py::object(py::str(o.doc));
  return out;
}

}  // namespace kelo::bind_detail

namespace kelo {

py::object runtime_method(py::handle scope, bind_detail::Signature sig, RuntimeBody body) {
  using namespace bind_detail;
  // The Signature is shared by the wrapped lambda and the callable object, so its __signature__
  // describes the same rules that bind_arguments applies.
  intern_names(sig);
  auto shared = std::make_shared<const Signature>(std::move(sig));
  // The binding library takes a function named __init__ for a constructor of its own.
  const std::string internal = shared->name == "__init__" ? "init" : shared->name;
  py::cpp_function fn(
      [shared, body](py::args args, py::kwargs kwargs) -> py::object {
        // Binding errors escape untouched because this line is outside the try. Anything thrown by
        // body instead goes to raise_body_error along with the bound values.
        Bound b = bind_arguments(*shared, args, kwargs);
        try {
          return body(b.values);
        } catch (...) {
          raise_body_error(*shared, b);
        }
      },
      py::name(internal.c_str()));
  Options o;
  o.is_method = true;
  o.scope = scope;
  return signed_callable(std::move(fn), std::move(shared), o);
}

}  // namespace kelo

namespace kelo::bind_detail {

// For this type it switches on binding in place, which affects every holder of that object. Any
// other callable is wrapped in instancemethod, which binds when read through an instance.
py::object binding_method(py::object fn) {
  if (Py_TYPE(fn.ptr()) != callable_type()) return checked(PyInstanceMethod_New(fn.ptr()));
  as_callable(fn.ptr())->binds = true;
  return fn;
}

// Iterates a copy of the class namespace, not the live mapping. Callables found directly, or
// inside classmethod/staticmethod, get qualname "<class qualname>.<__name__>", e.g. "Foo.bar", and
// the class's __module__. make_class calls this right after creating a class.
void adopt_methods(py::handle cls) {
  PyTypeObject* type = callable_type();
  const std::string qualname = str(cls.attr("__qualname__"));
  py::object module = cls.attr("__module__");
  py::dict ns = cls.attr("__dict__").attr("copy")();
  for (auto item : ns) {
    py::object value = py::reinterpret_borrow<py::object>(item.second);
    // classmethod and staticmethod hold their function in __func__.
    if (Py_TYPE(value.ptr()) != type && py::hasattr(value, "__func__")) {
      value = value.attr("__func__");
    }
    if (Py_TYPE(value.ptr()) != type) continue;
    py::dict d = py::reinterpret_borrow<py::dict>(as_callable(value.ptr())->dict);
    d["__qualname__"] = qualname + "." + str(d["__name__"]);
    d["__module__"] = module;
  }
}

}  // namespace kelo::bind_detail
