// Columns of numbers handed to the growth engine (tree_columns.hpp).
#include "kelo_core/tree_columns.hpp"

#include <cstdint>

namespace kelo::tree_columns {
namespace {

namespace tree = core::tree;

// Integers beyond 2**53 do not convert to doubles exactly.
bool exact_in_double(py::handle arr) {
  // numpy's max and min fail on an empty array; an empty column has nothing to lose in conversion,
  // so it counts as exact.
  if (py::len(arr) == 0) return true;
  // Both bounds are compared as Python ints, so a uint64 maximum above the int64 range is compared
  // without wrapping. For example, a maximum of 2**53 + 1 gives false.
  py::object lim = py::int_(1LL << 53);
  py::object hi = builtins_attr("int")(arr.attr("max")());
  py::object lo = builtins_attr("int")(arr.attr("min")());
  return hi.attr("__le__")(lim).cast<bool>() && lo.attr("__ge__")(-(1LL << 53)).cast<bool>();
}

}  // namespace

bool continuous_numbers(py::handle column, bool booleans, Numbers& out) {
  py::object dtype = column.attr("dtype");
  // Pandas extension dtypes are refused here, before their kind is read.
  if (!is_numpy_dtype(dtype)) return false;
  const char kind = dtype_kind(dtype);
  const int size = dtype.attr("itemsize").cast<int>();
  py::object raw = numpy().attr("asarray")(column);
  // numpy subtracts in the dtype (rounding to a narrow float, wrapping around in a narrow signed
  // integer); the unsigned widths and 64-bit integers within 2^53 subtract exactly, as float64.
  using VT = tree::ValueType;
  // Each float width and each signed integer up to 32 bits keeps its own ValueType. This lets the
  // engine follow that dtype's rounding or wrap-around when it subtracts.
  if (kind == 'f' && size == 8) {
    out.type = VT::kFloat64;
  } else if (kind == 'f' && size == 4) {
    out.type = VT::kFloat32;
  } else if (kind == 'f' && size == 2) {
    out.type = VT::kFloat16;
  } else if (kind == 'i' && size == 1) {
    out.type = VT::kInt8;
  } else if (kind == 'i' && size == 2) {
    out.type = VT::kInt16;
  } else if (kind == 'i' && size == 4) {
    out.type = VT::kInt32;
  } else if ((kind == 'u' && size < 8) || (kind == 'b' && booleans)) {
    out.type = VT::kFloat64;
  } else if ((kind == 'i' || kind == 'u') && exact_in_double(raw)) {
    out.type = VT::kFloat64;
  } else {
    return false;
  }
  // A failed conversion leaves `values` empty, which reads as false.
  out.values = DoubleArray::ensure(raw);
  return static_cast<bool>(out.values);
}

py::object column_values(py::handle frame, py::handle j) {
  // Selecting by position with slice(None) reads column j even when several columns share its
  // name.
  return numbers_of_objects(
      frame.attr("iloc")[py::make_tuple(builtins_attr("slice")(py::none()), j)]);
}

bool is_category(py::handle dtype) {
  return py::isinstance(dtype, pandas().attr("CategoricalDtype"));
}

bool category_levels(py::handle column, Levels& out) {
  py::object dtype = column.attr("dtype");
  py::object categories = dtype.attr("categories");
  py::object category_dtype = categories.attr("dtype");
  if (!is_numpy_dtype(category_dtype)) return false;
  const char kind = dtype_kind(category_dtype);
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'O') return false;
  // Pandas marks a missing value with code -1.
  auto codes = as_array<std::int32_t>(column.attr("array").attr("codes"));
  const auto n_categories = static_cast<std::int32_t>(py::len(categories));
  const std::int32_t* c = codes.data();
  out.codes.assign(c, c + codes.size());
  py::object level_codes = numpy().attr("arange")(n_categories);
  out.n_levels = n_categories;
  out.missing_code = -1;
  // Every -1 becomes n_categories, which places a missing value one level past the categories. For
  // example, categories ['a', 'b'] with codes [0, -1, 1] become [0, 2, 1], n_levels becomes 3 and
  // missing_code becomes 2.
  for (std::int32_t& code : out.codes) {
    if (code >= 0) continue;
    code = n_categories;
    out.missing_code = n_categories;
  }
  if (out.missing_code >= 0) {
    // Code -1 in from_codes yields the missing value. Through numpy, the levels then take the
    // dtype pandas widens to beside a missing value.
    level_codes = numpy().attr("append")(level_codes, -1);
    out.n_levels = n_categories + 1;
  }
  out.uniques = numpy().attr("asarray")(
      pandas().attr("Categorical").attr("from_codes")(level_codes, "dtype"_a = dtype));
  return true;
}

bool holds_text(py::handle column) {
  py::object dtype = column.attr("dtype");
  py::object values = is_category(dtype) ? dtype.attr("categories").attr("to_numpy")()
                                         : column.attr("to_numpy")();
  const char kind = dtype_kind(values.attr("dtype"));
  if (kind == 'U' || kind == 'S') return true;
  if (kind != 'O') return false;
  // A contiguous copy lets the loop step through the object pointers one after another. The search
  // stops at the first str or bytes it finds.
  py::array objects = numpy().attr("ascontiguousarray")(values);
  auto* const* p = static_cast<PyObject* const*>(objects.data());
  const auto n = static_cast<std::size_t>(objects.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (PyUnicode_Check(p[i]) || PyBytes_Check(p[i])) return true;
  }
  return false;
}

py::object level_values(py::handle uniques, py::handle dtype) {
  // Non-numpy dtypes, such as `category`, keep the uniques exactly as pandas.factorize returned
  // them.
  if (!is_numpy_dtype(dtype)) return py::reinterpret_borrow<py::object>(uniques);
  const char kind = dtype_kind(dtype);
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
    return py::reinterpret_borrow<py::object>(uniques);
  }
  return numpy().attr("asarray")(uniques).attr("astype")(dtype, "copy"_a = false);
}

}  // namespace kelo::tree_columns
