/*
 * Compares two samples with a two-sample Kolmogorov–Smirnov distance and with a Hellinger distance
 * between class counts, plus a sampled p-value for the Hellinger distance. The null draws a child
 * the size of the smaller sample from the larger sample's class counts without replacement,
 * through chained hypergeometric draws from a seeded xoshiro256** generator. The first class's
 * count comes from a precomputed table instead. Per-class caches let repeated draws with unchanged
 * parameters skip the log-gamma mode probability. hellinger_tests runs many tests and spreads them
 * over worker threads once the batch is large.
 */
#include "kelo/eda_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "kelo/workers.hpp"

namespace kelo::core::eda {

namespace {
constexpr double kSqrt2 = 1.4142135623730951;
constexpr std::int64_t kExactUpTo = 10000;  // ks_2samp's exact mode, chosen automatically
}  // namespace

// D is the larger of max_diff and -min_diff, the latter clamped to [0, 1]. Up to the exact-mode
// size, D is snapped to the nearest multiple of 1/lcm(n1, n2), the grid every true difference lies
// on. For example, n1 3 and n2 4 give lcm 12, and 0.41666... becomes exactly 5/12.
double ks_from_extremes(KsExtremes e, std::int64_t n1, std::int64_t n2) {
  double min_s = -e.min_diff;
  if (min_s < 0.0) min_s = 0.0;
  if (min_s > 1.0) min_s = 1.0;
  double d = min_s > e.max_diff ? min_s : e.max_diff;
  if (std::max(n1, n2) <= kExactUpTo) {
    const std::int64_t g = std::gcd(n1, n2);
    // Dividing by the gcd first keeps the product smaller before the multiply by n2.
    const std::int64_t lcm = (n1 / g) * n2;
    const double h = std::nearbyint(d * static_cast<double>(lcm));
    d = h * 1.0 / static_cast<double>(lcm);
  }
  return d;
}

double ks_statistic(const double* a, std::size_t n1, const double* b, std::size_t n2) {
  std::vector<double> x(a, a + n1), y(b, b + n2);
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  KsExtremes e{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  const double dn1 = static_cast<double>(n1), dn2 = static_cast<double>(n2);
  std::size_t i = 0, j = 0;
  while (i < n1 || j < n2) {
    // The next distinct value of the union; both counts then cover every value up to it.
    double v;
    // Takes the smaller head, preferring x on ties. Both inner loops then skip every copy of v in
    // their sample.
    if (j >= n2 || (i < n1 && x[i] <= y[j])) {
      v = x[i];
    } else {
      v = y[j];
    }
    while (i < n1 && x[i] <= v) ++i;
    while (j < n2 && y[j] <= v) ++j;
    // The difference between the fractions of a and of b that lie at or below v.
    const double diff = static_cast<double>(i) / dn1 - static_cast<double>(j) / dn2;
    if (diff < e.min_diff) e.min_diff = diff;
    if (diff > e.max_diff) e.max_diff = diff;
  }
  return ks_from_extremes(e, static_cast<std::int64_t>(n1), static_cast<std::int64_t>(n2));
}

// cumulative holds running counts over ranks, so its last entry is the reference size. n_ranks
// must be at least 1.
KsAgainstReference::KsAgainstReference(const std::int64_t* cumulative, std::int32_t n_ranks,
                                       std::int64_t n_sample)
    : cumulative_(cumulative),
      n_ranks_(n_ranks),
      n_ref_(static_cast<double>(cumulative[n_ranks - 1])),
      n_sample_(static_cast<double>(n_sample)),
      n_sample_int_(n_sample),
      ext_{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()} {}

double KsAgainstReference::finish() {
  settle();
  note(n_ranks_ - 1);
  return ks_from_extremes(ext_, cumulative_[n_ranks_ - 1], n_sample_int_);
}

double hellinger_counts(const std::int64_t* c1, std::int64_t n1, const std::int64_t* c2,
                        std::int64_t n2, std::size_t k) {
  if (n1 == 0 && n2 == 0) return 0.0;
  const double d1 = static_cast<double>(n1), d2 = static_cast<double>(n2);
  double sum = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    const double diff = std::sqrt(static_cast<double>(c1[c]) / d1) -
                        std::sqrt(static_cast<double>(c2[c]) / d2);
    sum += diff * diff;
  }
  // Dividing by sqrt 2 maps the distance into [0, 1] for shares that each sum to 1.
  return std::sqrt(sum) / kSqrt2;
}

namespace {
// SplitMix64 step: advances x and returns a mixed value; it is used here only for seeding.
std::uint64_t splitmix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Computes log C(n, k) through log-gamma, so large totals stay finite where the binomial itself
// would overflow.
double log_choose(std::int64_t n, std::int64_t k) {
  return std::lgamma(static_cast<double>(n) + 1.0) - std::lgamma(static_cast<double>(k) + 1.0) -
         std::lgamma(static_cast<double>(n - k) + 1.0);
}
}  // namespace

// Four successive SplitMix64 outputs of the seed fill the state, so equal seeds give equal
// streams.
Random::Random(std::uint64_t seed) {
  for (auto& s : s_) s = splitmix(seed);
}

std::uint64_t Random::next() {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

std::int64_t hypergeometric(Random& rng, std::int64_t total, std::int64_t marked,
                            std::int64_t draws) {
  // A fresh cache, so this call computes the mode and its probability anew.
  HypergeometricMode cache;
  return hypergeometric(rng, total, marked, draws, cache);
}

std::int64_t hypergeometric(Random& rng, std::int64_t total, std::int64_t marked,
                            std::int64_t draws, HypergeometricMode& cache) {
  const std::int64_t unmarked = total - marked;
  // Cases with only one possible outcome return at once. No draws or no marked items give 0, no
  // unmarked items give draws, and drawing at least the whole population gives marked.
  if (draws <= 0 || marked <= 0) return 0;
  if (unmarked <= 0) return draws;
  if (draws >= total) return marked;
  // The support is [lo, hi]. For example, total 10, marked 4, draws 8 gives lo 2 (only 6 unmarked
  // can come up) and hi 4.
  const std::int64_t lo = std::max<std::int64_t>(0, draws - unmarked);
  const std::int64_t hi = std::min(draws, marked);
  if (lo == hi) return lo;
  // Start at the mode and walk outwards, alternating sides, subtracting each probability
  // from one uniform number until it is used up.
  if (cache.total != total || cache.marked != marked || cache.draws != draws) {
    // Mode is floor((n + 1)(M + 1) / (N + 2)). For example, total 10, marked 4, draws 3 gives
    // floor(20 / 12) = 1.
    std::int64_t mode = static_cast<std::int64_t>(
        std::floor((static_cast<double>(draws) + 1.0) * (static_cast<double>(marked) + 1.0) /
                   (static_cast<double>(total) + 2.0)));
    mode = std::clamp(mode, lo, hi);
    cache = {total, marked, draws, mode,
             std::exp(log_choose(marked, mode) + log_choose(unmarked, draws - mode) -
                      log_choose(total, draws))};
  }
  const std::int64_t mode = cache.mode;
  const double p_mode = cache.p_mode;
  double u = rng.uniform();
  // u is tested against the mode's slice first and then against ever farther values, so most draws
  // stop near the mode.
  if (u < p_mode) return mode;
  u -= p_mode;
  std::int64_t down = mode, up = mode;
  double p_down = p_mode, p_up = p_mode;
  while (down > lo || up < hi) {
    if (up < hi) {
      // P(k + 1) = P(k) (M - k)(n - k) / ((k + 1)(N - M - n + k + 1))
      const double k = static_cast<double>(up);
      p_up *= (static_cast<double>(marked) - k) * (static_cast<double>(draws) - k) /
              ((k + 1.0) * (static_cast<double>(unmarked - draws) + k + 1.0));
      ++up;
      if (u < p_up) return up;
      u -= p_up;
    }
    if (down > lo) {
      // P(k - 1) = P(k) k (N - M - n + k) / ((M - k + 1)(n - k + 1))
      const double k = static_cast<double>(down);
      p_down *= k * (static_cast<double>(unmarked - draws) + k) /
                ((static_cast<double>(marked) - k + 1.0) * (static_cast<double>(draws) - k + 1.0));
      --down;
      if (u < p_down) return down;
      u -= p_down;
    }
  }
  return mode;  // only reached through rounding of the probabilities
}

HypergeometricTable::HypergeometricTable(std::int64_t total, std::int64_t marked,
                                         std::int64_t draws) {
  const std::int64_t unmarked = total - marked;
  // For a one-value support, first_ is that value and the table is {1.0}, so draw returns it every
  // time.
  if (draws <= 0 || marked <= 0 || unmarked <= 0 || draws >= total) {
    first_ = draws <= 0 || marked <= 0 ? 0 : (unmarked <= 0 ? draws : marked);
    cumulative_ = {1.0};
    return;
  }
  const std::int64_t lo = std::max<std::int64_t>(0, draws - unmarked);
  const std::int64_t hi = std::min(draws, marked);
  std::int64_t mode = static_cast<std::int64_t>(
      std::floor((static_cast<double>(draws) + 1.0) * (static_cast<double>(marked) + 1.0) /
                 (static_cast<double>(total) + 2.0)));
  mode = std::clamp(mode, lo, hi);
  // Each tail stops after the first relative probability at or below 1e-17, which keeps the table
  // short when the support is wide.
  constexpr double kNegligible = 1e-17;
  // Probabilities relative to the mode's, below it (reversed) and from it upwards.
  std::vector<double> below, above{1.0};
  double p = 1.0;
  for (std::int64_t k = mode; k > lo && p > kNegligible; --k) {
    const double kk = static_cast<double>(k);
    p *= kk * (static_cast<double>(unmarked - draws) + kk) /
         ((static_cast<double>(marked) - kk + 1.0) * (static_cast<double>(draws) - kk + 1.0));
    below.push_back(p);
  }
  p = 1.0;
  for (std::int64_t k = mode; k < hi && p > kNegligible; ++k) {
    const double kk = static_cast<double>(k);
    p *= (static_cast<double>(marked) - kk) * (static_cast<double>(draws) - kk) /
         ((kk + 1.0) * (static_cast<double>(unmarked - draws) + kk + 1.0));
    above.push_back(p);
  }
  // first_ is the lowest value kept: the mode minus the number of entries below it.
  first_ = mode - static_cast<std::int64_t>(below.size());
  double sum = 0.0;
  for (auto it = below.rbegin(); it != below.rend(); ++it) cumulative_.push_back(sum += *it);
  for (double q : above) cumulative_.push_back(sum += q);
  // Normalising by the kept mass makes the last entry 1 up to rounding; the cut tails carry no
  // mass.
  for (double& c : cumulative_) c /= sum;
}

std::int64_t HypergeometricTable::draw(Random& rng) const {
  const double u = rng.uniform();
  // upper_bound picks the first entry above u, so entry i covers [c[i-1], c[i]). The min handles u
  // at or above a last entry that rounded below 1.
  const auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), u);
  const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(it - cumulative_.begin()),
                                              cumulative_.size() - 1);
  return first_ + static_cast<std::int64_t>(i);
}

