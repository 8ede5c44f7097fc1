#include "kelo/confusion.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelo/float_ops.hpp"

namespace kelo::core {

// Loops compiled for the processor's wider vectors too (chosen at run time). KELO_FLAT_CLONES
// compiles a function together with everything it calls into each variant.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define KELO_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#define KELO_FLAT_CLONES __attribute__((target_clones("avx2", "default"), flatten))
#else
#define KELO_VECTOR_CLONES
#define KELO_FLAT_CLONES
#endif

namespace {

// ---- readers: code(i) gives a row's match code without branching on the data ---------------

// Integer rows against two integer keys (a key that no integer equals is switched off).
// Equality of 64-bit integers through 32-bit halves, which plain SSE2 vectorises.
inline unsigned same64(std::uint64_t x, std::uint64_t y) {
  const std::uint64_t d = x ^ y;
  return static_cast<unsigned>((static_cast<std::uint32_t>(d) | static_cast<std::uint32_t>(d >> 32)) == 0);
}

struct IntReader {
  const std::int64_t* v;
  std::int64_t a, b;
  unsigned a_on, b_on;
  unsigned code(std::size_t i) const {
    const auto x = static_cast<std::uint64_t>(v[i]);
    return (same64(x, static_cast<std::uint64_t>(a)) & a_on) |
           ((same64(x, static_cast<std::uint64_t>(b)) & b_on) << 1);
  }
};

// Real rows against two real keys (NaN for a key that matches nothing).
struct RealReader {
  const double* v;
  double a, b;
  unsigned code(std::size_t i) const {
    const double x = v[i];
    return static_cast<unsigned>(x == a) | (static_cast<unsigned>(x == b) << 1);
  }
};

struct CodeReader {
  const std::uint8_t* c;
  unsigned code(std::size_t i) const { return c[i] & 3u; }
};

struct NoGroupReader {
  unsigned code(std::size_t) const { return 0; }
};

struct IntEqual {
  const std::int64_t* p;
  const std::int64_t* l;
  unsigned equal(std::size_t i) const {
    return same64(static_cast<std::uint64_t>(p[i]), static_cast<std::uint64_t>(l[i]));
  }
};

struct RealEqual {
  const double* p;
  const double* l;
  unsigned equal(std::size_t i) const { return static_cast<unsigned>(p[i] == l[i]); }
};

struct MaskEqual {
  const std::uint8_t* m;
  unsigned equal(std::size_t i) const { return m[i] != 0; }
};

// ---- keys ------------------------------------------------------------------------------------

struct IntKey {
  std::int64_t value = 0;
  unsigned on = 0;
};

// The integer key that gives numpy's answer on integer rows: off for a value that no integer
// equals; nothing when numpy's comparison (as doubles) cannot be reproduced with integers.
std::optional<IntKey> int_key(const MatchValue& m) {
  switch (m.kind) {
    case MatchValue::Kind::kNever:
      return IntKey{};
    case MatchValue::Kind::kInteger:
      return IntKey{m.integer, 1};
    case MatchValue::Kind::kReal: {
      const double r = m.real;
      if (std::isnan(r) || std::trunc(r) != r) return IntKey{};
      // Beyond 2^53 several integers round to the same double.
      if (std::fabs(r) > 9007199254740992.0) return std::nullopt;
      return IntKey{static_cast<std::int64_t>(r), 1};
    }
  }
  return std::nullopt;
}

double real_key(const MatchValue& m) {
  switch (m.kind) {
    case MatchValue::Kind::kInteger:
      return static_cast<double>(m.integer);
    case MatchValue::Kind::kReal:
      return m.real;
    case MatchValue::Kind::kNever:
      break;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

std::optional<IntReader> int_reader(const RowValues& r, MatchValue a, MatchValue b) {
  const auto ka = int_key(a), kb = int_key(b);
  if (r.kind != RowValues::Kind::kInt64 || !ka || !kb) return std::nullopt;
  return IntReader{static_cast<const std::int64_t*>(r.data), ka->value, kb->value, ka->on,
                   kb->on};
}

RealReader real_reader(const RowValues& r, MatchValue a, MatchValue b) {
  return RealReader{static_cast<const double*>(r.data), real_key(a), real_key(b)};
}

// The column as stored codes, computing them into `scratch` when it holds numbers.
CodeReader code_reader(const RowValues& r, std::size_t n, MatchValue a, MatchValue b,
                       std::vector<std::uint8_t>& scratch) {
  if (r.kind == RowValues::Kind::kCodes) {
    return CodeReader{static_cast<const std::uint8_t*>(r.data)};
  }
  if (r.kind == RowValues::Kind::kNone) {
    throw std::invalid_argument("predictions and labels are required");
  }
  scratch.resize(n);
  encode_matches(r, n, a, b, scratch.data());
  return CodeReader{scratch.data()};
}

// ---- counting --------------------------------------------------------------------------------

template <typename PR, typename LR, typename GR, typename EQ>
ConfusionTable count_rows(std::size_t n, PR pred, LR label, GR group, EQ eq) {
  // The readers are copies: stores into the byte buffer below could alias the caller's
  // objects, which would make the compiler reload every key for every row.
  // Bins are computed a block at a time (a loop without stores to the histogram, which the
  // compiler can vectorise), then counted into four interleaved histograms so that
  // consecutive rows of the same bin do not wait on each other's increments.
  constexpr std::size_t kBlock = 2048;
  std::array<std::uint8_t, kBlock> bins;
  std::array<std::array<std::int64_t, ConfusionTable::kBins>, 4> h{};
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t len = std::min(kBlock, n - start);
    // One simple loop per column keeps few values live, so each compiles to tight code.
    for (std::size_t j = 0; j < len; ++j) bins[j] = static_cast<std::uint8_t>(eq.equal(start + j));
    for (std::size_t j = 0; j < len; ++j) bins[j] |= static_cast<std::uint8_t>(label.code(start + j) << 1);
    for (std::size_t j = 0; j < len; ++j) bins[j] |= static_cast<std::uint8_t>(pred.code(start + j) << 3);
    for (std::size_t j = 0; j < len; ++j) bins[j] |= static_cast<std::uint8_t>(group.code(start + j) << 5);
    std::size_t j = 0;
    for (; j + 4 <= len; j += 4) {
      ++h[0][bins[j]];
      ++h[1][bins[j + 1]];
      ++h[2][bins[j + 2]];
      ++h[3][bins[j + 3]];
    }
    for (; j < len; ++j) ++h[0][bins[j]];
  }
  ConfusionTable t;
  for (std::size_t b = 0; b < ConfusionTable::kBins; ++b) {
    t.bins[b] = h[0][b] + h[1][b] + h[2][b] + h[3][b];
  }
  return t;
}

// Rows counted for equality alone (no outcome or group value that any row could match, as for
// accuracy over all rows): every row lands in one of two bins, so one counting pass suffices.
template <typename EQ>
ConfusionTable count_equal_only(std::size_t n, EQ eq) {
  std::int64_t same = 0;
  for (std::size_t i = 0; i < n; ++i) same += eq.equal(i);
  ConfusionTable t;
  t.bins[ConfusionTable::bin(0, 0, 0, 1)] = same;
  t.bins[ConfusionTable::bin(0, 0, 0, 0)] = static_cast<std::int64_t>(n) - same;
  return t;
}

// Dispatch on the group column once prediction, label and equality readers are fixed.
template <typename PR, typename LR, typename EQ>
ConfusionTable count_by_group(const ConfusionInput& in, const PR& pred, const LR& label,
                              const EQ& eq) {
  const std::size_t n = in.rows;
  switch (in.group.kind) {
    case RowValues::Kind::kNone:
      return count_rows(n, pred, label, NoGroupReader{}, eq);
    case RowValues::Kind::kFloat64:
      return count_rows(n, pred, label, real_reader(in.group, in.privileged, in.unprivileged),
                        eq);
    case RowValues::Kind::kInt64:
      if (auto g = int_reader(in.group, in.privileged, in.unprivileged)) {
        return count_rows(n, pred, label, *g, eq);
      }
      break;
    case RowValues::Kind::kCodes:
      break;
  }
  std::vector<std::uint8_t> scratch;
  return count_rows(n, pred, label,
                    code_reader(in.group, n, in.privileged, in.unprivileged, scratch), eq);
}

// pred == label for numbers of possibly different kinds (numpy compares them as doubles).
std::vector<std::uint8_t> equal_numbers(const ConfusionInput& in) {
  using K = RowValues::Kind;
  if (!in.pred.numeric() || !in.label.numeric()) {
    throw std::invalid_argument(
        "count_confusion: prediction and label must be numeric unless equality is given");
  }
  auto at = [](const RowValues& r, std::size_t i) {
    return r.kind == K::kInt64 ? static_cast<double>(static_cast<const std::int64_t*>(r.data)[i])
                               : static_cast<const double*>(r.data)[i];
  };
  std::vector<std::uint8_t> eq(in.rows);
  for (std::size_t i = 0; i < in.rows; ++i) eq[i] = at(in.pred, i) == at(in.label, i);
  return eq;
}

}  // namespace

void encode_matches(const RowValues& values, std::size_t n, MatchValue first, MatchValue second,
                    std::uint8_t* out) {
  auto encode = [&](const auto* v) {
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = static_cast<std::uint8_t>(static_cast<unsigned>(first.matches(v[i])) |
                                         (static_cast<unsigned>(second.matches(v[i])) << 1));
    }
  };
  switch (values.kind) {
    case RowValues::Kind::kInt64:
      encode(static_cast<const std::int64_t*>(values.data));
      return;
    case RowValues::Kind::kFloat64:
      encode(static_cast<const double*>(values.data));
      return;
    case RowValues::Kind::kCodes: {
      const auto* c = static_cast<const std::uint8_t*>(values.data);
      for (std::size_t i = 0; i < n; ++i) out[i] = c[i] & 3u;
      return;
    }
    case RowValues::Kind::kNone:
      for (std::size_t i = 0; i < n; ++i) out[i] = 0;
      return;
  }
}

namespace {

inline std::uint64_t load_word(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// Records of at least 8 bytes, compared as `words` 8-byte words (the last one ends where the
// record ends, overlapping the one before when the width is no multiple of 8). kWords > 0 fixes
// the count at compile time, so the words of a row are compared without a loop.
template <std::size_t kWords>
void encode_words(const char* base, std::size_t n, std::ptrdiff_t stride, std::size_t words,
                  const std::size_t* offsets, const std::uint64_t* a, const std::uint64_t* b,
                  std::uint8_t* out) {
  const std::size_t count = kWords > 0 ? kWords : words;
  for (std::size_t i = 0; i < n; ++i) {
    const char* v = base + static_cast<std::ptrdiff_t>(i) * stride;
    std::uint64_t da = 0, db = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint64_t x = load_word(v + offsets[k]);
      da |= x ^ a[k];
      db |= x ^ b[k];
    }
    out[i] = static_cast<std::uint8_t>(static_cast<unsigned>(da == 0) |
                                       (static_cast<unsigned>(db == 0) << 1));
  }
}

}  // namespace

void encode_record_matches(const char* base, std::size_t n, std::ptrdiff_t stride,
                           std::size_t bytes, const char* first, const char* second,
                           std::uint8_t* out) {
  if (bytes >= 4 && bytes < 8) {  // two 4-byte words (one text character: the same word)
    auto word = [](const char* p) {
      std::uint32_t x;
      std::memcpy(&x, p, sizeof x);
      return x;
    };
    const std::size_t last = bytes - 4;
    const std::uint32_t a0 = word(first), a1 = word(first + last);
    const std::uint32_t b0 = word(second), b1 = word(second + last);
    for (std::size_t i = 0; i < n; ++i) {
      const char* v = base + static_cast<std::ptrdiff_t>(i) * stride;
      const std::uint32_t x0 = word(v), x1 = word(v + last);
      out[i] = static_cast<std::uint8_t>(
          static_cast<unsigned>(((x0 ^ a0) | (x1 ^ a1)) == 0) |
          (static_cast<unsigned>(((x0 ^ b0) | (x1 ^ b1)) == 0) << 1));
    }
    return;
  }
  if (bytes < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      const char* v = base + static_cast<std::ptrdiff_t>(i) * stride;
      out[i] = static_cast<std::uint8_t>(
          static_cast<unsigned>(std::memcmp(v, first, bytes) == 0) |
          (static_cast<unsigned>(std::memcmp(v, second, bytes) == 0) << 1));
    }
    return;
  }
  const std::size_t words = (bytes + 7) / 8;
  std::vector<std::size_t> offsets(words);
  std::vector<std::uint64_t> a(words), b(words);
  for (std::size_t k = 0; k < words; ++k) {
    offsets[k] = k + 1 < words ? 8 * k : bytes - 8;
    a[k] = load_word(first + offsets[k]);
    b[k] = load_word(second + offsets[k]);
  }
  const std::size_t* o = offsets.data();
  switch (words) {
    case 1: return encode_words<1>(base, n, stride, words, o, a.data(), b.data(), out);
    case 2: return encode_words<2>(base, n, stride, words, o, a.data(), b.data(), out);
    case 3: return encode_words<3>(base, n, stride, words, o, a.data(), b.data(), out);
    case 4: return encode_words<4>(base, n, stride, words, o, a.data(), b.data(), out);
    default: return encode_words<0>(base, n, stride, words, o, a.data(), b.data(), out);
  }
}

