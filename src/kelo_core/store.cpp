// kelo_core.store: the key/value store that a pipeline and its steps share.
//
// Keys are attributes of the store object. A store may read through to a parent store; it
// never writes into one. The three fields (_db, _parent_store, _pipeline_name) live in the
// instance __dict__ and are written with object.__setattr__, so they never pass through the
// key map.
#include "kelo_core/bind/common.hpp"

namespace kelo {
namespace {

// The instance __dict__ (new reference).
py::dict instance_dict(py::handle self) {
  PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (!d) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(d);
}

// Borrowed entry of a dict, or nullptr.
PyObject* dict_item(const py::dict& d, const char* key) {
  return PyDict_GetItemString(d.ptr(), key);
}

void set_field(py::handle self, const char* name, py::handle value) {
  if (PyObject_GenericSetAttr(self.ptr(), py::str(name).ptr(), value.ptr()) != 0)
    throw py::error_already_set();
}

// The store's own key map, created when a store was made without its constructor.
py::dict own_map(py::handle self) {
  py::dict d = instance_dict(self);
  PyObject* db = dict_item(d, "_db");
  if (!db) {
    py::dict fresh;
    set_field(self, "_db", fresh);
    return fresh;
  }
  if (!PyDict_Check(db)) raise(PyExc_TypeError, "the store's key map _db is not a dict");
  return py::reinterpret_borrow<py::dict>(db);
}

[[noreturn]] void missing(py::handle name) {
  raise_args(PyExc_AttributeError, py::make_tuple(name));
}

void init_store(py::module_&) {
  py::options options;
  options.disable_function_signatures();

  py::module_ m = module("store");
  py::set no_pickle;
  for (const char* k : {"dataset", "repaired_datasets", "model", "dataset_loader"})
    no_pickle.add(k);
  m.attr("NO_PICKLE_ITEMS") = no_pickle;
  py::handle mod = m;  // lives as long as the process

  py::dict ns;
  ns["__doc__"] = "A very basic store implementation\n\nPresently an in-memory store.";
  py::object Store = make_class(m, "Store", py::tuple(), ns);

  def_method(Store, "__init__", [](py::object self, py::object parent_store) {
    set_field(self, "_db", py::dict());
    set_field(self, "_parent_store", parent_store);
    set_field(self, "_pipeline_name", py::none());
  }, py::arg("parent_store") = py::none());

  def_method(Store, "set_default", [](py::object self, py::object field, py::object value) {
    PyObject* found = PyObject_GetAttr(self.ptr(), field.ptr());
    if (found) {
      Py_DECREF(found);
      return;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    if (PyObject_SetAttr(self.ptr(), field.ptr(), value.ptr()) != 0)
      throw py::error_already_set();
  }, py::arg("field"), py::arg("default_value"),
     "Set default value for a given field if not present");

  def_method(Store, "set_pipeline", [](py::object self, py::object pipeline) {
    py::object lowered = pipeline.attr("name").attr("lower")();
    if (PyObject_SetAttrString(self.ptr(), "_pipeline_name", lowered.ptr()) != 0)
      throw py::error_already_set();
  }, py::arg("pipeline"), "Associate a pipeline with this store by name");

  def_method(Store, "__setattr__", [](py::object self, py::str name, py::object value) {
    if (name.equal(py::str("_pipeline_name"))) {
      set_field(self, "_pipeline_name", value);
      return;
    }
    own_map(self)[name] = value;
  }, py::arg("name"), py::arg("value"), "Store an attribute in the data store");

  // Reached only for names that are not members of the store.
  def_method(Store, "__getattr__", [](py::object self, py::str name) -> py::object {
    py::dict d = instance_dict(self);
    PyObject* pipeline_name = dict_item(d, "_pipeline_name");
    if (pipeline_name && pipeline_name != Py_None) {
      const int same = PyObject_RichCompareBool(name.ptr(), pipeline_name, Py_EQ);
      if (same < 0) throw py::error_already_set();
      if (same) return self;
    }
    PyObject* db = dict_item(d, "_db");
    if (db && PyDict_Check(db)) {
      PyObject* v = PyDict_GetItemWithError(db, name.ptr());
      if (v) return py::reinterpret_borrow<py::object>(v);
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject* parent = dict_item(d, "_parent_store");
    if (parent && parent != Py_None) {
      // A full attribute read on the parent: its members first, then its keys and chain.
      PyObject* v = PyObject_GetAttr(parent, name.ptr());
      if (!v) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(v);
    }
    missing(name);
  }, py::arg("name"),
     "Get an attribute from the data store or this store if the name matches.");

  def_method(Store, "get", [](py::object self, py::object name, py::object dflt) -> py::object {
    PyObject* v = PyObject_GetAttr(self.ptr(), name.ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return dflt;
  }, py::arg("name"), py::arg("default"),
     "Get a value from the store, if not present, then the default value is returned");

  def_method(Store, "__delattr__", [](py::object self, py::str name) {
    py::dict db = own_map(self);
    if (!db.contains(name)) missing(name);
    if (PyDict_DelItem(db.ptr(), name.ptr()) != 0) throw py::error_already_set();
  }, py::arg("name"), "Remove an item from the store");

  def_method(Store, "__getstate__", [mod](py::object self) {
    py::dict d = instance_dict(self);
    py::object excluded = mod.attr("NO_PICKLE_ITEMS");
    py::dict kept;
    PyObject* db = dict_item(d, "_db");
    if (db && PyDict_Check(db)) {
      for (auto item : py::reinterpret_borrow<py::dict>(db)) {
        if (!excluded.contains(item.first)) kept[item.first] = item.second;
      }
    }
    py::dict state;
    state["_db"] = kept;
    PyObject* name = dict_item(d, "_pipeline_name");
    state["_pipeline_name"] = name ? py::reinterpret_borrow<py::object>(name) : py::none();
    PyObject* parent = dict_item(d, "_parent_store");
    state["_parent_store"] = parent ? py::reinterpret_borrow<py::object>(parent) : py::none();
    return state;
  }, "Get the store's content for pickling to the db");

  def_method(Store, "__setstate__", [](py::object self, py::dict state) {
    for (auto item : state) {
      if (PyObject_GenericSetAttr(self.ptr(), item.first.ptr(), item.second.ptr()) != 0)
        throw py::error_already_set();
    }
  }, py::arg("state"), "Restore the store's state from the db");
}

}  // namespace
KELO_MODULE_INIT(order::kStore, init_store);
}  // namespace kelo