namespace {
// The 53-bit integers k whose uniform number k * 2^-53 lies at or above `bound`: k >= result.
std::uint64_t first_at_or_above(double bound) {
  // A bound that is zero, negative or NaN lets every k from 0 qualify.
  if (!(bound > 0.0)) return 0;
  // A bound of 1 or more lets none of the k in [0, 2^53) qualify.
  if (bound >= 1.0) return std::uint64_t{1} << 53;
  return static_cast<std::uint64_t>(std::ceil(bound * 0x1.0p53));  // exact: a power-of-two scale
}
}  // namespace

std::size_t HypergeometricTable::count_in(
    Random& rng, std::size_t num_samples,
    const std::vector<std::pair<double, double>>& intervals) const {
  // Each draw's uniform number is k * 2^-53 for the top 53 bits k of one output of the
  // generator; an interval [lo, hi) of uniform numbers is the integer range
  // [first_at_or_above(lo), first_at_or_above(hi)) of k, tested with one unsigned comparison.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // (start, length)
  for (const auto& [lo, hi] : intervals) {
    const std::uint64_t a = first_at_or_above(lo), b = first_at_or_above(hi);
    // Empty or inverted intervals give no range and are dropped.
    if (b > a) ranges.emplace_back(a, b - a);
  }
  std::size_t hits = 0;
  // Both cases fix the answer, yet each sample still consumes one generator output, as the
  // counting loops do.
  if (ranges.empty() || (ranges[0].first == 0 && ranges[0].second == (std::uint64_t{1} << 53))) {
    for (std::size_t i = 0; i < num_samples; ++i) rng.next();  // no draw hits, or every one
    return ranges.empty() ? 0 : num_samples;
  }
  // One or two runs of hit values (values on one side of the expected count, or on both).
  const auto [a0, n0] = ranges[0];
  if (ranges.size() == 1) {
    for (std::size_t i = 0; i < num_samples; ++i) {
      // Unsigned wrap-around makes k - a0 < n0 mean a0 <= k < a0 + n0. For example, with a0 100
      // and n0 50, k 120 gives 20, a hit, while k 90 wraps to a huge value, a miss.
      hits += static_cast<std::size_t>((rng.next() >> 11) - a0 < n0);
    }
    return hits;
  }
  if (ranges.size() == 2) {
    const auto [a1, n1] = ranges[1];
    for (std::size_t i = 0; i < num_samples; ++i) {
      const std::uint64_t k = rng.next() >> 11;
      hits += static_cast<std::size_t>((k - a0 < n0) | (k - a1 < n1));
    }
    return hits;
  }
  // With more than two ranges, a sample counts once at its first matching range.
  for (std::size_t i = 0; i < num_samples; ++i) {
    const std::uint64_t k = rng.next() >> 11;
    for (const auto& [a, n] : ranges) {
      if (k - a < n) {
        ++hits;
        break;
      }
    }
  }
  return hits;
}

