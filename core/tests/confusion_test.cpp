/*
 * Tests the confusion counting against hand counts and against each other. A fixed eight-row table
 * with privileged, unprivileged and unmatched groups checks count_confusion and the rates derived
 * from it, then the same data as match codes with an equality mask must give identical bins.
 * Further tests check the share counts against the table, long columns against a row-by-row count,
 * mixed integer and real comparisons, empty input, prediction changes, and the byte-record encoder
 * for every width and stride.
 */
#include "kelo/confusion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

using namespace kelo::core;

namespace {

// 8 rows: group 1 = privileged (value 7), 2 = unprivileged (value 3), 0 = neither (value 5).
const std::vector<std::int64_t> kPred{1, 0, 1, 1, 0, 0, 1, 2};
// Row 7 has prediction and label 2, matching neither outcome, yet it counts as correct since the
// two are equal.
const std::vector<std::int64_t> kLabel{1, 1, 1, 0, 0, 1, 0, 2};
// Group 5 in row 6 matches neither privileged (7) nor unprivileged (3), so that row counts only in
// Group::kAll.
const std::vector<std::int64_t> kGroup{7, 7, 7, 3, 3, 3, 5, 3};

ConfusionInput input() {
  ConfusionInput in;
  in.rows = kPred.size();
  in.pred = RowValues::int64(kPred.data());
  in.label = RowValues::int64(kLabel.data());
  in.group = RowValues::int64(kGroup.data());
  in.positive = MatchValue::of_integer(1);
  in.negative = MatchValue::of_integer(0);
  in.privileged = MatchValue::of_integer(7);
  in.unprivileged = MatchValue::of_integer(3);
  return in;
}

void expect_counts(const ConfusionTable& t) {
  EXPECT_EQ(t.rows(Group::kAll), 8);
  EXPECT_EQ(t.rows(Group::kPrivileged), 3);
  EXPECT_EQ(t.rows(Group::kUnprivileged), 4);
  // Privileged rows 0..2 have labels 1, 1, 1 and predictions 1, 0, 1, giving 2 true positives of 3
  // and 1 false negative; unprivileged rows 3, 4, 5, 7 have labels 0, 0, 1, 2, so 2 actual
  // negatives, with row 4 a true negative and row 5 a false negative.
  EXPECT_EQ(t.correct(Group::kAll), 4);  // rows 0, 2, 4 and 7 (2 == 2)
  EXPECT_EQ(t.true_positive(Group::kPrivileged), 2);
  EXPECT_EQ(t.actual_positive(Group::kPrivileged), 3);
  EXPECT_EQ(t.false_negative(Group::kPrivileged), 1);
  EXPECT_EQ(t.actual_negative(Group::kUnprivileged), 2);
  EXPECT_EQ(t.true_negative(Group::kUnprivileged), 1);
  EXPECT_EQ(t.false_negative(Group::kUnprivileged), 1);
  EXPECT_EQ(t.predicted_positive(Group::kAll), 4);
  EXPECT_EQ(t.predicted_negative(Group::kUnprivileged), 2);
}

}  // namespace

TEST(CountConfusion, CountsEveryGroupInOnePass) {
  const ConfusionTable t = count_confusion(input());
  expect_counts(t);
  EXPECT_EQ(accuracy(t, Group::kAll), 0.5);
  // 2 correct of 3 privileged rows gives 0.67 here, so accuracy comes back rounded to two places,
  // while true_pos_rate gives 2/3 unrounded.
  EXPECT_EQ(accuracy(t, Group::kPrivileged), 0.67);
  EXPECT_EQ(true_pos_rate(t, Group::kPrivileged), 2.0 / 3.0);
  EXPECT_EQ(true_neg_rate(t, Group::kUnprivileged), 0.5);
  // Only row 3 of the four unprivileged rows is predicted positive: 1 / 4.
  EXPECT_EQ(demographic_parity(t, Group::kUnprivileged), 0.25);
}