std::int64_t ConfusionTable::count(Group g, unsigned pred, unsigned label, bool equal) const {
  std::int64_t total = 0;
  for (unsigned gc = 0; gc < 4; ++gc) {
    if (g == Group::kPrivileged && !(gc & kMatchFirst)) continue;
    if (g == Group::kUnprivileged && !(gc & kMatchSecond)) continue;
    for (unsigned pc = 0; pc < 4; ++pc) {
      if ((pc & pred) != pred) continue;
      for (unsigned lc = 0; lc < 4; ++lc) {
        if ((lc & label) != label) continue;
        total += bins[bin(gc, pc, lc, 1)];
        if (!equal) total += bins[bin(gc, pc, lc, 0)];
      }
    }
  }
  return total;
}

namespace {

// Integer or real predictions and labels compared in place, when both are of one kind and no
// equality mask is given. The passes compare 64-bit values: with wider vectors they take a
// fraction of the time.
KELO_FLAT_CLONES bool count_numbers(const ConfusionInput& in, ConfusionTable& out) {
  using K = RowValues::Kind;
  if (in.pred.kind == K::kInt64 && in.label.kind == K::kInt64) {
    auto p = int_reader(in.pred, in.positive, in.negative);
    auto l = int_reader(in.label, in.positive, in.negative);
    if (!p || !l) return false;
    const bool keys_off = (p->a_on | p->b_on | l->a_on | l->b_on) == 0;
    out = keys_off && in.group.kind == K::kNone
              ? count_equal_only(in.rows, IntEqual{p->v, l->v})
              : count_by_group(in, *p, *l, IntEqual{p->v, l->v});
    return true;
  }
  if (in.pred.kind == K::kFloat64 && in.label.kind == K::kFloat64) {
    const RealReader p = real_reader(in.pred, in.positive, in.negative);
    const RealReader l = real_reader(in.label, in.positive, in.negative);
    out = std::isnan(p.a) && std::isnan(p.b) && in.group.kind == K::kNone
              ? count_equal_only(in.rows, RealEqual{p.v, l.v})
              : count_by_group(in, p, l, RealEqual{p.v, l.v});
    return true;
  }
  return false;
}

}  // namespace