void multivariate_hypergeometric(Random& rng, const std::int64_t* population, std::size_t k,
                                 std::int64_t draws, std::int64_t* out) {
  std::vector<HypergeometricMode> cache(k);
  multivariate_hypergeometric(rng, population, k, draws, out, cache.data());
}

void multivariate_hypergeometric(Random& rng, const std::int64_t* population, std::size_t k,
                                 std::int64_t draws, std::int64_t* out,
                                 HypergeometricMode* cache) {
  std::int64_t remaining_total = 0;
  // The remaining total shrinks class by class. Each class's count is hypergeometric given what
  // the earlier classes took, and the last class takes whatever draws are left.
  for (std::size_t c = 0; c < k; ++c) remaining_total += population[c];
  std::int64_t remaining_draws = draws;
  for (std::size_t c = 0; c < k; ++c) {
    if (c + 1 == k) {
      out[c] = remaining_draws;
      break;
    }
    const std::int64_t x =
        hypergeometric(rng, remaining_total, population[c], remaining_draws, cache[c]);
    out[c] = x;
    remaining_total -= population[c];
    remaining_draws -= x;
  }
}

std::vector<double> hellinger_null(const std::int64_t* parent, std::size_t k,
                                   std::int64_t child_size, std::size_t num_samples,
                                   std::uint64_t seed) {
  std::int64_t parent_size = 0;
  for (std::size_t c = 0; c < k; ++c) parent_size += parent[c];
  Random rng(seed);
  std::vector<std::int64_t> draw(k);
  std::vector<HypergeometricMode> cache(k);
  std::vector<double> out(num_samples);
  // With no classes the result is num_samples zeros.
  if (k == 0) return out;
  // The first class's count always has the same distribution: drawn from a table; the other
  // classes' counts follow from the classes before them.
  const HypergeometricTable first(parent_size, parent[0], child_size);
  for (std::size_t i = 0; i < num_samples; ++i) {
    draw[0] = first.draw(rng);
    // The remaining classes share the draws the first class left. Cache entry c serves class c
    // across all samples, and it only hits when the leftover draws repeat.
    if (k > 1) {
      multivariate_hypergeometric(rng, parent + 1, k - 1, child_size - draw[0], draw.data() + 1,
                                  cache.data() + 1);
    }
    out[i] = hellinger_counts(parent, parent_size, draw.data(), child_size, k);
  }
  return out;
}