TEST(CountConfusion, CodesAndMaskGiveTheSameTable) {
  const ConfusionInput typed = input();
  std::vector<std::uint8_t> pc(8), lc(8), gc(8), eq(8);
  // Each column becomes one byte per row of match bits against the two values; the equality mask
  // must be built separately from the raw values, as codes alone cannot tell row 7's 2 == 2.
  encode_matches(typed.pred, 8, typed.positive, typed.negative, pc.data());
  encode_matches(typed.label, 8, typed.positive, typed.negative, lc.data());
  encode_matches(typed.group, 8, typed.privileged, typed.unprivileged, gc.data());
  for (std::size_t i = 0; i < 8; ++i) eq[i] = kPred[i] == kLabel[i];
  ConfusionInput coded = typed;
  coded.pred = RowValues::codes(pc.data());
  coded.label = RowValues::codes(lc.data());
  coded.group = RowValues::codes(gc.data());
  coded.equal = eq.data();
  EXPECT_EQ(count_confusion(coded).bins, count_confusion(typed).bins);
}

TEST(CountConfusion, EqualityAloneGivesTheTableOfTheGeneralPath) {
  // No outcome or group value any row matches (accuracy over all rows): integer rows, real
  // rows with NaN (equal to nothing, itself included) and the same rows as codes with a mask.
  const std::vector<double> pr{1.0, NAN, 2.5, 0.0, -0.0, NAN, 3.0, 1.0};
  const std::vector<double> lr{1.0, NAN, 2.5, 0.0, 0.0, 1.0, 2.0, 1.0};
  std::vector<std::uint8_t> eq(8), none(8, 0);
  // Compared as doubles, NaN equals nothing and -0.0 equals 0.0, so rows 0, 2, 3, 4 and 7 are
  // equal: 5 correct rows.
  for (std::size_t i = 0; i < 8; ++i) eq[i] = pr[i] == lr[i];
  ConfusionInput coded;
  coded.rows = 8;
  // All-zero codes match no outcome, so the coded input counts correctness from the equality mask
  // alone.
  coded.pred = coded.label = RowValues::codes(none.data());
  coded.equal = eq.data();
  ConfusionInput real = coded;
  real.pred = RowValues::float64(pr.data());
  real.label = RowValues::float64(lr.data());
  real.equal = nullptr;
  EXPECT_EQ(count_confusion(real).bins, count_confusion(coded).bins);
  EXPECT_EQ(count_confusion(real).correct(Group::kAll), 5);

  ConfusionInput ints = input();
  ints.group = RowValues::none();
  // With no value any row can match, the integer path must fall back to equality too, and every
  // row still counts in Group::kAll.
  ints.positive = ints.negative = MatchValue::of_real(0.5);  // no integer equals it
  std::vector<std::uint8_t> int_eq(8);
  for (std::size_t i = 0; i < 8; ++i) int_eq[i] = kPred[i] == kLabel[i];
  coded.equal = int_eq.data();
  EXPECT_EQ(count_confusion(ints).bins, count_confusion(coded).bins);
  EXPECT_EQ(count_confusion(ints).rows(Group::kAll), 8);
}

