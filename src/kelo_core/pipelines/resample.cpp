#include "kelo_core/pipelines/resample.hpp"

#include <cstdint>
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

namespace {

std::pair<std::int64_t, std::int64_t> resample_targets(const core::CellRows& cells,
                                                       py::handle ratio,
                                                       const std::string& ratio_source) {
  using core::Cell;
  const auto count = [&](Cell c) { return static_cast<std::int64_t>(cells[c].size()); };
  const std::int64_t up = count(core::kUnprivilegedPositive), pp = count(core::kPrivilegedPositive),
                     un = count(core::kUnprivilegedNegative), pn = count(core::kPrivilegedNegative);
  // An integer, numpy's included, counts exactly (numpy's own arithmetic would wrap around).
  py::object r = py::reinterpret_borrow<py::object>(ratio);
  if (!PyLong_Check(ratio.ptr()) && is_instance(ratio, numpy().attr("integer"))) {
    r = checked(PyNumber_Index(ratio.ptr()));
  }
  try {
    if (PyLong_Check(r.ptr())) {
      require_int_range_of(ratio_source, r);
      const std::int64_t v = PyLong_AsLongLong(r.ptr());
      return {core::resample_target(up, pp, v), core::resample_target(un, pn, v)};
    } else if (PyFloat_Check(r.ptr())) {
      const double v = PyFloat_AsDouble(r.ptr());
      return {core::resample_target(up, pp, v), core::resample_target(un, pn, v)};
    }
  } catch (const std::domain_error& e) {
    raise(PyExc_ValueError, ratio_source + ": " + e.what());
  } catch (const std::overflow_error& e) {
    raise(PyExc_OverflowError, ratio_source + ": " + e.what());
  }
  // Any other number (numpy's other floats, Decimal, Fraction): Python's own arithmetic,
  // int(small * (1 - ratio) + large * ratio), with the errors the float path gives.
  const char* not_finite = ": the resampling target is not finite";
  // A numpy float that is not finite is refused before its arithmetic warns of the NaN it makes.
  if (is_instance(r, numpy().attr("floating")) && !truthy(numpy().attr("isfinite")(r))) {
    raise(PyExc_ValueError, ratio_source + not_finite);
  }
  auto target = [&](std::int64_t a, std::int64_t b) {
    const py::int_ small(std::min(a, b)), large(std::max(a, b));
    py::object one = py::int_(1);
    py::object v = small * (one - r) + large * r;
    py::object n;
    try {
      n = builtins_attr("int")(v);
    } catch (py::error_already_set& e) {
      // int() refuses a NaN with ValueError and an infinity with OverflowError.
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
      raise_in_handler(PyExc_ValueError, ratio_source + not_finite, e);
    }
    int overflow = 0;
    const long long t = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow) raise(PyExc_OverflowError, ratio_source + ": the resampling target is out of range");
    return std::int64_t{t};
  };
  return {target(up, pp), target(un, pn)};
}

// A new C-ordered array of `shape`. A large one lives in an anonymous memory map marked for
// huge pages, so that filling it faults once per 2 MiB instead of once per 4 KiB; the map is
// the array's base (a writable buffer, freed with the array).
py::array large_array(const py::dtype& dtype, const std::vector<py::ssize_t>& shape) {
  constexpr std::size_t kLarge = std::size_t(4) << 20;
  std::size_t count = 1;
  for (py::ssize_t d : shape) count *= static_cast<std::size_t>(d);
  const std::size_t bytes = count * static_cast<std::size_t>(dtype.itemsize());
  if (bytes < kLarge) return py::array(dtype, shape);
  constexpr std::size_t kHuge = std::size_t(2) << 20;
  py::module_ mmap = import("mmap");
  py::object map = mmap.attr("mmap")(-1, bytes + kHuge, "flags"_a = mmap.attr("MAP_PRIVATE"));
  if (py::hasattr(mmap, "MADV_HUGEPAGE")) map.attr("madvise")(mmap.attr("MADV_HUGEPAGE"));
  // Start at the first 2 MiB boundary of the map.
  py::buffer_info info = py::buffer(map).request();
  const auto address = reinterpret_cast<std::uintptr_t>(info.ptr);
  const std::size_t offset = ((address + kHuge - 1) & ~std::uintptr_t(kHuge - 1)) - address;
  py::object flat = import("numpy").attr("frombuffer")(map, "dtype"_a = dtype, "count"_a = count,
                                                     "offset"_a = offset);
  return flat.attr("reshape")(py::tuple(py::cast(shape)));
}

}  // namespace