ConfusionTable count_confusion(const ConfusionInput& in) {
  ConfusionTable t;
  if (in.equal == nullptr && count_numbers(in, t)) return t;
  // Everything else goes through codes and an equality mask.
  std::vector<std::uint8_t> equal, pred_scratch, label_scratch;
  if (in.equal == nullptr) equal = equal_numbers(in);
  const MaskEqual eq{in.equal != nullptr ? in.equal : equal.data()};
  const CodeReader p = code_reader(in.pred, in.rows, in.positive, in.negative, pred_scratch);
  const CodeReader l = code_reader(in.label, in.rows, in.positive, in.negative, label_scratch);
  return count_by_group(in, p, l, eq);
}

double accuracy(const ConfusionTable& t, Group g) {
  return round_half_even(ratio_or_nan(t.correct(g), t.rows(g)), 2);
}

double true_pos_rate(const ConfusionTable& t, Group g) {
  return ratio_or_nan(t.true_positive(g), t.actual_positive(g));
}

double true_neg_rate(const ConfusionTable& t, Group g) {
  return ratio_or_nan(t.true_negative(g), t.actual_negative(g));
}

double demographic_parity(const ConfusionTable& t, Group g) {
  return ratio_or_nan(t.predicted_positive(g), t.rows(g));
}