TEST(ShareCounts, MatchTheTableOfTheGeneralPath) {
  const std::vector<double> pr{1.0, NAN, 1.0, 0.0, -0.0, 1.0, 3.0, 1.0};
  const std::vector<double> lr{1.0, NAN, 0.0, 0.0, 0.0, 1.0, 1.0, NAN};
  const RowValues reals[] = {RowValues::float64(pr.data()), RowValues::float64(lr.data())};
  const RowValues ints[] = {RowValues::int64(kPred.data()), RowValues::int64(kLabel.data())};
  // Keys cover an integer, a real equal to integer 0, a real no integer equals, NaN and a key that
  // never matches, each over real and integer columns.
  const MatchValue keys[] = {MatchValue::of_integer(1), MatchValue::of_real(0.0),
                             MatchValue::of_real(0.5), MatchValue::of_real(NAN),
                             MatchValue::never()};
  for (const auto* rows : {reals, ints}) {
    for (const MatchValue key : keys) {
      ConfusionInput in;
      in.rows = 8;
      in.pred = rows[0];
      in.label = rows[1];
      in.positive = key;
      const ConfusionTable t = count_confusion(in);
      const ShareCounts joint = joint_matching(rows[0], rows[1], 8, key);
      // joint_matching counts rows where both columns match the key (hits) out of rows whose label
      // matches (of), i.e. true positives over actual positives.
      EXPECT_EQ(joint.hits, t.true_positive(Group::kAll));
      EXPECT_EQ(joint.of, t.actual_positive(Group::kAll));
      const ShareCounts chosen = rows_matching(rows[0], 8, key);
      // rows_matching counts rows of one column matching the key, out of all rows.
      EXPECT_EQ(chosen.hits, t.predicted_positive(Group::kAll));
      EXPECT_EQ(chosen.of, 8);
    }
  }
  // A real column paired with an integer column is rejected with invalid_argument.
  EXPECT_THROW(joint_matching(reals[0], ints[1], 8, keys[0]), std::invalid_argument);
}

// Columns longer than the counting loops' blocks, and tails of every length after them.
TEST(ShareCounts, LongColumnsCountEveryRow) {
  std::vector<std::int64_t> ints(1000);
  std::vector<double> reals(1000);
  for (std::size_t i = 0; i < ints.size(); ++i) {
    // (i * 7919) % 5 spreads values 0..4 unevenly, so the count of 3s differs from a simple
    // fraction of n.
    ints[i] = static_cast<std::int64_t>((i * 7919) % 5);  // 0..4, unevenly spread
    // Every eleventh real is NaN, which never equals 3.0, so real hits can fall below integer
    // hits.
    reals[i] = i % 11 == 0 ? NAN : static_cast<double>(ints[i]);
  }
  // Lengths straddle multiples of 16, with tails of 1, 15, 17 and so on, plus zero, so every
  // leftover size is counted.
  for (std::size_t n : {0, 1, 15, 16, 17, 31, 33, 53, 999, 1000}) {
    for (const MatchValue key : {MatchValue::of_integer(3), MatchValue::of_real(3.0)}) {
      std::int64_t int_hits = 0, real_hits = 0;
      for (std::size_t i = 0; i < n; ++i) {
        int_hits += ints[i] == 3;
        real_hits += reals[i] == 3.0;
      }
      EXPECT_EQ(rows_matching(RowValues::int64(ints.data()), n, key).hits, int_hits) << n;
      EXPECT_EQ(rows_matching(RowValues::float64(reals.data()), n, key).hits, real_hits) << n;
    }
  }
}

TEST(CountConfusion, MixedIntegerAndRealFollowNumpyEquality) {
  const std::vector<double> label{1.0, 1.0, 1.0, 0.0, 0.0, 1.0, 0.0, 2.0};
  // NaN in row 6 matches no group value, just as 5 did in the integer column, so the table is the
  // same.
  const std::vector<double> group{7.0, 7.0, 7.0, 3.0, 3.0, 3.0, NAN, 3.0};
  ConfusionInput in = input();
  in.label = RowValues::float64(label.data());
  in.group = RowValues::float64(group.data());
  in.positive = MatchValue::of_real(1.0);  // 1.0 equals the integer 1
  expect_counts(count_confusion(in));
  // a value of another kind matches nothing; NaN equals nothing either
  in.privileged = MatchValue::never();
  in.unprivileged = MatchValue::of_real(NAN);
  const ConfusionTable t = count_confusion(in);
  EXPECT_EQ(t.rows(Group::kPrivileged), 0);
  EXPECT_EQ(t.rows(Group::kUnprivileged), 0);
  // Groups with no rows give NaN rates, not zero.
  EXPECT_TRUE(std::isnan(true_pos_rate(t, Group::kPrivileged)));
  EXPECT_TRUE(std::isnan(accuracy(t, Group::kUnprivileged)));
}

