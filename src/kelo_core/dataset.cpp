// kelo_core.dataset: the Dataset record of one training/validation split. Its six arrays are
// made read-only on construction (the caller's very arrays, no copies), it gets a random id,
// one checksum per array over the array's raw bytes, and a lineage history that ends with its
// own (id, name, checksum) entry.
#include "kelo_core/bind/common.hpp"

#include <pybind11/numpy.h>

#include "kelo/hash.hpp"

namespace kelo {
namespace {

// The order here is the order of `arrays` in dataset_init: index i names arrays[i] in error
// messages and checksum keys, entries 0–2 are the training split and 3–5 the validation split,
// which the {0, 3} row check relies on.
constexpr const char* kArrays[] = {"x_train", "y_train", "protected_train",
                                   "x_valid", "y_valid", "protected_valid"};

// Hash of the bytes that ndarray.tobytes() yields (row-major element bytes); a signed 64-bit
// Python int. Contiguous arrays are read in place.
py::int_ checksum_of(py::array a) {
  // A non-contiguous array, such as a transposed view or a strided slice, is copied into row-major
  // order so the hash sees the bytes tobytes() would give. Keeping the copy in `a` keeps `data`
  // valid while hashing.
  if (!(a.flags() & py::array::c_style)) a = import("numpy").attr("ascontiguousarray")(a);
  const void* data = a.data();
  const auto size = static_cast<std::size_t>(a.nbytes());
  std::uint64_t h;
  // Arrays of at least 1 << 20 bytes (1 MiB) are hashed with the interpreter lock released, so
  // other Python threads can run meanwhile; smaller ones are hashed with it held.
  if (size >= (std::size_t{1} << 20)) {
    py::gil_scoped_release nogil;
    h = core::hash_bytes(data, size);
  } else {
    h = core::hash_bytes(data, size);
  }
  // The unsigned hash is reinterpreted as signed, so any hash of 2^63 or more comes back negative.
  return py::int_(static_cast<std::int64_t>(h));
}

// Raises AssertionError with no message, as a bare assert statement does.
[[noreturn]] void raise_bare_assertion() {
  PyErr_SetNone(PyExc_AssertionError);
  throw py::error_already_set();
}

void dataset_init(py::object self, py::object x_train, py::object y_train,
                  py::object protected_train, py::object x_valid, py::object y_valid,
                  py::object protected_valid, py::object col, py::object distances_train,
                  py::object indices_train, py::object distances_valid,
                  py::object indices_valid, py::object history, py::object name) {
  // col, x_train and x_valid must be given. A missing y or protected array instead fails the
  // numpy-array check below with a TypeError.
  if (col.is_none()) raise_bare_assertion();
  if (history.is_none()) history = py::list();
  if (x_train.is_none()) raise_bare_assertion();
  if (x_valid.is_none()) raise_bare_assertion();

  const py::object arrays[] = {x_train, y_train, protected_train, x_valid, y_valid,
                               protected_valid};
  // All six are checked before any is frozen: a refused record leaves the caller's arrays
  // as they were.
  for (int i = 0; i < 6; ++i) {
    if (!py::isinstance<py::array>(arrays[i])) {
      raise(PyExc_TypeError, std::string("'") + kArrays[i] + "' must be a numpy array, not " +
                                 type_name(arrays[i]));
    }
  }

  // One feature row, label and protected value per record, in each split.
  for (int first : {0, 3}) {
    py::ssize_t rows[3];
    bool sized = true;
    for (int k = 0; k < 3; ++k) {
      const auto a = py::reinterpret_borrow<py::array>(arrays[first + k]);
      // Once any of the three arrays is zero-dimensional, `sized` stays false and the split's row
      // check is skipped. Example: shapes (100, 5), (100,) and (99,) raise "... got 100, 100 and
      // 99".
      sized = sized && a.ndim() > 0;
      rows[k] = sized ? a.shape(0) : 0;
    }
    if (sized && (rows[0] != rows[1] || rows[0] != rows[2])) {
      raise(PyExc_ValueError, std::string(kArrays[first]) + ", " + kArrays[first + 1] + " and " +
                                  kArrays[first + 2] + " must have the same number of rows, got " +
                                  std::to_string(rows[0]) + ", " + std::to_string(rows[1]) +
                                  " and " + std::to_string(rows[2]));
    }
  }

  py::dict d = self.attr("__dict__");
  for (int i = 0; i < 6; ++i) d[kArrays[i]] = arrays[i];
  d["col"] = col;
  // Freezing comes only after every check has passed. The caller's own array objects become
  // read-only, since they are the ones stored.
  for (const auto& a : arrays) a.attr("setflags")("write"_a = false);
  d["distances_train"] = distances_train;
  d["indices_train"] = indices_train;
  d["distances_valid"] = distances_valid;
  d["indices_valid"] = indices_valid;
  d["name"] = name;
  // A fresh uuid4 is drawn on each construction, so two records of identical arrays share
  // checksums but differ in id.
  py::object id = import("uuid").attr("uuid4")();
  d["id"] = id;
  py::dict checksum;
  // The dict is stored before it is filled. The same dict object also goes into the lineage tuple,
  // so d["checksum"] and the last history entry are one object.
  d["checksum"] = checksum;
  for (int i = 0; i < 6; ++i) checksum[kArrays[i]] = checksum_of(arrays[i]);
  // Copying leaves the caller's history untouched; any object with copy() and append() works here.
  py::object lineage = history.attr("copy")();
  lineage.attr("append")(py::make_tuple(id, name, checksum));
  d["history"] = lineage;
}

py::object get_dataset_column(py::object self, py::object name) {
  py::object features = self.attr("col")[py::str("features_col")];
  std::size_t i = 0;
  for (py::handle entry : py::iter(features)) {
    if (py::reinterpret_borrow<py::object>(entry).equal(name)) {
      // The first feature name equal to `name` picks column i of both feature arrays, as x[:, i]
      // would; a repeated name always resolves to its first position.
      const py::tuple column = py::make_tuple(py::slice(py::none(), py::none(), py::none()), i);
      return py::make_tuple(self.attr("x_train")[column], self.attr("x_valid")[column]);
    }
    ++i;
  }
  // An unknown name raises IndexError with this fixed message, whatever the name or the number of
  // features.
  raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
}

void init_dataset(py::module_&) {
  py::module_ m = module("dataset");
  py::dict ns;
  ns["__doc__"] = "A wrapper for numpy arrays for trainining and validation data";
  py::object Dataset = make_class(m, "Dataset", py::tuple(), ns);

  def_method(Dataset, "__init__", &dataset_init, py::arg("x_train") = py::none(),
             py::arg("y_train") = py::none(), py::arg("protected_train") = py::none(),
             py::arg("x_valid") = py::none(), py::arg("y_valid") = py::none(),
             py::arg("protected_valid") = py::none(), py::arg("col") = py::none(),
             py::arg("distances_train") = py::none(), py::arg("indices_train") = py::none(),
             py::arg("distances_valid") = py::none(), py::arg("indices_valid") = py::none(),
             py::arg("history") = py::none(), py::arg("name") = py::none());

  def_method(Dataset, "get_dataset_column_names", [](py::object self) -> py::object {
    return self.attr("col")[py::str("features_col")];
  });
  def_method(Dataset, "get_dataset_column", &get_dataset_column, py::arg("name"));
  def_method(Dataset, "get_dataset_cat_col", [](py::object self) -> py::object {
    return self.attr("col")[py::str("cat_col")];
  });
  def_method(Dataset, "get_dataset_cont_col", [](py::object self) -> py::object {
    return self.attr("col")[py::str("cont_col")];
  });
  // The remaining getters return the stored objects themselves.
  const std::pair<const char*, const char*> getters[] = {
      {"get_dataset_x_train", "x_train"},
      {"get_dataset_y_train", "y_train"},
      {"get_dataset_protected_train", "protected_train"},
      {"get_dataset_x_valid", "x_valid"},
      {"get_dataset_y_valid", "y_valid"},
      {"get_dataset_protected_valid", "protected_valid"},
      {"get_dataset_history", "history"},
      {"get_dataset_id", "id"},
      {"get_dataset_checksum", "checksum"},
  };
  for (const auto& [method_name, field] : getters) {
    const std::string key = field;
    // `key` is a std::string captured by value, so each getter owns its attribute name after the
    // loop ends.
    def_method(Dataset, method_name, [key](py::object self) -> py::object {
      return self.attr(key.c_str());
    });
  }
}

}  // namespace
KELO_MODULE_INIT(order::kDataset, init_dataset);
}  // namespace kelo