namespace {


// The loops, written once: rows of T compared with k as K (the same type, or double: numpy's
// rule for integers against a real). Inlined into each compiled variant below.
// Counted into several independent sums (one per lane of a few vectors): a single running sum
// makes every vector wait for the one before it, at less than half the speed of reading.
template <typename T, typename K>
[[gnu::always_inline]] inline std::int64_t count_equal(const T* v, std::size_t n, K k) {
  constexpr std::size_t kLanes = 16;
  std::int64_t lanes[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) lanes[j] += static_cast<K>(v[i + j]) == k;
  }
  std::int64_t hits = 0;
  for (; i < n; ++i) hits += static_cast<K>(v[i]) == k;
  for (std::size_t j = 0; j < kLanes; ++j) hits += lanes[j];
  return hits;
}

// Equality is transitive where it holds (NaN matches nothing), so "prediction equals the label
// and the label equals the key" is "both equal the key".
template <typename T, typename K>
[[gnu::always_inline]] inline ShareCounts joint_equal(const T* p, const T* l, std::size_t n,
                                                      K k) {
  std::int64_t of = 0, hits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t in = static_cast<K>(l[i]) == k;
    of += in;
    hits += in & static_cast<std::int64_t>(static_cast<K>(p[i]) == k);
  }
  return ShareCounts{hits, of};
}