HellingerTest hellinger_test(const std::int64_t* c1, const std::int64_t* c2, std::size_t k,
                             std::size_t num_samples, std::uint64_t seed) {
  std::int64_t n1 = 0, n2 = 0;
  for (std::size_t c = 0; c < k; ++c) {
    n1 += c1[c];
    n2 += c2[c];
  }
  const double distance = hellinger_counts(c1, n1, c2, n2, k);
  // The larger sample is the parent; on a tie, c2 is.
  const bool first_is_parent = n1 > n2;
  const std::int64_t* parent = first_is_parent ? c1 : c2;
  const std::int64_t child_size = first_is_parent ? n2 : n1;
  std::size_t at_least = 0;
  if (k == 1 || k == 2) {
    // The null draw is fixed by its first class's count, which comes from the table alone:
    // the distance is computed once per possible count, as hellinger_null computes it.
    const std::int64_t parent_size = first_is_parent ? n1 : n2;
    Random rng(seed);
    const HypergeometricTable first(parent_size, parent[0], child_size);
    at_least = first.count_hits(rng, num_samples, [&](std::int64_t x) {
      const std::int64_t draw[2] = {x, child_size - x};
      // hellinger_counts reads only the first k entries, so for k 1 only x is used.
      return hellinger_counts(parent, parent_size, draw, child_size, k) >= distance;
    });
  } else {
    for (double v : hellinger_null(parent, k, child_size, num_samples, seed)) {
      at_least += v >= distance ? 1 : 0;
    }
  }
  // With no samples the p-value is NaN rather than 0/0.
  const double pvalue = num_samples == 0 ? std::numeric_limits<double>::quiet_NaN()
                                         : static_cast<double>(at_least) /
                                               static_cast<double>(num_samples);
  return {distance, pvalue};
}

