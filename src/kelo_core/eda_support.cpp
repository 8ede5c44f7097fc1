/*
 * Turns target samples into class codes and counts, reads a node's row span, and runs the
 * Hellinger permutation test on class counts, one pair at a time or as a batch. Seeds come from
 * numpy's legacy global generator, so results follow numpy's global seed. The batch draws every
 * seed in one call while it holds the GIL, then releases the GIL and runs the tests on the default
 * thread count.
 */
#include "kelo_core/eda_support.hpp"

#include <pybind11/numpy.h>

#include <limits>

#include "kelo/eda_stats.hpp"
#include "kelo/workers.hpp"

namespace kelo::eda {

namespace {
// The number of permutation draws each Hellinger test makes.
constexpr std::size_t kDraws = 1000;

// numpy arrays pass through unchanged, objects with to_numpy are converted, and anything else
// becomes an object array of its items.
py::object as_values(py::handle sample) {
  py::module_ np = import("numpy");
  if (py::isinstance(sample, np.attr("ndarray"))) return py::reinterpret_borrow<py::object>(sample);
  if (py::hasattr(sample, "to_numpy")) return sample.attr("to_numpy")();
  return np.attr("array")(builtins_attr("list")(sample), "dtype"_a = "object");
}
}  // namespace

// Both samples are factorized as one concatenated array, so a class has the same code on both
// sides; the first sample's codes fill positions [0, n_first).
ClassCodes class_codes(py::handle first, py::handle second) {
  py::module_ np = import("numpy");
  py::object a = as_values(first);
  ClassCodes out;
  out.n_first = py::len(a);
  py::object all = a;
  if (second) all = np.attr("concatenate")(py::make_tuple(a, as_values(second)));
  // Without the NA sentinel, missing values get a code of their own instead of -1, so every code
  // can index a count vector.
  py::tuple f = import("pandas").attr("factorize")(all, "use_na_sentinel"_a = false);
  auto codes = as_array<std::int64_t>(f[0]);
  out.codes.resize(static_cast<std::size_t>(codes.size()));
  const std::int64_t* p = codes.data();
  for (std::size_t i = 0; i < out.codes.size(); ++i) out.codes[i] = static_cast<std::int32_t>(p[i]);
  out.n_classes = static_cast<std::int32_t>(py::len(f[1]));
  return out;
}

// The caller keeps begin <= end <= codes.size().
std::vector<std::int64_t> count_classes(const ClassCodes& c, std::size_t begin, std::size_t end) {
  std::vector<std::int64_t> counts(static_cast<std::size_t>(c.n_classes), 0);
  for (std::size_t i = begin; i < end; ++i) ++counts[static_cast<std::size_t>(c.codes[i])];
  return counts;
}

namespace {
// The legacy global generator's uniform numbers (numpy.random.random_sample).
py::handle uniform_sampler() {
  // Looked up once and released, so the handle stays alive for the life of the process.
  static py::handle sample =
      py::object(import("numpy").attr("random").attr("random_sample")).release();
  return sample;
}
// A seed from one uniform number: its 53 random bits.
std::uint64_t seed_of(double uniform) { return static_cast<std::uint64_t>(uniform * 0x1.0p53); }

// True when exactly one side has no samples, as with totals 0 and 5; two empty sides give false.
bool one_side_empty(const std::int64_t* c1, const std::int64_t* c2, std::size_t k) {
  std::int64_t n1 = 0, n2 = 0;
  for (std::size_t c = 0; c < k; ++c) {
    n1 += c1[c];
    n2 += c2[c];
  }
  return (n1 == 0) != (n2 == 0);
}
}  // namespace

RowSpan row_span(py::handle rows) {
  py::tuple t = py::reinterpret_borrow<py::object>(rows).cast<py::tuple>();
  if (t.size() != 3) raise(PyExc_ValueError, "a node's rows are (row list, begin, end)");
  RowSpan span;
  span.list = as_array<std::int64_t>(t[0]);
  span.begin = t[1].cast<std::size_t>();
  span.end = t[2].cast<std::size_t>();
  if (span.begin > span.end || span.end > static_cast<std::size_t>(span.list.size())) {
    raise(PyExc_ValueError, "a node's rows lie outside its row list");
  }
  return span;
}

// Each call consumes one uniform number from the global generator.
std::uint64_t draw_seed() { return seed_of(uniform_sampler()().cast<double>()); }

std::vector<std::uint64_t> draw_seeds(std::size_t n) {
  std::vector<std::uint64_t> out(n);
  if (n == 0) return out;
  auto u = as_array<double>(
      uniform_sampler()(py::int_(n)));
  for (std::size_t i = 0; i < n; ++i) out[i] = seed_of(u.data()[i]);
  return out;
}

// The empty-side check runs before the seed is drawn, so a failing pair leaves the generator
// untouched.
py::tuple hellinger_pair(const std::vector<std::int64_t>& c1, const std::vector<std::int64_t>& c2) {
  if (one_side_empty(c1.data(), c2.data(), c1.size())) {
    raise(PyExc_ZeroDivisionError, "division by zero");
  }
  const std::uint64_t seed = draw_seed();
  const auto t = core::eda::hellinger_test(c1.data(), c2.data(), c1.size(), kDraws, seed);
  return py::make_tuple(t.distance, t.pvalue);
}

std::vector<core::eda::HellingerTest> hellinger_pairs(const CountPairs& pairs) {
  const std::size_t n = pairs.k.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (one_side_empty(pairs.first[i], pairs.second[i], pairs.k[i])) {
      // Draws the i uniforms the earlier pairs would have taken one by one, so the generator ends
      // in the same state as a pair-by-pair run that fails here.
      draw_seeds(i);
      raise(PyExc_ZeroDivisionError, "division by zero");
    }
  }
  const std::vector<std::uint64_t> seeds = draw_seeds(n);
  std::vector<core::eda::HellingerPair> batch(n);
  for (std::size_t i = 0; i < n; ++i) {
    batch[i] = {pairs.first[i], pairs.second[i], pairs.k[i], seeds[i]};
  }
  const unsigned threads = core::default_threads();
  // The batch only points into the caller's count vectors, which must stay alive until the tests
  // return.
  py::gil_scoped_release release;
  return core::eda::hellinger_tests(batch, kDraws, threads);
}

}  // namespace kelo::eda