// Integers against an integer exactly; a row as a double against a double otherwise.
KELO_VECTOR_CLONES std::int64_t count_int_equal(const std::int64_t* v, std::size_t n,
                                                std::int64_t k) {
  return count_equal(v, n, k);
}
KELO_VECTOR_CLONES std::int64_t count_int_as_real_equal(const std::int64_t* v, std::size_t n,
                                                        double k) {
  return count_equal(v, n, k);
}
KELO_VECTOR_CLONES std::int64_t count_real_equal(const double* v, std::size_t n, double k) {
  return count_equal(v, n, k);
}
KELO_VECTOR_CLONES ShareCounts joint_int_equal(const std::int64_t* p, const std::int64_t* l,
                                               std::size_t n, std::int64_t k) {
  return joint_equal(p, l, n, k);
}
KELO_VECTOR_CLONES ShareCounts joint_int_as_real_equal(const std::int64_t* p,
                                                       const std::int64_t* l, std::size_t n,
                                                       double k) {
  return joint_equal(p, l, n, k);
}
KELO_VECTOR_CLONES ShareCounts joint_real_equal(const double* p, const double* l, std::size_t n,
                                                double k) {
  return joint_equal(p, l, n, k);
}

double real_of(MatchValue key) {
  return key.kind == MatchValue::Kind::kInteger ? static_cast<double>(key.integer) : key.real;
}

void require_numbers(const RowValues& r) {
  if (!r.numeric()) throw std::invalid_argument("shares over all rows need numeric rows");
}

}  // namespace

ShareCounts rows_matching(const RowValues& values, std::size_t n, MatchValue key) {
  require_numbers(values);
  ShareCounts c;
  c.of = static_cast<std::int64_t>(n);
  if (key.kind == MatchValue::Kind::kNever) return c;
  if (values.kind == RowValues::Kind::kFloat64) {
    c.hits = count_real_equal(static_cast<const double*>(values.data), n, real_of(key));
  } else if (key.kind == MatchValue::Kind::kInteger) {
    c.hits = count_int_equal(static_cast<const std::int64_t*>(values.data), n, key.integer);
  } else {
    c.hits = count_int_as_real_equal(static_cast<const std::int64_t*>(values.data), n, key.real);
  }
  return c;
}

