// Distances between a sample's target distribution and a reference one, for the exploratory
// tree: the two-sample Kolmogorov-Smirnov statistic (the numbers scipy.stats.ks_2samp reports,
// bit for bit) and the Hellinger distance between class proportions with a permutation null
// drawn as multivariate hypergeometric class counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kelo::core::eda {

// ---- Kolmogorov-Smirnov --------------------------------------------------------------------

// Running extremes of the difference of two empirical distribution functions.
struct KsExtremes {
  double min_diff;
  double max_diff;
};

// The statistic from the extremes of cdf1 - cdf2, as ks_2samp computes it (two-sided):
// max(clip(-min, 0, 1), max); when both samples hold at most 10,000 values ks_2samp's exact
// mode then rounds it to the nearest multiple of 1 / lcm(n1, n2) (half to even).
double ks_from_extremes(KsExtremes e, std::int64_t n1, std::int64_t n2);

// The statistic of two samples of finite values (any order; the inputs are not changed).
// Both samples must be non-empty.
double ks_statistic(const double* a, std::size_t n1, const double* b, std::size_t n2);

// The statistic of a sample against a reference, both given as ranks into the reference's
// ascending distinct values. `cumulative[r]` counts the reference values whose rank is at
// most r (so cumulative[n_ranks - 1] is the reference size). The sample is visited through
// `next(rank&)`, which yields its ranks in ascending order and returns false at the end.
class KsAgainstReference {
 public:
  KsAgainstReference(const std::int64_t* cumulative, std::int32_t n_ranks, std::int64_t n_sample);
  // Adds one value of the sample (ranks must arrive in ascending order).
  void add(std::int32_t rank) {
    if (rank != pending_) {
      settle();
      if (rank > 0) note(rank - 1);
      pending_ = rank;
    }
    ++count_;
  }
  // The statistic once every value has been added.
  double finish();

 private:
  void settle() {
    if (pending_ >= 0) note(pending_);
  }
  void note(std::int32_t r) {
    const double diff = static_cast<double>(cumulative_[r]) / n_ref_ -
                        static_cast<double>(count_) / n_sample_;
    if (diff < ext_.min_diff) ext_.min_diff = diff;
    if (diff > ext_.max_diff) ext_.max_diff = diff;
  }
  const std::int64_t* cumulative_;
  std::int32_t n_ranks_;
  double n_ref_;
  double n_sample_;
  std::int64_t n_sample_int_;
  std::int64_t count_ = 0;
  std::int32_t pending_ = -1;
  KsExtremes ext_;
};

// ---- Hellinger distance ----------------------------------------------------------------------

// Hellinger distance between the class proportions of two samples given as class counts over
// the same k classes: sqrt(sum_c (sqrt(p_c) - sqrt(q_c))^2) / sqrt(2), classes summed in
// index order. n1 and n2 are the sample sizes (the sums of the counts); two empty samples are
// at distance 0. One empty sample and one not has no proportions: the caller refuses it.
double hellinger_counts(const std::int64_t* c1, std::int64_t n1, const std::int64_t* c2,
                        std::int64_t n2, std::size_t k);

// A small, fast generator (xoshiro256**) seeded from one 64-bit number.
class Random {
 public:
  explicit Random(std::uint64_t seed);
  std::uint64_t next();
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t s_[4];
};

// One draw of the number of marked items among `draws` items taken without replacement from a
// population of `total` items of which `marked` are marked (inversion from the mode).
std::int64_t hypergeometric(Random& rng, std::int64_t total, std::int64_t marked,
                            std::int64_t draws);

// The same draw with the probability of the mode remembered between calls of equal parameters
// (repeated draws of one null distribution mostly ask the same question).
struct HypergeometricMode {
  std::int64_t total = -1, marked = -1, draws = -1;
  std::int64_t mode = 0;
  double p_mode = 0.0;
};
std::int64_t hypergeometric(Random& rng, std::int64_t total, std::int64_t marked,
                            std::int64_t draws, HypergeometricMode& cache);