std::vector<HellingerTest> hellinger_tests(const std::vector<HellingerPair>& pairs,
                                           std::size_t num_samples, unsigned threads) {
  std::vector<HellingerTest> out(pairs.size());
  // Each index writes only its own preallocated slot of out, so concurrent calls never touch the
  // same element.
  auto one = [&](std::size_t i) {
    const HellingerPair& p = pairs[i];
    out[i] = hellinger_test(p.c1, p.c2, p.k, num_samples, p.seed);
  };
  // Threads pay off once the batch holds a few hundred thousand draws.
  constexpr std::size_t kDrawsPerThread = 200000;
  const std::size_t draws = pairs.size() * std::max<std::size_t>(num_samples, 1);
  if (threads == 0) threads = default_threads();
  // Threads are capped at one per 200000 draws. For example, 1000 pairs of 1000 samples is 10^6
  // draws and allows at most 5 threads, while 10 pairs of 1000 samples runs on one thread.
  threads = static_cast<unsigned>(
      std::min<std::size_t>(threads, std::max<std::size_t>(1, draws / kDrawsPerThread)));
  if (threads <= 1) {
    for (std::size_t i = 0; i < pairs.size(); ++i) one(i);
    return out;
  }
  Workers workers(threads);
  workers.run(pairs.size(), [&](std::size_t i, unsigned) { one(i); });
  return out;
}

}  // namespace kelo::core::eda
