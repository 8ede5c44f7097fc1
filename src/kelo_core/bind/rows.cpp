#include "kelo_core/bind/rows.hpp"

#include <string>

#include "kelo/checks.hpp"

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

}  // namespace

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

Rows::Rows(py::handle obj, const char* what) : what_(what) {
  if (obj.is_none()) {
    throw py::type_error(std::string(what) + " must be a sequence of values, not None");
  }
  py::module_ np = import("numpy");
  array_ = np.attr("asarray")(obj);
  if (array_.ndim() != 1) {
    throw py::value_error(std::string(what) + " must be one-dimensional, got " +
                          std::to_string(array_.ndim()) + " dimensions");
  }
  size_ = static_cast<std::size_t>(array_.shape(0));
  const char kind = array_.dtype().kind();
  const auto itemsize = array_.dtype().itemsize();
  if (kind == 'b' || kind == 'i' || (kind == 'u' && itemsize < 8)) {
    auto ints = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(array_);
    if (!ints) throw py::error_already_set();
    numbers_ = ints;
    values_ = core::RowValues::int64(ints.data());
  } else if (kind == 'f' && itemsize == 8) {
    auto reals = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array_);
    if (!reals) throw py::error_already_set();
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
  py::gil_scoped_release nogil;
  return core::count_confusion(in);
}

}  // namespace kelo