TEST(CountConfusion, NoGroupAndNoRows) {
  ConfusionInput in = input();
  in.group = RowValues::none();
  const ConfusionTable t = count_confusion(in);
  EXPECT_EQ(t.rows(Group::kAll), 8);
  EXPECT_EQ(t.rows(Group::kPrivileged), 0);
  in.rows = 0;
  // No rows gives 0 / 0, hence NaN.
  EXPECT_TRUE(std::isnan(demographic_parity(count_confusion(in), Group::kAll)));
  in.pred = RowValues::codes(nullptr);  // codes without an equality mask
  // Match codes need an equality mask to count correct rows; without one count_confusion throws.
  EXPECT_THROW(count_confusion(in), std::invalid_argument);
}

TEST(PredictionChanges, CountsChangesAndNetShifts) {
  const std::vector<std::int64_t> before{1, 1, 1, 0, 2};
  const std::vector<std::int64_t> after{0, 0, 1, 1, 1};
  const auto c = count_prediction_changes(5, RowValues::int64(before.data()),
                                          RowValues::int64(after.data()),
                                          MatchValue::of_integer(1), MatchValue::of_integer(0));
  // before {1, 1, 1, 0, 2} to after {0, 0, 1, 1, 1}: rows 0 and 1 go positive to negative, row 3
  // negative to positive; positives stay 3 (net 0) and negatives go from 1 to 2 (net 1).
  EXPECT_EQ(c.positive_to_negative, 2);
  EXPECT_EQ(c.negative_to_positive, 1);  // 2 -> 1 is not a change from negative
  EXPECT_EQ(c.changed, 3);
  EXPECT_EQ(c.net_positive, 0);
  EXPECT_EQ(c.net_negative, 1);
  // Zero rows with null columns must read nothing and give all-zero counts.
  const auto none = count_prediction_changes(0, RowValues::int64(nullptr),
                                             RowValues::int64(nullptr),
                                             MatchValue::of_integer(1), MatchValue::of_integer(0));
  EXPECT_EQ(none.changed + none.net_positive + none.net_negative, 0);
}

// Integer, real and coded columns, with outcome values that are equal, match nothing or are
// reals against integers: every path gives the counts of a row-by-row reading.
TEST(PredictionChanges, EveryKindOfColumnAgreesWithARowByRowCount) {
  const std::size_t n = 1000;
  std::vector<std::int64_t> bi(n), ai(n);
  std::vector<double> br(n), ar(n);
  for (std::size_t i = 0; i < n; ++i) {
    bi[i] = static_cast<std::int64_t>((i * 7) % 3);
    ai[i] = static_cast<std::int64_t>((i * 11 + i / 5) % 3);
    br[i] = i % 13 == 0 ? NAN : static_cast<double>(bi[i]);
    ar[i] = static_cast<double>(ai[i]);
  }
  const MatchValue one = MatchValue::of_integer(1), zero = MatchValue::of_integer(0);
  const std::pair<MatchValue, MatchValue> outcomes[] = {
      {one, zero}, {MatchValue::of_real(1.0), MatchValue::of_real(2.0)}, {one, one},
      {MatchValue::never(), zero}, {MatchValue::of_real(0.5), one}};
  for (const auto& [pos, neg] : outcomes) {
    auto check = [&](const auto& before, const auto& after, const RowValues& b,
                     const RowValues& a) {
      PredictionChanges want;
      std::int64_t pb = 0, pa = 0, nb = 0, na = 0;
      for (std::size_t i = 0; i < n; ++i) {
        // The reference asks MatchValue::matches of every row, the behaviour each fast path must
        // reproduce.
        const bool bp = pos.matches(before[i]), bn = neg.matches(before[i]);
        const bool ap = pos.matches(after[i]), an = neg.matches(after[i]);
        want.positive_to_negative += bp && an;
        want.negative_to_positive += bn && ap;
        pb += bp, nb += bn, pa += ap, na += an;
      }
      const auto got = count_prediction_changes(n, b, a, pos, neg);
      EXPECT_EQ(got.positive_to_negative, want.positive_to_negative);
      EXPECT_EQ(got.negative_to_positive, want.negative_to_positive);
      EXPECT_EQ(got.changed, want.positive_to_negative + want.negative_to_positive);
      EXPECT_EQ(got.net_positive, pa - pb);
      EXPECT_EQ(got.net_negative, na - nb);
    };
    check(bi, ai, RowValues::int64(bi.data()), RowValues::int64(ai.data()));
    check(br, ar, RowValues::float64(br.data()), RowValues::float64(ar.data()));
    // Integer before against real after exercises the mixed-kind path.
    check(bi, ar, RowValues::int64(bi.data()), RowValues::float64(ar.data()));
    std::vector<std::uint8_t> bc(n), ac(n);
    encode_matches(RowValues::int64(bi.data()), n, pos, neg, bc.data());
    encode_matches(RowValues::int64(ai.data()), n, pos, neg, ac.data());
    // Codes made by encode_matches with the same outcomes must give the same counts as the raw
    // values.
    check(bi, ai, RowValues::codes(bc.data()), RowValues::codes(ac.data()));
  }
}

