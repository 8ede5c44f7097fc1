// Confusion counts of predictions against true labels, for all rows and for the privileged and
// the unprivileged group, gathered in one pass; and the counts of changed predictions.
//
// Rows are compared for equality with a few values (the positive and the negative outcome, the
// privileged and the unprivileged group value). Numeric rows are compared here with numpy's
// rules (integers exactly, an integer against a real as doubles, NaN equal to nothing); rows of
// any other kind arrive as match codes that the caller computed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelo::core {

// A value that per-row numbers are compared with. kNever matches no row: a value of another
// kind than numbers (none, a text).
struct MatchValue {
  enum class Kind : std::uint8_t { kNever, kInteger, kReal };
  Kind kind = Kind::kNever;
  std::int64_t integer = 0;
  double real = 0.0;

  static MatchValue never() { return MatchValue{}; }
  static MatchValue of_integer(std::int64_t v) { return MatchValue{Kind::kInteger, v, 0.0}; }
  static MatchValue of_real(double v) { return MatchValue{Kind::kReal, 0, v}; }

  bool matches(std::int64_t x) const {
    return kind == Kind::kInteger ? x == integer
                                  : kind == Kind::kReal && static_cast<double>(x) == real;
  }
  bool matches(double x) const {
    return kind == Kind::kInteger ? x == static_cast<double>(integer)
                                  : kind == Kind::kReal && x == real;
  }
};

// Bits of a match code: bit 0 when the row equals the first of two values, bit 1 when it
// equals the second (both when the two values are equal).
constexpr std::uint8_t kMatchFirst = 1;
constexpr std::uint8_t kMatchSecond = 2;

// One column of per-row values as the kernels read it.
struct RowValues {
  enum class Kind : std::uint8_t { kNone, kInt64, kFloat64, kCodes };
  Kind kind = Kind::kNone;
  const void* data = nullptr;

  static RowValues none() { return RowValues{}; }
  static RowValues int64(const std::int64_t* p) { return RowValues{Kind::kInt64, p}; }
  static RowValues float64(const double* p) { return RowValues{Kind::kFloat64, p}; }
  static RowValues codes(const std::uint8_t* p) { return RowValues{Kind::kCodes, p}; }
  bool numeric() const { return kind == Kind::kInt64 || kind == Kind::kFloat64; }
};

// Writes the match code of each of the n values against (first, second). Codes are copied.
void encode_matches(const RowValues& values, std::size_t n, MatchValue first, MatchValue second,
                    std::uint8_t* out);

// Writes the match code of each of n fixed-width records (`bytes` bytes each, the i-th at
// base + i * stride) against the records `first` and `second` of the same width: equal when
// every byte is.
void encode_record_matches(const char* base, std::size_t n, std::ptrdiff_t stride,
                           std::size_t bytes, const char* first, const char* second,
                           std::uint8_t* out);

enum class Group : std::uint8_t { kAll, kPrivileged, kUnprivileged };

// Row counts by group, prediction code, label code and whether prediction equals label.
class ConfusionTable {
 public:
  // Bin of one row: group code (bits 5-6), prediction code (3-4), label code (1-2), equal (0).
  static constexpr std::size_t kBins = 128;
  static std::size_t bin(unsigned group, unsigned pred, unsigned label, unsigned equal) {
    return (group << 5) | (pred << 3) | (label << 1) | equal;
  }

  std::array<std::int64_t, kBins> bins{};

  std::int64_t rows(Group g) const { return count(g, 0, 0, false); }
  // prediction equals label
  std::int64_t correct(Group g) const { return count(g, 0, 0, true); }
  // label is the positive (negative) outcome
  std::int64_t actual_positive(Group g) const { return count(g, 0, kMatchFirst, false); }
  std::int64_t actual_negative(Group g) const { return count(g, 0, kMatchSecond, false); }
  // prediction is the positive (negative) outcome
  std::int64_t predicted_positive(Group g) const { return count(g, kMatchFirst, 0, false); }
  std::int64_t predicted_negative(Group g) const { return count(g, kMatchSecond, 0, false); }
  // prediction equals label and the label is the positive (negative) outcome
  std::int64_t true_positive(Group g) const { return count(g, 0, kMatchFirst, true); }
  std::int64_t true_negative(Group g) const { return count(g, 0, kMatchSecond, true); }
  // prediction is the negative outcome and the label the positive one
  std::int64_t false_negative(Group g) const { return count(g, kMatchSecond, kMatchFirst, false); }

  // Rows of group g whose prediction code holds the bits `pred`, whose label code holds the
  // bits `label` and, when `equal`, whose prediction equals the label.
  std::int64_t count(Group g, unsigned pred, unsigned label, bool equal) const;
};

// What count_confusion reads. `pred` and `label` are numeric, or codes against (positive,
// negative); `group` is none (every row in no group), numeric, or codes against (privileged,
// unprivileged). `equal` (prediction equals label, 0 or 1 per row) is required unless both
// `pred` and `label` are numeric, and is then used instead of comparing them.
struct ConfusionInput {
  std::size_t rows = 0;
  RowValues pred, label, group;
  MatchValue positive, negative, privileged, unprivileged;
  const std::uint8_t* equal = nullptr;
};

ConfusionTable count_confusion(const ConfusionInput& in);

// The confusion-matrix metrics of one group. Shares with an empty denominator are NaN.
double accuracy(const ConfusionTable& t, Group g);  // rounded to two decimals
double true_pos_rate(const ConfusionTable& t, Group g);
double true_neg_rate(const ConfusionTable& t, Group g);
double demographic_parity(const ConfusionTable& t, Group g);

// One share over all rows, counted without the full table: `hits` out of `of` rows.
struct ShareCounts {
  std::int64_t hits = 0;
  std::int64_t of = 0;
};

// For predictions and labels both int64 or both float64 (numpy's equality on each):
//   rows_matching:  hits = rows of `values` equal to `key`, of = n (the selection rate);
//   joint_matching: of = label rows equal to `key`, hits = those whose prediction equals the
//                   label (the true-positive and true-negative rates).
// The same counts as the matching entries of count_confusion's table, in one vectorisable pass.
ShareCounts rows_matching(const RowValues& values, std::size_t n, MatchValue key);
ShareCounts joint_matching(const RowValues& pred, const RowValues& label, std::size_t n,
                           MatchValue key);

// Changes between baseline and new predictions of the same rows.
struct PredictionChanges {
  std::int64_t positive_to_negative = 0;
  std::int64_t negative_to_positive = 0;
  std::int64_t changed = 0;       // the two above
  std::int64_t net_positive = 0;  // positive predictions after minus before
  std::int64_t net_negative = 0;  // negative predictions after minus before
};

// `before` and `after` are numeric (compared with positive and negative) or codes.
PredictionChanges count_prediction_changes(std::size_t n, const RowValues& before,
                                           const RowValues& after, MatchValue positive,
                                           MatchValue negative);

}  // namespace kelo::core
