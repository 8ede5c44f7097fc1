#include "kelo_core/eda_support.hpp"

#include <pybind11/numpy.h>

#include <limits>

#include "kelo/eda_stats.hpp"

namespace kelo::eda {

namespace {
constexpr std::size_t kDraws = 1000;

py::object as_values(py::handle sample) {
  py::module_ np = import("numpy");
  if (py::isinstance(sample, np.attr("ndarray"))) return py::reinterpret_borrow<py::object>(sample);
  if (py::hasattr(sample, "to_numpy")) return sample.attr("to_numpy")();
  return np.attr("array")(builtins_attr("list")(sample), "dtype"_a = "object");
}
}  // namespace

ClassCodes class_codes(py::handle first, py::handle second) {
  py::module_ np = import("numpy");
  py::object a = as_values(first);
  ClassCodes out;
  out.n_first = py::len(a);
  py::object all = a;
  if (second) all = np.attr("concatenate")(py::make_tuple(a, as_values(second)));
  py::tuple f = import("pandas").attr("factorize")(all, "use_na_sentinel"_a = false);
  auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(f[0]);
  if (!codes) throw py::error_already_set();
  out.codes.resize(static_cast<std::size_t>(codes.size()));
  const std::int64_t* p = codes.data();
  for (std::size_t i = 0; i < out.codes.size(); ++i) out.codes[i] = static_cast<std::int32_t>(p[i]);
  out.n_classes = static_cast<std::int32_t>(py::len(f[1]));
  return out;
}

std::vector<std::int64_t> count_classes(const ClassCodes& c, std::size_t begin, std::size_t end) {
  std::vector<std::int64_t> counts(static_cast<std::size_t>(c.n_classes), 0);
  for (std::size_t i = begin; i < end; ++i) ++counts[static_cast<std::size_t>(c.codes[i])];
  return counts;
}

std::uint64_t draw_seed() {
  // One uniform number of the legacy global generator, scaled to 53 random bits.
  static py::handle sample =
      py::object(import("numpy").attr("random").attr("random_sample")).release();
  return static_cast<std::uint64_t>(sample().cast<double>() * 0x1.0p53);
}

py::tuple hellinger_pair(const std::vector<std::int64_t>& c1, const std::vector<std::int64_t>& c2) {
  std::int64_t n1 = 0, n2 = 0;
  for (auto v : c1) n1 += v;
  for (auto v : c2) n2 += v;
  if ((n1 == 0) != (n2 == 0)) raise(PyExc_ZeroDivisionError, "division by zero");
  const std::uint64_t seed = draw_seed();
  const auto t = core::eda::hellinger_test(c1.data(), c2.data(), c1.size(), kDraws, seed);
  return py::make_tuple(t.distance, t.pvalue);
}

}  // namespace kelo::eda
