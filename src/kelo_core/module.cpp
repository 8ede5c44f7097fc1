// The extension's only exported symbol, PyInit_kelo_core: builds the package and all of its
// submodules by running the registered module initialisers in order.
#include "kelo_core/bind/common.hpp"

PYBIND11_MODULE(kelo_core, m) {
  m.attr("__path__") = pybind11::list();
  m.attr("__package__") = "kelo_core";
  try {
    kelo::run_module_inits(m);
  } catch (...) {
    // A failed import must not leave half a package behind: a later import starts again.
    kelo::forget_registered_modules();
    throw;
  }
}
