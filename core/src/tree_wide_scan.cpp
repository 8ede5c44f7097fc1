// The correlation criterion's scan over many scored columns with 512-bit vectors.
#include <type_traits>

#include "kelo/tree_packed.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Defined only for x86-64 builds under GCC-compatible compilers, the only place the AVX-512
// intrinsics and target attributes below are compiled.
#define KELO_TREE_WIDE_SCAN 1
#endif

namespace kelo::core::tree {

#ifdef KELO_TREE_WIDE_SCAN
namespace {

// The scan of the correlation criterion's scan_sorted over many scored columns with 512-bit vectors: the sums of
// eight scored columns per register, all of them held in registers (up to 24 columns, NB
// registers per sum), every group updated with weight 0 or 1 as add_to does. Each sum adds
// the same values in the same order as add_to, and the library is built without contracting
// multiplications and additions, so the sums are the same to the last bit.
template <int G, int NB, bool kFinite>
__attribute__((target("avx512f"))) void scan_wide(const Packed& p, const double* shift,
                                                  const u32* ord, std::size_t m,
                                                  const ScanPlan& plan, double* prefix,
                                                  double* total, double* suffix) {
  const std::size_t S = p.scored;
  const std::size_t stride = p.stride;
  const std::size_t gw = p.group_width();
  const std::size_t width = p.width();
  __mmask8 lanes[NB];
  __m512d sh[NB];
  for (int b = 0; b < NB; ++b) {
    const std::size_t left = S - 8 * static_cast<std::size_t>(b);
    // Example with S = 20 scored columns: registers 0 and 1 get all eight lanes (0xFF), and
    // register 2 has 4 columns left, so its mask is (1 << 4) - 1 = 0x0F; masked lanes are never
    // loaded or stored.
    lanes[b] = static_cast<__mmask8>(left >= 8 ? 0xFF : (1u << left) - 1);
    // shift[0] is the target's shift and the scored columns' shifts start at shift + 1, matching
    // the row layout where row[0] is the target.
    sh[b] = _mm512_maskz_loadu_pd(lanes[b], shift + 1 + 8 * b);
  }
  const double y0 = shift[0];
  // Per group, the scalar sums over the target: count, shifted sum, sum of squares and the weight
  // of rows whose target is not finite.
  double n[G], sy[G], syy[G], ybad[G];
  __m512d sx[G][NB], sxx[G][NB], sxy[G][NB], bad[G][NB];
  auto clear = [&]() __attribute__((target("avx512f"))) {
    for (int g = 0; g < G; ++g) {
      n[g] = sy[g] = syy[g] = ybad[g] = 0.0;
      for (int b = 0; b < NB; ++b) {
        sx[g][b] = sxx[g][b] = sxy[g][b] = bad[g][b] = _mm512_setzero_pd();
      }
    }
  };
  auto store = [&](double* out) __attribute__((target("avx512f"))) {
    for (int g = 0; g < G; ++g) {
      // Each group's block in the output is gw doubles: four scalars, then S values each of sx,
      // sxx, sxy and bad, so the four arrays sit S apart.
      double* a = out + static_cast<std::size_t>(g) * gw;
      a[0] = n[g];
      a[1] = sy[g];
      a[2] = syy[g];
      a[3] = ybad[g];
      for (int b = 0; b < NB; ++b) {
        double* at = a + 4 + 8 * b;
        _mm512_mask_storeu_pd(at, lanes[b], sx[g][b]);
        _mm512_mask_storeu_pd(at + S, lanes[b], sxx[g][b]);
        _mm512_mask_storeu_pd(at + 2 * S, lanes[b], sxy[g][b]);
        _mm512_mask_storeu_pd(at + 3 * S, lanes[b], bad[g][b]);
      }
    }
  };
  // Adds one row to every group's sums; with two groups, group 0 takes rows flagged kPrivileged
  // and group 1 rows flagged kUnprivileged, and a row in neither still adds, with weight 0, so
  // each sum keeps add_to's order of operations.
  auto add = [&](u32 r) __attribute__((target("avx512f"), always_inline)) {
    const double* row = p.values + static_cast<std::size_t>(r) * stride;
    const double y = row[0];
    const bool y_ok = kFinite || std::isfinite(y);
    // A non-finite target contributes 0 to the shifted sums and its weight goes to ybad instead.
    const double ey = y_ok ? y - y0 : 0.0;
    double w[G];
    for (int g = 0; g < G; ++g) {
      w[g] = G == 1 ? 1.0 : ((p.flags[r] & (g == 0 ? kPrivileged : kUnprivileged)) ? 1.0 : 0.0);
      const double dy = w[g] * ey;
      n[g] += w[g];
      sy[g] += dy;
      // dy * ey is w * ey * ey, the weighted square, with w applied first as add_to does.
      syy[g] += dy * ey;
      if (!kFinite) ybad[g] += y_ok ? 0.0 : w[g];
    }
    for (int b = 0; b < NB; ++b) {
      const __m512d x = _mm512_maskz_loadu_pd(lanes[b], row + 1 + 8 * b);
      __m512d dx;
      __mmask8 ok = lanes[b];
      if (kFinite) {
        dx = _mm512_sub_pd(x, sh[b]);
      } else {
        // x - x is 0 exactly for finite x (NaN for NaN and infinities).
        ok = _mm512_mask_cmp_pd_mask(lanes[b], _mm512_sub_pd(x, x), _mm512_setzero_pd(),
                                     _CMP_EQ_OQ);
        // Lanes that are not finite get dx = 0, so they add nothing to sx, sxx or sxy; they are
        // counted in bad just below through lanes & ~ok.
        dx = _mm512_maskz_sub_pd(ok, x, sh[b]);
      }
      for (int g = 0; g < G; ++g) {
        const __m512d wv = _mm512_set1_pd(w[g]);
        const __m512d dy = _mm512_set1_pd(w[g] * ey);
        const __m512d wdx = _mm512_mul_pd(wv, dx);
        sx[g][b] = _mm512_add_pd(sx[g][b], wdx);
        sxx[g][b] = _mm512_add_pd(sxx[g][b], _mm512_mul_pd(wdx, dx));
        sxy[g][b] = _mm512_add_pd(sxy[g][b], _mm512_mul_pd(dx, dy));
        if (!kFinite) {
          bad[g][b] = _mm512_mask_add_pd(bad[g][b], static_cast<__mmask8>(lanes[b] & ~ok),
                                         bad[g][b], wv);
        }
      }
    }
  };
  // Prefetches the row kAhead rows ahead, one touch per 64-byte line, plus its last byte so a row
  // that does not start on a line boundary has its final line fetched too.
  auto fetch = [&](u32 r) __attribute__((always_inline)) {
    const char* at = reinterpret_cast<const char*>(p.values + static_cast<std::size_t>(r) * stride);
    const std::size_t bytes = stride * sizeof(double);
    for (std::size_t q = 0; q < bytes; q += 64) _mm_prefetch(at + q, _MM_HINT_T0);
    _mm_prefetch(at + bytes - 1, _MM_HINT_T0);
    if (G > 1) _mm_prefetch(reinterpret_cast<const char*>(p.flags + r), _MM_HINT_T0);
  };

  clear();
  const std::size_t K = plan.cuts;
  std::size_t k = 0;
  constexpr std::size_t kAhead = 16;
  // Before row i is added, every cut whose position is at most i is stored, so prefix at cut k
  // holds the rows ord[0..pos[k]); for pos[k] = 3 that is ord[0], ord[1], ord[2].
  for (std::size_t i = 0; i < m; ++i) {
    if (i + kAhead < m) fetch(ord[i + kAhead]);
    for (; k < K && plan.pos[k] <= i; ++k) {
      if (plan.scored[k]) store(prefix + k * width);
    }
    add(ord[i]);
  }
  // Cuts at or past m are stored after the loop, holding every row.
  for (; k < K; ++k) {
    if (plan.scored[k]) store(prefix + k * width);
  }
  store(total);
  // The suffix sums are then built from the end of the order in a second pass, starting from zero.
  clear();
  std::size_t j = m;  // the sums hold rows [j, m)
  // Cuts are visited from the last down and j only falls, so each row is added at most once across
  // all suffixes; only cuts marked direct get one stored.
  for (k = K; k-- > 0;) {
    if (!plan.direct[k]) continue;
    while (j > plan.pos[k]) add(ord[--j]);
    store(suffix + k * width);
  }
}

// Whether the processor runs scan_wide.
bool wide_scan() {
  // Function-local static, so the processor is queried once, with thread-safe initialization.
  static const bool ok = __builtin_cpu_supports("avx512f");
  return ok;
}

}  // namespace

// Returns false, leaving the work to another path, when the processor lacks AVX-512F or the scored
// count is outside 2..24 (24 being three registers of eight).
bool scan_wide_for(const Packed& p, const double* shift, const u32* ord, std::size_t m,
                   const ScanPlan& plan, double* prefix, double* total, double* suffix) {
  if (!wide_scan() || p.scored < 2 || p.scored > 24) return false;
  const int nb = static_cast<int>((p.scored + 7) / 8);
  // Turns the runtime group count (1, or 2 for anything else) and register count into template
  // arguments through integral_constant types.
  auto run = [&](auto g, auto b) {
    constexpr int kG = decltype(g)::value, kB = decltype(b)::value;
    if (p.finite) {
      scan_wide<kG, kB, true>(p, shift, ord, m, plan, prefix, total, suffix);
    } else {
      scan_wide<kG, kB, false>(p, shift, ord, m, plan, prefix, total, suffix);
    }
  };
  using I1 = std::integral_constant<int, 1>;
  using I2 = std::integral_constant<int, 2>;
  using I3 = std::integral_constant<int, 3>;
  if (p.groups == 1) {
    if (nb == 1) run(I1{}, I1{});
    if (nb == 2) run(I1{}, I2{});
    if (nb == 3) run(I1{}, I3{});
  } else {
    if (nb == 1) run(I2{}, I1{});
    if (nb == 2) run(I2{}, I2{});
    if (nb == 3) run(I2{}, I3{});
  }
  return true;
}
#else
// Builds without the wide scan always report false here.
bool scan_wide_for(const Packed&, const double*, const u32*, std::size_t, const ScanPlan&,
                   double*, double*, double*) {
  return false;
}
#endif

}  // namespace kelo::core::tree