// Fixed-width records of every width from 1 to 40 bytes, contiguous, spaced out and read
// backwards: a record matches exactly when all its bytes equal the value's.
TEST(EncodeRecordMatches, EveryWidthAndStride) {
  for (std::size_t bytes = 1; bytes <= 40; ++bytes) {
    std::vector<char> first(bytes), second(bytes);
    for (std::size_t k = 0; k < bytes; ++k) {
      first[k] = static_cast<char>('a' + k % 7);
      second[k] = static_cast<char>('a' + (k + 3) % 7);
    }
    // records: first, second, first with one byte changed at each position, zeros
    std::vector<std::vector<char>> records{first, second, std::vector<char>(bytes, 0)};
    for (std::size_t k = 0; k < bytes; ++k) {
      records.push_back(first);
      // Flipping 0x40 at each position in turn makes records differing from first in exactly one
      // byte, none of which may match.
      records.back()[k] ^= 0x40;
    }
    for (std::size_t gap : {std::size_t{0}, std::size_t{3}}) {
      const std::size_t stride = bytes + gap;
      // Gap bytes are filled with '#' so any read past a record's width would show up as a wrong
      // match.
      std::vector<char> buffer(records.size() * stride, '#');
      for (std::size_t i = 0; i < records.size(); ++i) {
        std::memcpy(buffer.data() + i * stride, records[i].data(), bytes);
      }
      std::vector<std::uint8_t> expected(records.size());
      for (std::size_t i = 0; i < records.size(); ++i) {
        expected[i] = static_cast<std::uint8_t>((records[i] == first ? kMatchFirst : 0) |
                                                (records[i] == second ? kMatchSecond : 0));
      }
      // Pre-filled with 0xff so every code must actually be written, including zero codes.
      std::vector<std::uint8_t> out(records.size(), 0xff);
      encode_record_matches(buffer.data(), records.size(), static_cast<std::ptrdiff_t>(stride),
                            bytes, first.data(), second.data(), out.data());
      EXPECT_EQ(out, expected) << bytes << " bytes, stride " << stride;
      // backwards: the last record first
      const std::size_t last = records.size() - 1;
      // A negative stride starting at the last record reads the buffer backwards, so the codes
      // come out in reverse order.
      encode_record_matches(buffer.data() + last * stride, records.size(),
                            -static_cast<std::ptrdiff_t>(stride), bytes, first.data(),
                            second.data(), out.data());
      EXPECT_EQ(out, std::vector<std::uint8_t>(expected.rbegin(), expected.rend())) << bytes;
    }
  }
  // one value given twice: both bits
  const char same[8] = {'x', 0, 0, 0, 'y', 0, 0, 0};
  std::uint8_t code = 0;
  // Passing one value as both first and second sets both match bits for an equal record.
  encode_record_matches(same, 1, 8, 8, same, same, &code);
  EXPECT_EQ(code, kMatchFirst | kMatchSecond);
}