// Many draws of one hypergeometric distribution: its probabilities from the mode outwards
// (until they fall below 1e-17 of the mode's), summed once; each draw inverts one uniform number.
class HypergeometricTable {
 public:
  HypergeometricTable(std::int64_t total, std::int64_t marked, std::int64_t draws);
  std::int64_t draw(Random& rng) const;
  // The number of `num_samples` draws whose value v has hit(v), consuming the same uniform
  // numbers as that many calls of `draw`: each draw's value is decided by where its uniform
  // number falls among the table's cumulative probabilities, so hit(v) is asked once per
  // value of the table instead of once per draw.
  template <class Hit>
  std::size_t count_hits(Random& rng, std::size_t num_samples, Hit hit) const;

 private:
  std::size_t count_in(Random& rng, std::size_t num_samples,
                       const std::vector<std::pair<double, double>>& intervals) const;
  std::int64_t first_ = 0;
  std::vector<double> cumulative_;
};

template <class Hit>
std::size_t HypergeometricTable::count_hits(Random& rng, std::size_t num_samples, Hit hit) const {
  // The uniform numbers that give value first_ + i lie in [cumulative_[i - 1], cumulative_[i])
  // (open below for the first value, above for the last); neighbouring hit values merge.
  std::vector<std::pair<double, double>> intervals;
  const std::size_t last = cumulative_.size() - 1;
  for (std::size_t i = 0; i <= last; ++i) {
    if (!hit(first_ + static_cast<std::int64_t>(i))) continue;
    const double lo = i == 0 ? -1.0 : cumulative_[i - 1];
    const double hi = i == last ? 2.0 : cumulative_[i];
    if (!intervals.empty() && intervals.back().second == lo) {
      intervals.back().second = hi;
    } else {
      intervals.emplace_back(lo, hi);
    }
  }
  return count_in(rng, num_samples, intervals);
}

// Class counts of `draws` items taken without replacement from a population with the class
// counts `population` (k classes); written to `out`.
void multivariate_hypergeometric(Random& rng, const std::int64_t* population, std::size_t k,
                                 std::int64_t draws, std::int64_t* out);
// With one remembered mode per class (`cache` holds k entries).
void multivariate_hypergeometric(Random& rng, const std::int64_t* population, std::size_t k,
                                 std::int64_t draws, std::int64_t* out,
                                 HypergeometricMode* cache);

// The permutation null of the Hellinger distance: `num_samples` distances between the parent's
// class proportions and those of a random subset of `child_size` parent items. The parent is
// the longer of the two samples being compared.
std::vector<double> hellinger_null(const std::int64_t* parent, std::size_t k,
                                   std::int64_t child_size, std::size_t num_samples,
                                   std::uint64_t seed);

// The share of `num_samples` null distances (from `hellinger_null`) that are at least the
// observed distance of the two samples with the class counts c1 and c2; the longer sample is
// the parent (the second on equal sizes).
struct HellingerTest {
  double distance;
  double pvalue;
};
HellingerTest hellinger_test(const std::int64_t* c1, const std::int64_t* c2, std::size_t k,
                             std::size_t num_samples, std::uint64_t seed);

// One test of a batch: the two samples' class counts over the same k classes and the seed of
// the test's own stream.
struct HellingerPair {
  const std::int64_t* c1;
  const std::int64_t* c2;
  std::size_t k;
  std::uint64_t seed;
};

// Every test of the batch, each exactly as `hellinger_test` gives it; a large batch is spread
// over `threads` threads (0: default_threads()), which does not change any result.
std::vector<HellingerTest> hellinger_tests(const std::vector<HellingerPair>& pairs,
                                           std::size_t num_samples, unsigned threads = 0);

}  // namespace kelo::core::eda
