#include "kelo_core/bind/rows.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kelo/checks.hpp"
#include "kelo/workers.hpp"

namespace kelo {

namespace {

// Adds `bit` to out[i] for each row where numpy's comparison result holds.
void add_mask(std::vector<std::uint8_t>& out, py::handle result, std::uint8_t bit,
              const char* what) {
  py::array r = import("numpy").attr("asarray")(result, "dtype"_a = "bool");
  if (r.ndim() == 0) {
    if (r.attr("item")().cast<bool>()) {
      for (auto& c : out) c |= bit;
    }
    return;
  }
  if (r.ndim() != 1 || static_cast<std::size_t>(r.shape(0)) != out.size()) {
    throw py::value_error(std::string(what) + ": comparison did not give one value per row");
  }
  auto flags = r.unchecked<bool, 1>();
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (flags(static_cast<py::ssize_t>(i))) out[i] |= bit;
  }
}

py::object compare_equal(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

// numpy's `element == value` for one element of an object array, made true or false as numpy
// does (rich comparison, then the truth of its result). Texts against texts, and texts against
// None and plain numbers (where both sides decline and identity decides), skip the protocol.
bool text_equal(PyObject* a, PyObject* b) {
  if (a == b) return true;
  const Py_ssize_t len = PyUnicode_GET_LENGTH(a);
  if (len != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                     static_cast<std::size_t>(len) * PyUnicode_KIND(a)) == 0;
}

bool object_equal(PyObject* element, PyObject* value) {
  if (PyUnicode_CheckExact(element)) {
    if (PyUnicode_CheckExact(value)) return text_equal(element, value);
    if (value == Py_None || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
        PyBool_Check(value)) {
      return false;
    }
  }
  PyObject* r = PyObject_RichCompare(element, value, Py_EQ);
  if (!r) throw py::error_already_set();
  const int truth = PyObject_IsTrue(r);
  Py_DECREF(r);
  if (truth < 0) throw py::error_already_set();
  return truth != 0;
}

// A plain comparison value as exact text rows meet it: a text's characters, or nothing that
// a text equals (None, a number).
struct TextValue {
  PyObject* text = nullptr;
  Py_ssize_t length = 0;
  int kind = 0;
  const void* data = nullptr;

  explicit TextValue(py::handle v) {
    if (!PyUnicode_CheckExact(v.ptr())) return;
    text = v.ptr();
    length = PyUnicode_GET_LENGTH(text);
    kind = PyUnicode_KIND(text);
    data = PyUnicode_DATA(text);
  }
  // `row` is an exact text: the same as text_equal(row, value).
  bool equals(PyObject* row) const {
    if (text == nullptr) return false;
    if (row == text) return true;
    if (PyUnicode_GET_LENGTH(row) != length || PyUnicode_KIND(row) != kind) return false;
    // Group values are short: a plain loop beats a call to memcmp.
    const auto* x = static_cast<const unsigned char*>(PyUnicode_DATA(row));
    const auto* y = static_cast<const unsigned char*>(data);
    const std::size_t bytes = static_cast<std::size_t>(length) * static_cast<std::size_t>(kind);
    for (std::size_t k = 0; k < bytes; ++k) {
      if (x[k] != y[k]) return false;
    }
    return true;
  }
};

// A comparison value numpy compares with every element of an object array one by one.
bool plain_scalar(py::handle v) {
  return v.is_none() || PyUnicode_CheckExact(v.ptr()) || PyLong_CheckExact(v.ptr()) ||
         PyFloat_CheckExact(v.ptr()) || PyBool_Check(v.ptr());
}

// A text as the fixed-width code points of a numpy text array of `width` characters, or
// nothing when numpy's rules for it are not a plain comparison of the padded code points
// (longer than the width, or holding NUL characters, which numpy strips from the end).
std::optional<std::vector<Py_UCS4>> fixed_width_text(py::handle v, std::size_t width) {
  if (!PyUnicode_CheckExact(v.ptr())) return std::nullopt;
  const Py_ssize_t len = PyUnicode_GetLength(v.ptr());
  if (len < 0) throw py::error_already_set();
  if (static_cast<std::size_t>(len) > width) return std::nullopt;
  std::vector<Py_UCS4> out(width, 0);
  for (Py_ssize_t i = 0; i < len; ++i) {
    out[static_cast<std::size_t>(i)] = PyUnicode_ReadChar(v.ptr(), i);
    if (out[static_cast<std::size_t>(i)] == 0) return std::nullopt;
  }
  return out;
}

// The threads that read long object columns, started when first needed and kept (starting
// them anew for each column would cost what they save); null when there is one thread. Only
// ever used under the interpreter lock, so by one caller at a time. A process forked from this
// one has none of the threads: it starts its own (the parent's, copied as they were, are never
// touched again).
core::Workers* text_readers() {
  static core::Workers* workers = nullptr;
  static pid_t owner = 0;
  static unsigned started = 0;  // the thread count asked for
  const unsigned threads = core::default_threads();
  if (workers && (owner != getpid() || started != threads)) {
    if (owner == getpid()) delete workers;
    workers = nullptr;
  }
  if (!workers && threads > 1) {
    workers = new core::Workers(threads);
    owner = getpid();
    started = threads;
  }
  return workers;
}

// Match codes of text and object rows against (a, b) in one pass, with numpy's `==` results,
// or false when numpy must compare (other kinds of rows or values).
bool native_codes(const py::array& rows, py::handle a, py::handle b,
                  std::vector<std::uint8_t>& out) {
  const py::dtype dt = rows.dtype();
  const char kind = dt.kind();
  const auto* base = static_cast<const char*>(rows.data());
  const py::ssize_t stride = rows.ndim() == 1 ? rows.strides(0) : 0;
  if (kind == 'O') {
    if (!plain_scalar(a) || !plain_scalar(b)) return false;
    auto element = [&](std::size_t i) {
      return *reinterpret_cast<PyObject* const*>(base + static_cast<py::ssize_t>(i) * stride);
    };
    // Text rows (most rows of a text column) read their length, kind and characters once for
    // both values; a text never equals None or a number. Any other row is compared as numpy
    // compares it, afterwards, on this thread.
    const TextValue ta(a), tb(b);
    constexpr std::uint8_t kOther = 0xff;
    auto texts = [&](std::size_t lo, std::size_t hi) {
      // The rows' objects lie apart in memory: each is asked for well before it is read.
      constexpr std::size_t kAhead = 16;
      for (std::size_t i = lo; i < hi; ++i) {
        if (i + kAhead < hi) __builtin_prefetch(element(i + kAhead));
        PyObject* v = element(i);
        out[i] = PyUnicode_CheckExact(v)
                     ? static_cast<std::uint8_t>((ta.equals(v) ? core::kMatchFirst : 0) |
                                                 (tb.equals(v) ? core::kMatchSecond : 0))
                     : kOther;
      }
    };
    // Reading the texts of a long column waits on memory: several threads read parts of it.
    // They only read objects that this thread, holding the interpreter lock all along, keeps
    // alive and unchanged.
    const std::size_t n = out.size();
    core::Workers* workers = n >= kReleaseLockFrom ? text_readers() : nullptr;
    if (workers) {
      const std::size_t parts = 4 * static_cast<std::size_t>(workers->size());
      workers->run(parts, [&](std::size_t part, unsigned) {
        texts(n * part / parts, n * (part + 1) / parts);
      });
    } else {
      texts(0, n);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (out[i] != kOther) continue;
      // Held across both comparisons: an element's `==` is Python code, which may rewrite
      // the rows (the caller's own array) and free the element.
      const py::object v = py::reinterpret_borrow<py::object>(element(i));
      const bool first = object_equal(v.ptr(), a.ptr());
      const bool second = object_equal(v.ptr(), b.ptr());
      out[i] = static_cast<std::uint8_t>((first ? core::kMatchFirst : 0) |
                                         (second ? core::kMatchSecond : 0));
    }
    return true;
  }
  if (kind == 'U' && py::bool_(dt.attr("isnative"))) {
    const std::size_t width = static_cast<std::size_t>(dt.itemsize()) / sizeof(Py_UCS4);
    const auto ta = fixed_width_text(a, width), tb = fixed_width_text(b, width);
    if (!ta || !tb) return false;
    if (width == 0) {
      std::fill(out.begin(), out.end(), core::kMatchFirst | core::kMatchSecond);
      return true;
    }
    const std::size_t bytes = width * sizeof(Py_UCS4);
    // The rows are plain memory: long columns are compared without the interpreter lock.
    std::optional<py::gil_scoped_release> nogil;
    if (out.size() >= kReleaseLockFrom) nogil.emplace();
    core::encode_record_matches(base, out.size(), stride, bytes,
                                reinterpret_cast<const char*>(ta->data()),
                                reinterpret_cast<const char*>(tb->data()), out.data());
    return true;
  }
  return false;
}

}  // namespace

// The rows as a C-contiguous array of T: the array itself when it already is one, else
// numpy's conversion.
template <typename T>
static py::array_t<T, py::array::c_style> as_contiguous(const py::array& a) {
  using Contiguous = py::array_t<T, py::array::c_style>;
  if (Contiguous::check_(a)) return py::reinterpret_borrow<Contiguous>(a);
  return as_array<T>(a);
}

static bool is_exact_ndarray(py::handle obj) {
  return Py_TYPE(obj.ptr()) == py::detail::npy_api::get().PyArray_Type_;
}

std::optional<core::MatchValue> match_value(py::handle v) {
  using core::MatchValue;
  if (v.is_none()) return MatchValue::never();  // numpy: numbers == None is False everywhere
  if (PyBool_Check(v.ptr())) return MatchValue::of_integer(v.ptr() == Py_True ? 1 : 0);
  if (PyLong_Check(v.ptr())) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return MatchValue::of_integer(x);
  }
  if (PyFloat_Check(v.ptr())) return MatchValue::of_real(PyFloat_AsDouble(v.ptr()));
  if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) return MatchValue::never();
  py::module_ np = import("numpy");
  if (py::isinstance(v, np.attr("bool_"))) {
    return MatchValue::of_integer(v.attr("item")().cast<bool>() ? 1 : 0);
  }
  if (py::isinstance(v, np.attr("integer"))) return match_value(v.attr("item")());
  return std::nullopt;
}

