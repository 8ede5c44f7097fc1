// Module-level functions called through the interpreter's vector call (def_vector_function):
// the hot metric functions, whose work on short columns is smaller than the binding library's
// dispatch.
#include <exception>
#include <string>
#include <utility>

#include "kelo_core/bind/common.hpp"

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

namespace kelo {

namespace {

constexpr const char* kCapsule = "kelo_core.vector_function";

// What one function holds: its method record (which must outlive the function object, and
// does: the function object holds this through its capsule), its parameters and its body.
struct VectorFunction {
  std::string name;
  PyMethodDef def{};
  bind_detail::Signature sig;
  VectorBody body;
};

// Sets the Python error for the C++ error being handled, as the binding library's dispatch
// does: module-local translators first, then the global ones.
void set_error_from_current_exception() {
  auto& local = py::detail::get_local_internals().registered_exception_translators;
  if (py::detail::apply_exception_translators(local)) return;
  auto& global = py::detail::get_internals().registered_exception_translators;
  if (py::detail::apply_exception_translators(global)) return;
  PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
}

PyObject* call_vector_function(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  auto* fn = static_cast<VectorFunction*>(PyCapsule_GetPointer(self, kCapsule));
  if (!fn) return nullptr;
  try {
    bind_detail::Bound bound =
        bind_detail::bind_arguments(fn->sig, args, static_cast<std::size_t>(nargs), kwnames);
    try {
      return fn->body(bound.values).release().ptr();
    } catch (...) {
      bind_detail::raise_body_error(fn->sig, bound);
    }
  } catch (py::error_already_set& e) {
    e.restore();
#ifdef __GLIBCXX__
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    set_error_from_current_exception();
  }
  return nullptr;
}

}  // namespace

py::object def_vector_function(py::module_ mod, bind_detail::Signature sig, VectorBody body) {
  auto* fn = new VectorFunction{sig.name, {}, std::move(sig), std::move(body)};
  py::capsule holder(fn, kCapsule, [](PyObject* capsule) {
    delete static_cast<VectorFunction*>(PyCapsule_GetPointer(capsule, kCapsule));
  });
  bind_detail::intern_names(fn->sig);
  fn->def.ml_name = fn->name.c_str();
  fn->def.ml_meth =
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&call_vector_function));
  fn->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  py::object module_name = mod.attr("__name__");
  auto callable = py::reinterpret_steal<py::object>(
      PyCFunction_NewEx(&fn->def, holder.ptr(), module_name.ptr()));
  if (!callable) throw py::error_already_set();
  return wrap_native(mod, fn->name.c_str(), callable);
}

}  // namespace kelo
