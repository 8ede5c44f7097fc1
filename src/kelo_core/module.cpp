// The extension's only exported symbol, PyInit_kelo_core: builds the package and all of its
// submodules by running the registered module initialisers in order.
//
// Written out rather than through PYBIND11_MODULE, which would replace the error that stopped
// the start-up by an ImportError("initialization failed"): a caller must see the error itself
// (an OSError for a data directory that cannot be made, say) to handle it.
#include <new>

#include "kelo_core/bind/common.hpp"

namespace {

pybind11::module_::module_def kelo_core_module_def;

// Leaves the current C++ exception as the pending Python error.
void restore_as_python_error() {
  try {
    throw;
  } catch (pybind11::error_already_set& e) {
    e.restore();
  } catch (const pybind11::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

}  // namespace

PYBIND11_PLUGIN_IMPL(kelo_core) {
  PYBIND11_CHECK_PYTHON_VERSION
  PYBIND11_ENSURE_INTERNALS_READY
  auto m = pybind11::module_::create_extension_module("kelo_core", nullptr,
                                                      &kelo_core_module_def);
  try {
    m.attr("__path__") = pybind11::list();
    m.attr("__package__") = "kelo_core";
    kelo::run_module_inits(m);
    return m.ptr();
  } catch (...) {
    // A failed import must not leave half a package behind: a later import starts again.
    restore_as_python_error();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
      kelo::forget_registered_modules();
    } catch (...) {
      // the original error is the one to report
    }
    PyErr_Restore(type, value, traceback);
    return nullptr;
  }
}