namespace {

// numpy.asarray(obj) for Rows: an ndarray is its own (subclasses go through it, as they may
// convert).
py::array rows_array(py::handle obj, const char* what) {
  if (obj.is_none()) {
    throw py::type_error(std::string(what) + " must be a sequence of values, not None");
  }
  if (is_exact_ndarray(obj)) return py::reinterpret_borrow<py::array>(obj);
  return py::array(import("numpy").attr("asarray")(obj));
}

}  // namespace

Rows::Rows(py::handle obj, const char* what) : what_(what), array_(rows_array(obj, what)) {
  if (array_.ndim() != 1) {
    throw py::value_error(std::string(what) + " must be one-dimensional, got " +
                          std::to_string(array_.ndim()) + " dimensions");
  }
  size_ = static_cast<std::size_t>(array_.shape(0));
  const char kind = array_.dtype().kind();
  const auto itemsize = array_.dtype().itemsize();
  if (kind == 'b' || kind == 'i' || (kind == 'u' && itemsize < 8)) {
    auto ints = as_contiguous<std::int64_t>(array_);
    numbers_ = ints;
    values_ = core::RowValues::int64(ints.data());
  } else if (kind == 'f' && itemsize == 8) {
    auto reals = as_contiguous<double>(array_);
    numbers_ = reals;
    values_ = core::RowValues::float64(reals.data());
  }
}

