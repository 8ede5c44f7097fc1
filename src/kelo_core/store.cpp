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

// ---- hot paths, written against the C API ----------------------------------------------
// Every key read of every step goes through __getattr__ (and often get): they run without
// pybind11's dispatch and without C++ exceptions.

// Interned field names; kept for the life of the process.
PyObject* field_name(const char* name) {
  PyObject* s = PyUnicode_InternFromString(name);
  if (!s) throw py::error_already_set();
  return s;
}

struct Fields {
  PyObject* db = field_name("_db");
  PyObject* parent = field_name("_parent_store");
  PyObject* pipeline_name = field_name("_pipeline_name");
};

const Fields& fields() {
  static const Fields f;
  return f;
}

PyObject* store_setattr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_raw_args("__setattr__", args, nargs, kwnames, {"name", "value"}, 2, a)) return nullptr;
  PyObject* self = args[0];
  const Fields& f = fields();
  if (PyUnicode_Check(a[0]) && PyUnicode_Compare(a[0], f.pipeline_name) == 0) {
    if (PyObject_GenericSetAttr(self, a[0], a[1]) != 0) return nullptr;
    Py_RETURN_NONE;
  }
  PyObject* d = PyObject_GenericGetDict(self, nullptr);
  if (!d) return nullptr;
  PyObject* db = PyDict_GetItemWithError(d, f.db);
  Py_XINCREF(db);
  Py_DECREF(d);
  if (!db) {
    if (PyErr_Occurred()) return nullptr;
    // A store made without its constructor gets its key map on the first write.
    db = PyDict_New();
    if (!db || PyObject_GenericSetAttr(self, f.db, db) != 0) {
      Py_XDECREF(db);
      return nullptr;
    }
  }
  int rc = -1;
  if (PyDict_Check(db)) {
    rc = PyDict_SetItem(db, a[0], a[1]);
  } else {
    PyErr_SetString(PyExc_TypeError, "the store's key map _db is not a dict");
  }
  Py_DECREF(db);
  if (rc != 0) return nullptr;
  Py_RETURN_NONE;
}

// Reached only for names that are not members of the store.
PyObject* store_getattr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_raw_args("__getattr__", args, nargs, kwnames, {"name"}, 1, a)) return nullptr;
  PyObject* self = args[0];
  PyObject* name = a[0];
  const Fields& f = fields();
  PyObject* d = PyObject_GenericGetDict(self, nullptr);
  if (!d) return nullptr;
  PyObject* result = nullptr;
  PyObject* parent = nullptr;
  do {
    // 1. the name of the store's pipeline, lower-cased, answers with the store itself
    PyObject* pipeline_name = PyDict_GetItemWithError(d, f.pipeline_name);
    if (pipeline_name && pipeline_name != Py_None) {
      // Held while compared: a name's `==` may be Python code that rewrites the fields.
      Py_INCREF(pipeline_name);
      const int same = PyObject_RichCompareBool(name, pipeline_name, Py_EQ);
      Py_DECREF(pipeline_name);
      if (same < 0) break;
      if (same) {
        result = Py_NewRef(self);
        break;
      }
    } else if (PyErr_Occurred()) {
      break;
    }
    // 2. the store's own keys
    PyObject* db = PyDict_GetItemWithError(d, f.db);
    if (db && PyDict_Check(db)) {
      // Held while looked up: hashing and comparing keys may run Python code.
      Py_INCREF(db);
      PyObject* value = PyDict_GetItemWithError(db, name);
      Py_XINCREF(value);
      Py_DECREF(db);
      if (value) {
        result = value;
        break;
      }
    }
    if (PyErr_Occurred()) break;
    // 3. a full attribute read on the parent: its members first, then its keys and chain
    parent = PyDict_GetItemWithError(d, f.parent);
    if (parent && parent != Py_None) {
      Py_INCREF(parent);
      result = PyObject_GetAttr(parent, name);
      Py_DECREF(parent);
      break;
    }
    // 4. nowhere in the chain
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
  } while (false);
  Py_DECREF(d);
  return result;
}

PyObject* store_get(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_raw_args("get", args, nargs, kwnames, {"name", "default"}, 2, a)) return nullptr;
  PyObject* value = PyObject_GetAttr(args[0], a[0]);
  if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
  PyErr_Clear();
  return Py_NewRef(a[1]);
}

#define KELO_RAW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))
PyMethodDef kSetAttr = {"__setattr__", KELO_RAW(store_setattr), METH_FASTCALL | METH_KEYWORDS,
                        "Store an attribute in the data store"};
PyMethodDef kGetAttr = {"__getattr__", KELO_RAW(store_getattr), METH_FASTCALL | METH_KEYWORDS,
                        "Get an attribute from the data store or this store if the name "
                        "matches."};
PyMethodDef kGet = {"get", KELO_RAW(store_get), METH_FASTCALL | METH_KEYWORDS,
                    "get($self, name, default)\n--\n\n"  // what inspect.signature shows
                    "Get a value from the store, if not present, then the default value is "
                    "returned"};
#undef KELO_RAW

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

  def_raw_method(Store, &kSetAttr);
  def_raw_method(Store, &kGetAttr);
  def_raw_method(Store, &kGet);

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
      // (Held: testing and storing a key may run Python code that changes the key map.)
      for (const auto& [key, value] : held_items(py::reinterpret_borrow<py::dict>(db))) {
        if (!excluded.contains(key)) kept[key] = value;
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
    for (const auto& [key, value] : held_items(state)) {  // (held, as above)
      if (PyObject_GenericSetAttr(self.ptr(), key.ptr(), value.ptr()) != 0)
        throw py::error_already_set();
    }
  }, py::arg("state"), "Restore the store's state from the db");
}

}  // namespace
KELO_MODULE_INIT(order::kStore, init_store);
}  // namespace kelo