Resampled resample_cells(const std::uint8_t* label_codes, const std::uint8_t* group_codes,
                         std::size_t n, py::handle ratio, const std::string& ratio_source,
                         py::handle seed) {
  // The cell lists are kept between calls: refilling memory already held is much cheaper
  // than faulting in fresh pages for every segment.
  static thread_local core::CellRows cells;
  core::split_cells(label_codes, group_codes, n, cells);
  const auto [pos_target, neg_target] = resample_targets(cells, ratio, ratio_source);
  const core::DrawPlan plan = core::plan_draws(cells, pos_target, neg_target);
  SeededDraws draws(seed);
  Resampled r;
  r.samples = py::tuple(4);
  std::int64_t* out[4];
  for (std::size_t c = 0; c < 4; ++c) {
    py::array a = large_array(py::dtype::of<std::int64_t>(),
                              {static_cast<py::ssize_t>(plan.sizes[c])});
    out[c] = static_cast<std::int64_t*>(a.mutable_data());
    r.spans[c] = {out[c], plan.sizes[c]};
    r.samples[c] = a;
  }
  core::draw_cells(cells, plan, draws.rng(), out);
  draws.finish();
  return r;
}

py::array take_rows(const py::array& array, const std::vector<Span>& positions) {
  const py::ssize_t nd = array.ndim();
  if (nd == 0) raise(PyExc_IndexError, "too many indices for array: array is 0-dimensional");
  std::size_t total = 0;
  for (const Span& s : positions) total += s.size;
  // Rows whose elements lie next to each other (C order after the first axis) are copied as
  // blocks; object arrays and other layouts go through numpy.
  bool packed = !array.dtype().attr("hasobject").cast<bool>();
  py::ssize_t row_bytes = array.itemsize();
  for (py::ssize_t d = nd - 1; d >= 1 && packed; --d) {
    if (array.shape(d) > 1 && array.strides(d) != row_bytes) packed = false;
    row_bytes *= array.shape(d);
  }
  if (!packed) {
    py::array_t<std::int64_t> pos(static_cast<py::ssize_t>(total));
    std::int64_t* p = pos.mutable_data();
    for (const Span& s : positions) p = std::copy(s.data, s.data + s.size, p);
    return import("numpy").attr("take")(array, pos, "axis"_a = 0);
  }
  std::vector<py::ssize_t> shape(array.shape(), array.shape() + nd);
  shape[0] = static_cast<py::ssize_t>(total);
  py::array out = large_array(array.dtype(), shape);
  const void* base = array.data();
  char* dst = static_cast<char*>(out.mutable_data());
  const std::ptrdiff_t stride = array.strides(0);
  {
    py::gil_scoped_release nogil;
    for (const Span& s : positions) {
      core::gather_rows(base, stride, static_cast<std::size_t>(row_bytes), s.data, s.size, dst);
      dst += s.size * static_cast<std::size_t>(row_bytes);
    }
  }
  return out;
}

RowCodes row_codes(py::handle label, py::handle protected_values, const BiasValues& o) {
  const Rows labels(label, "label"), groups(protected_values, "protected");
  require_same_rows(labels, groups);
  return {labels.code_bytes(o.positive, o.negative),
          groups.code_bytes(o.privileged, o.unprivileged)};
}

}  // namespace kelo