py::array_t<double> Rows::as_double() const {
  return import("numpy").attr("ascontiguousarray")(array_, "dtype"_a = "float64");
}

std::vector<std::uint8_t> Rows::code_bytes(py::handle a, py::handle b) const {
  std::vector<std::uint8_t> storage;
  const core::RowValues v = codes(a, b, storage);
  if (v.kind == core::RowValues::Kind::kCodes) return storage;
  std::vector<std::uint8_t> out(size_);
  const core::MatchValue never = core::MatchValue::never();
  core::encode_matches(v, size_, match_value(a).value_or(never), match_value(b).value_or(never),
                       out.data());
  return out;
}

core::RowValues Rows::codes(py::handle a, py::handle b,
                            std::vector<std::uint8_t>& storage) const {
  if (numeric()) {
    if (match_value(a) && match_value(b)) return values_;
  }
  storage.assign(size_, 0);
  if (native_codes(array_, a, b, storage)) return core::RowValues::codes(storage.data());
  add_mask(storage, compare_equal(array_, a), core::kMatchFirst, what_);
  add_mask(storage, compare_equal(array_, b), core::kMatchSecond, what_);
  return core::RowValues::codes(storage.data());
}

void require_same_rows(const Rows& a, const Rows& b) {
  core::require_same_length(a.size(), b.size(),
                            std::string(a.what()) + " and " + b.what());
}

std::vector<std::uint8_t> rows_equal(const Rows& a, const Rows& b) {
  std::vector<std::uint8_t> out(a.size(), 0);
  add_mask(out, compare_equal(a.array(), b.array()), 1, a.what());
  return out;
}

core::ConfusionTable confusion(const Rows& pred, const Rows& label, const Rows* group,
                               py::handle positive, py::handle negative, py::handle privileged,
                               py::handle unprivileged) {
  require_same_rows(pred, label);
  if (group) require_same_rows(pred, *group);
  if (pred.size() == 0) return core::ConfusionTable{};  // no rows, nothing to compare
  const core::MatchValue never = core::MatchValue::never();
  core::ConfusionInput in;
  in.rows = pred.size();
  in.positive = match_value(positive).value_or(never);
  in.negative = match_value(negative).value_or(never);
  in.privileged = match_value(privileged).value_or(never);
  in.unprivileged = match_value(unprivileged).value_or(never);

  std::vector<std::uint8_t> pred_codes, label_codes, group_codes, equal;
  const bool outcomes_native = match_value(positive) && match_value(negative);
  if (pred.numeric() && label.numeric() && outcomes_native) {
    in.pred = pred.values();
    in.label = label.values();
  } else {
    in.pred = pred.codes(positive, negative, pred_codes);
    in.label = label.codes(positive, negative, label_codes);
    equal = rows_equal(pred, label);
    in.equal = equal.data();
  }
  if (group) in.group = group->codes(privileged, unprivileged, group_codes);
  std::optional<py::gil_scoped_release> nogil;
  if (in.rows >= kReleaseLockFrom) nogil.emplace();
  return core::count_confusion(in);
}

}  // namespace kelo
