/*
 * Checks that require_same_length accepts equal lengths and otherwise throws invalid_argument
 * whose message names the argument and both lengths.
 */
#include "kelo/checks.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(Checks, SameLengthPassesAndDifferentLengthNamesTheArgument) {
  EXPECT_NO_THROW(kelo::core::require_same_length(3, 3, "mask"));
  try {
    kelo::core::require_same_length(3, 4, "mask");
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "mask: lengths differ (3 and 4)");
  }
}
