#include "kelo_core/pipelines/resample.hpp"

#include <stdexcept>

#include "kelo_core/bind/rows.hpp"

namespace kelo {

namespace {

core::uint128 as_u128(py::handle v) {
  const py::int_ n = py::reinterpret_borrow<py::object>(v);
  const py::int_ mask(0xFFFFFFFFFFFFFFFFull);
  const auto lo = py::int_(n & mask).cast<std::uint64_t>();
  const auto hi = py::int_((n >> py::int_(64)) & mask).cast<std::uint64_t>();
  return (static_cast<core::uint128>(hi) << 64) | lo;
}

py::int_ to_int(core::uint128 v) {
  return py::int_((py::int_(static_cast<std::uint64_t>(v >> 64)) << py::int_(64)) |
                  py::int_(static_cast<std::uint64_t>(v)));
}

}  // namespace

SeededDraws::SeededDraws(py::handle seed) {
  // A plain non-negative integer seed: its 32-bit words, least significant first.
  if (PyLong_Check(seed.ptr())) {
    py::int_ value = py::reinterpret_borrow<py::int_>(seed);
    if (!(value < py::int_(0))) {
      std::vector<std::uint32_t> words;
      do {
        words.push_back(py::int_(value & py::int_(0xFFFFFFFFu)).cast<std::uint32_t>());
        value = value >> py::int_(32);
      } while (truthy(value));
      rng_ = core::Pcg64::from_seed_words(words.data(), words.size());
      return;
    }
  }
  // Anything else goes through numpy, which also raises its own errors for bad seeds.
  py::object g = import("numpy").attr("random").attr("default_rng")("seed"_a = seed);
  py::dict st = g.attr("bit_generator").attr("state");
  if (st["bit_generator"].cast<std::string>() != "PCG64") {
    raise(PyExc_TypeError, "random_seed must be an integer seed or a generator on PCG64");
  }
  py::dict inner = st["state"];
  rng_ = core::Pcg64::from_state(as_u128(inner["state"]), as_u128(inner["inc"]),
                                 truthy(st["has_uint32"]), st["uinteger"].cast<std::uint32_t>());
  if (g.is(seed)) generator_ = g;
}

void SeededDraws::finish() {
  if (!generator_) return;
  // The generator given as the seed ends where numpy's own draws would have left it.
  py::dict state;
  state["bit_generator"] = "PCG64";
  py::dict inner;
  inner["state"] = to_int(rng_.state());
  inner["inc"] = to_int(rng_.inc());
  state["state"] = inner;
  state["has_uint32"] = rng_.has_uint32() ? 1 : 0;
  state["uinteger"] = rng_.uinteger();
  generator_.attr("bit_generator").attr("state") = state;
}

std::pair<std::int64_t, std::int64_t> resample_targets(const core::CellRows& cells,
                                                       py::handle ratio) {
  using core::Cell;
  const auto count = [&](Cell c) { return static_cast<std::int64_t>(cells[c].size()); };
  const std::int64_t up = count(core::kUnprivilegedPositive), pp = count(core::kPrivilegedPositive),
                     un = count(core::kUnprivilegedNegative), pn = count(core::kPrivilegedNegative);
  try {
    if (PyLong_Check(ratio.ptr())) {
      int overflow = 0;
      const long long r = PyLong_AsLongLongAndOverflow(ratio.ptr(), &overflow);
      if (!overflow) {
        return {core::resample_target(up, pp, std::int64_t{r}),
                core::resample_target(un, pn, std::int64_t{r})};
      }
    } else if (PyFloat_Check(ratio.ptr())) {
      const double r = PyFloat_AsDouble(ratio.ptr());
      return {core::resample_target(up, pp, r), core::resample_target(un, pn, r)};
    }
  } catch (const std::domain_error& e) {
    raise(PyExc_ValueError, e.what());
  } catch (const std::overflow_error& e) {
    raise(PyExc_OverflowError, e.what());
  }
  // Any other number: Python's own arithmetic, int(small * (1 - ratio) + large * ratio).
  auto target = [&](std::int64_t a, std::int64_t b) {
    const py::int_ small(std::min(a, b)), large(std::max(a, b));
    py::object one = py::int_(1);
    py::object v = small * (one - py::reinterpret_borrow<py::object>(ratio)) +
                   large * py::reinterpret_borrow<py::object>(ratio);
    return builtins_attr("int")(v).cast<std::int64_t>();
  };
  return {target(up, pp), target(un, pn)};
}

py::array take_rows(const py::array& array, const std::vector<std::int64_t>& positions) {
  const py::ssize_t nd = array.ndim();
  if (nd == 0) raise(PyExc_IndexError, "too many indices for array: array is 0-dimensional");
  // Rows whose elements lie next to each other (C order after the first axis) are copied as
  // blocks; object arrays and other layouts go through numpy.
  bool packed = !array.dtype().attr("hasobject").cast<bool>();
  py::ssize_t row_bytes = array.itemsize();
  for (py::ssize_t d = nd - 1; d >= 1 && packed; --d) {
    if (array.shape(d) > 1 && array.strides(d) != row_bytes) packed = false;
    row_bytes *= array.shape(d);
  }
  py::array_t<std::int64_t> pos(static_cast<py::ssize_t>(positions.size()), positions.data());
  if (!packed) return import("numpy").attr("take")(array, pos, "axis"_a = 0);
  std::vector<py::ssize_t> shape(array.shape(), array.shape() + nd);
  shape[0] = static_cast<py::ssize_t>(positions.size());
  py::array out(array.dtype(), shape);
  const void* base = array.data();
  void* dst = out.mutable_data();
  const std::ptrdiff_t stride = array.strides(0);
  {
    py::gil_scoped_release nogil;
    core::gather_rows(base, stride, static_cast<std::size_t>(row_bytes), positions.data(),
                      positions.size(), dst);
  }
  return out;
}

RowCodes row_codes(py::handle label, py::handle protected_values, const BiasValues& o) {
  const Rows labels(label, "label"), groups(protected_values, "protected");
  require_same_rows(labels, groups);
  return {labels.code_bytes(o.positive, o.negative),
          groups.code_bytes(o.privileged, o.unprivileged)};
}

py::tuple sample_tuple(const core::CellRows& samples) {
  py::tuple t(4);
  for (std::size_t c = 0; c < 4; ++c) {
    t[c] = py::array_t<std::int64_t>(static_cast<py::ssize_t>(samples[c].size()),
                                     samples[c].data());
  }
  return t;
}

}  // namespace kelo
