#include "kelo/tree_presort.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "kelo/tree_parallel.hpp"

namespace kelo::core::tree {

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Unsigned key whose order is the numeric order of doubles; NaN sorts after everything.
inline u64 order_key(double v) {
  if (std::isnan(v)) return ~u64{0};
  u64 bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits >> 63) ? ~bits : bits | (u64{1} << 63);
}

// LSD radix sort of the keys on 8-bit digits: 256 buckets keep every pass's writes in few
// cache lines at a time. A digit that is the same for every key is skipped.
constexpr int kBits = 8;
constexpr std::size_t kBuckets = std::size_t{1} << kBits;
constexpr int kDigits = 64 / kBits;
// Rows per chunk when the threads share one column: each chunk counts its digits, so every
// chunk knows where its keys of each digit go, and the chunks scatter side by side.
constexpr std::size_t kChunk = std::size_t{1} << 16;

inline std::size_t digit(u64 key, int d) {
  return static_cast<std::size_t>(key >> (d * kBits)) & (kBuckets - 1);
}

class Sorter {
 public:
  Sorter(std::size_t n, unsigned threads) : n_(n), par_(threads) {
    if (n > std::numeric_limits<u32>::max()) {
      throw std::invalid_argument("sort_rows: too many rows");
    }
    chunks_ = par_.spreads((n + kChunk - 1) / kChunk, n) ? (n + kChunk - 1) / kChunk : 1;
    chunk_ = chunks_ == 1 ? n : kChunk;
  }

  std::vector<u32> sort(const double* values) {
    std::vector<u32> out(n_);
    if (n_ == 0) return out;
    // Per chunk, the count of every digit value at every position, from one pass.
    count_.assign(chunks_ * kDigits * kBuckets, 0);
    par_.run(chunks_, n_, [&](std::size_t c, unsigned) {
      u32* count = &count_[c * kDigits * kBuckets];
      for (std::size_t i = begin(c); i < end(c); ++i) {
        const u64 key = order_key(values[i]);
        for (int d = 0; d < kDigits; ++d) ++count[d * kBuckets + digit(key, d)];
      }
    });
    std::vector<int> passes;
    const u64 first_key = order_key(values[0]);
    for (int d = 0; d < kDigits; ++d) {
      std::size_t same = 0;
      for (std::size_t c = 0; c < chunks_; ++c) {
        same += count_[(c * kDigits + d) * kBuckets + digit(first_key, d)];
      }
      if (same != n_) passes.push_back(d);
    }
    if (passes.empty()) {
      std::iota(out.begin(), out.end(), u32{0});
      return out;
    }
    // Left uninitialized: the first pass that writes a buffer fills it, on all the threads.
    if (passes.size() > 1 && !keys_) {
      keys_.reset(new u64[n_]);
      rows_.reset(new u32[n_]);
    }
    if (passes.size() > 2 && !keys_to_) {
      keys_to_.reset(new u64[n_]);
      rows_to_.reset(new u32[n_]);
    }
    for (std::size_t p = 0; p < passes.size(); ++p) {
      const int d = passes[p];
      const bool first = p == 0, last = p + 1 == passes.size();
      // Where each chunk's keys of each digit value start: digit values in order, chunks in
      // order within one value, so equal keys keep their order.
      start_.resize(chunks_ * kBuckets);
      if (!first && chunks_ > 1) {
        par_.run(chunks_, n_, [&](std::size_t c, unsigned) {
          u32* count = &start_[c * kBuckets];
          std::fill(count, count + kBuckets, 0);
          for (std::size_t i = begin(c); i < end(c); ++i) ++count[digit(keys_[i], d)];
        });
      } else {
        for (std::size_t c = 0; c < chunks_; ++c) {
          std::copy_n(&count_[(c * kDigits + d) * kBuckets], kBuckets, &start_[c * kBuckets]);
        }
      }
      u32 at = 0;
      for (std::size_t b = 0; b < kBuckets; ++b) {
        for (std::size_t c = 0; c < chunks_; ++c) {
          const u32 here = start_[c * kBuckets + b];
          start_[c * kBuckets + b] = at;
          at += here;
        }
      }
      par_.run(chunks_, n_, [&](std::size_t c, unsigned) {
        if (first && last) {
          scatter<true, true>(c, d, values, out.data());
        } else if (first) {
          scatter<true, false>(c, d, values, out.data());
        } else if (last) {
          scatter<false, true>(c, d, values, out.data());
        } else {
          scatter<false, false>(c, d, values, out.data());
        }
      });
      if (!first && !last) {
        keys_.swap(keys_to_);
        rows_.swap(rows_to_);
      }
    }
    return out;
  }

 private:
  // Chunk c's keys to their places by digit d: the first pass reads the values, the last
  // writes only the rows.
  template <bool kFirst, bool kLast>
  void scatter(std::size_t c, int d, const double* values, u32* out) {
    u32* fill = &start_[c * kBuckets];
    for (std::size_t i = begin(c); i < end(c); ++i) {
      const u64 key = kFirst ? order_key(values[i]) : keys_[i];
      const u32 row = kFirst ? static_cast<u32>(i) : rows_[i];
      const u32 to = fill[digit(key, d)]++;
      if (kLast) {
        out[to] = row;
      } else if (kFirst) {
        keys_[to] = key;
        rows_[to] = row;
      } else {
        keys_to_[to] = key;
        rows_to_[to] = row;
      }
    }
  }

  std::size_t begin(std::size_t c) const { return c * chunk_; }
  std::size_t end(std::size_t c) const { return std::min(n_, (c + 1) * chunk_); }

  std::size_t n_;
  Parallel par_;
  std::size_t chunks_ = 1, chunk_ = 0;
  std::vector<u32> count_, start_;
  std::unique_ptr<u64[]> keys_, keys_to_;
  std::unique_ptr<u32[]> rows_, rows_to_;
};

}  // namespace

std::vector<std::uint32_t> sort_rows(const double* values, std::size_t n) {
  return Sorter(n, 1).sort(values);
}

std::vector<std::vector<std::uint32_t>> sort_columns(const std::vector<const double*>& columns,
                                                     std::size_t n, unsigned threads) {
  Sorter sorter(n, threads);
  std::vector<std::vector<std::uint32_t>> out;
  out.reserve(columns.size());
  for (const double* values : columns) out.push_back(sorter.sort(values));
  return out;
}

}  // namespace kelo::core::tree