ShareCounts joint_matching(const RowValues& pred, const RowValues& label, std::size_t n,
                           MatchValue key) {
  require_numbers(label);
  if (pred.kind != label.kind) {
    throw std::invalid_argument("joint_matching: predictions and labels of one kind required");
  }
  if (key.kind == MatchValue::Kind::kNever) return ShareCounts{};
  if (label.kind == RowValues::Kind::kFloat64) {
    return joint_real_equal(static_cast<const double*>(pred.data),
                            static_cast<const double*>(label.data), n, real_of(key));
  }
  const auto* p = static_cast<const std::int64_t*>(pred.data);
  const auto* l = static_cast<const std::int64_t*>(label.data);
  if (key.kind == MatchValue::Kind::kInteger) return joint_int_equal(p, l, n, key.integer);
  return joint_int_as_real_equal(p, l, n, key.real);
}

namespace {

// The counts of prediction changes as plain sums over the rows (no histogram: consecutive rows
// of one bin would wait on each other's increments). `code(i)` of each reader: bit 0 when the
// row is the positive outcome, bit 1 when it is the negative one.
template <typename BR, typename AR>
[[gnu::always_inline]] inline PredictionChanges sum_changes(std::size_t n, const BR& before,
                                                            const AR& after) {
  std::int64_t pos_before = 0, neg_before = 0, pos_after = 0, neg_after = 0;
  std::int64_t to_negative = 0, to_positive = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t b = before.code(i), a = after.code(i);
    pos_before += b & 1;
    neg_before += b >> 1;
    pos_after += a & 1;
    neg_after += a >> 1;
    to_negative += b & (a >> 1);
    to_positive += (b >> 1) & a;
  }
  PredictionChanges c;
  c.positive_to_negative = to_negative;
  c.negative_to_positive = to_positive;
  c.changed = to_negative + to_positive;
  c.net_positive = pos_after - pos_before;
  c.net_negative = neg_after - neg_before;
  return c;
}

// Numbers of one kind compared in place with the outcomes as K (numpy's rule: integers against
// integers exactly; a key that matches nothing is off).
template <typename T, typename K>
struct NumberCodes {
  const T* v;
  K positive, negative;
  std::int64_t positive_on, negative_on;
  std::int64_t code(std::size_t i) const {
    const K x = static_cast<K>(v[i]);
    return (static_cast<std::int64_t>(x == positive) & positive_on) |
           ((static_cast<std::int64_t>(x == negative) & negative_on) << 1);
  }
};

KELO_VECTOR_CLONES PredictionChanges int_changes(std::size_t n, const std::int64_t* before,
                                                 const std::int64_t* after, IntKey positive,
                                                 IntKey negative) {
  const std::int64_t pon = positive.on, non = negative.on;
  return sum_changes(
      n, NumberCodes<std::int64_t, std::int64_t>{before, positive.value, negative.value, pon, non},
      NumberCodes<std::int64_t, std::int64_t>{after, positive.value, negative.value, pon, non});
}

KELO_VECTOR_CLONES PredictionChanges real_changes(std::size_t n, const double* before,
                                                  const double* after, double positive,
                                                  double negative) {
  return sum_changes(n, NumberCodes<double, double>{before, positive, negative, 1, 1},
                     NumberCodes<double, double>{after, positive, negative, 1, 1});
}

}  // namespace

PredictionChanges count_prediction_changes(std::size_t n, const RowValues& before,
                                           const RowValues& after, MatchValue positive,
                                           MatchValue negative) {
  using K = RowValues::Kind;
  if (before.kind == K::kInt64 && after.kind == K::kInt64) {
    const auto p = int_key(positive), q = int_key(negative);
    if (p && q) {
      return int_changes(n, static_cast<const std::int64_t*>(before.data),
                         static_cast<const std::int64_t*>(after.data), *p, *q);
    }
  }
  if (before.kind == K::kFloat64 && after.kind == K::kFloat64) {
    return real_changes(n, static_cast<const double*>(before.data),
                        static_cast<const double*>(after.data), real_key(positive),
                        real_key(negative));
  }
  std::vector<std::uint8_t> before_scratch, after_scratch;
  const CodeReader b = code_reader(before, n, positive, negative, before_scratch);
  const CodeReader a = code_reader(after, n, positive, negative, after_scratch);
  return sum_changes(n, b, a);
}

}  // namespace kelo::core
