/*
 * Shared helpers for the issue analysis steps. Training reads a dataset's x_train and feature
 * names once; when the dtype is native it also keeps a C-ordered float64 copy and a segment
 * sweeper, so the core can read the table directly, while the other paths slice through numpy.
 * selected_rows and per_row turn masks and per-row values into positions and arrays, raising
 * numpy's own IndexError texts. define_step builds step classes at runtime, register_thresholds
 * records their settings in the store, and compare applies a threshold as numpy float64 would.
 */
#include "kelo_core/pipelines/issue_stats.hpp"

#include <string>

#include "kelo_core/column_numbers.hpp"

namespace kelo::issues {
namespace {

py::object numpy() { return import("numpy"); }

// numpy's message for a boolean index of the wrong length.
[[noreturn]] void mask_length_error(std::size_t indexed, std::size_t mask) {
  // The wording matches numpy's, so the native path and the numpy path raise the same message.
  raise(PyExc_IndexError,
        "boolean index did not match indexed array along dimension 0; dimension is " +
            std::to_string(indexed) + " but corresponding boolean dimension is " +
            std::to_string(mask));
}

// Kinds whose numpy mean and corrcoef the core reproduces: booleans, integers and float64
// (numpy's mean of float16/float32 keeps their own precision).
bool native_dtype(const py::dtype& dt) {
  const char kind = dt.kind();
  // A float32 table, for instance, fails here and goes through Python.
  return kind == 'b' || kind == 'i' || kind == 'u' || (kind == 'f' && dt.itemsize() == 8);
}

}  // namespace

Training::Training(py::handle dataset) {
  x_ = column_numbers::number_array(dataset.attr("x_train"));  // numbers held as objects too
  names_ = py::list(dataset.attr("get_dataset_column_names")());
  if (x_.ndim() != 2) raise(PyExc_ValueError, "x_train must be a two-dimensional table");
  rows_ = static_cast<std::size_t>(x_.shape(0));
  cols_ = static_cast<std::size_t>(x_.shape(1));
  // With 5 names and 4 columns this raises "index 4 is out of bounds for axis 1 with size 4".
  if (names_.size() > cols_) {
    // numpy's own error for the first feature without a column.
    raise(PyExc_IndexError, "index " + std::to_string(cols_) +
                                " is out of bounds for axis 1 with size " +
                                std::to_string(cols_));
  }
  numeric_ = native_dtype(x_.dtype());
  // values_ and sweeper_ are set only here, so callers must check numeric() before table() or
  // sweeper().
  if (numeric_) {
    values_ = darray::ensure(x_);
    sweeper_ = std::make_shared<core::SegmentSweeper>(core::default_threads());
  }
}

core::Table Training::table() const { return {values_.data(), rows_, cols_}; }

py::object Training::segment(const positions& rows) const { return x_[rows]; }

py::object Training::segment_column(const py::object& segment, std::size_t i) const {
  return segment[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
}

py::object Training::column(std::size_t i) const {
  return x_[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
}

positions selected_rows(py::handle mask, std::size_t rows) {
  py::object np = numpy();
  py::array index = np.attr("asarray")(mask);
  // Integer positions, lists or multi-dimensional masks keep numpy's full indexing semantics.
  if (index.dtype().kind() != 'b' || index.ndim() != 1) {
    return positions::ensure(np.attr("arange")(rows)[mask]);  // numpy's own indexing rules
  }
  if (static_cast<std::size_t>(index.shape(0)) != rows) {
    mask_length_error(rows, static_cast<std::size_t>(index.shape(0)));
  }
  const auto flags = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(index);
  const bool* f = flags.data();
  std::size_t count = 0;
  // Two passes, count then fill, size the output exactly; mask [T, F, T] gives count 2 and
  // positions [0, 2].
  for (std::size_t r = 0; r < rows; ++r) count += f[r];
  positions out(static_cast<py::ssize_t>(count));
  std::int64_t* o = out.mutable_data();
  for (std::size_t r = 0; r < rows; ++r) {
    if (f[r]) *o++ = static_cast<std::int64_t>(r);
  }
  return out;
}

py::array per_row(py::handle values, std::size_t rows) {
  py::array a = column_numbers::number_values(values);
  // A 0-d array counts as length 0 and so fails for any nonzero row count.
  const std::size_t n = a.ndim() == 0 ? 0 : static_cast<std::size_t>(a.shape(0));
  // The array's length is reported as the indexed dimension and rows as the boolean one.
  if (n != rows) mask_length_error(n, rows);
  return a;
}

std::optional<darray> as_double(const py::array& values) {
  if (values.dtype().kind() == 'f' && values.dtype().itemsize() != 8) {
    return darray::ensure(values);  // float16/32 widen exactly, as corrcoef does
  }
  try {
    return darray::ensure(numpy().attr("asarray")(values, "dtype"_a = "float64"));
  } catch (py::error_already_set& e) {
    // Only conversion failures yield nullopt; any other error propagates.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    return std::nullopt;
  }
}

py::object take(const py::array& values, const positions& rows) { return values[rows]; }

void register_thresholds(py::handle store, const char* step, py::handle self,
                         std::initializer_list<const char*> settings) {
  // set_default makes sure thresholds exists before extend is looked up on it.
  store.attr("set_default")("thresholds", py::list());
  py::list rows;
  // Every attribute is read before the list grows, so a missing one leaves thresholds unchanged.
  for (const char* name : settings) rows.append(py::make_tuple(step, name, self.attr(name)));
  store.attr("thresholds").attr("extend")(rows);
}

py::object entry01(const py::object& result) { return result[py::int_(0)][py::int_(1)]; }

void define_step(const char* name, const std::string& doc, const std::vector<Setting>& settings,
                 StepBody run) {
  py::module_ m = module("pipelines.steps");
  py::dict ns;
  ns["__doc__"] = doc;
  bind_detail::Signature init;
  init.name = "__init__";
  init.names.emplace_back("self");
  // self gets an empty default slot so that defaults stay aligned with names.
  init.defaults.emplace_back();
  for (const Setting& s : settings) {
    init.names.emplace_back(s.param);
    init.defaults.push_back(s.default_value);
  }
  // Every setting is accepted by position as well as by keyword.
  init.positional = init.names.size();
  ns["__init__"] = runtime_method(m, std::move(init), [settings](const std::vector<py::object>& v) {
    // v[0] is self and v[i + 1] is the i-th setting, in table order.
    for (std::size_t i = 0; i < settings.size(); ++i) v[0].attr(settings[i].attribute) = v[i + 1];
    return py::object(py::none());
  });
  ns["execute"] = method(
      m, "execute",
      [run](py::object self, py::object log, py::object pipeline) { run(self, log, pipeline); },
      py::arg("log"), py::arg("pipeline"));
  make_class(m, name, py::make_tuple(m.attr("Step")), ns, import("abc").attr("ABCMeta"));
}

py::list names(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* s : items) out.append(s);
  return out;
}

bool compare(double v, int op, py::handle threshold) {
  PyObject* t = threshold.ptr();
  // Bools are excluded because Python's bool is an int subclass; only exact floats and ints take
  // the native path.
  if (PyFloat_CheckExact(t) || (PyLong_CheckExact(t) && !PyBool_Check(t))) {
    const double bound = PyFloat_CheckExact(t) ? PyFloat_AS_DOUBLE(t) : PyLong_AsDouble(t);
    // PyLong_AsDouble signals an int too large for a double by returning -1.0 with an error set.
    if (bound == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    switch (op) {
      case Py_GT: return v > bound;
      case Py_GE: return v >= bound;
      case Py_LT: return v < bound;
      case Py_LE: return v <= bound;
      default: break;
    }
  }
  // Other thresholds, and ops outside the four above, compare through numpy's float64.
  py::object value = numpy().attr("float64")(v);
  const int r = PyObject_RichCompareBool(value.ptr(), t, op);
  // A negative result means the comparison itself raised.
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace kelo::issues
