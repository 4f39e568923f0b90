/*
 * Checks two ways of turning text into an int32_t, and the writing of numbers as text.
 * LeadingNumberToInt32 ignores whatever follows the number and gives 0 when there is none, while
 * TextToInt32 refuses such text with a type mismatch. Both round halves to the even neighbour and
 * fail with an overflow outside the range.
 */
#include "platform/numbers.h"

#include <gtest/gtest.h>

#include "platform/failure.h"
#include "support/failure_of.h"

namespace {

// Blanks, tabs and newlines are skipped even between digits, so "4 2" is 42, and an exponent ends
// the number, so "1e3" is 1.
TEST(LeadingNumberToInt32, ReadsTheLeadingNumberOfARequestLength) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {
      {"", 0},           {"abc", 0},         {"42", 42},   {" 42", 42},
      {"4 2", 42},       {"4\t2\n", 42},     {"42abc", 42}, {"-7", -7},
      {"2.5", 2},        {"3.5", 4},         {"2.51", 3},  {"-2.5", -2},
      {"-3.5", -4},      {"0.49999", 0},     {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},            {"2147483647.4", 2147483647},
      {"1e3", 1},        {"&H10", 0},        {".5", 0},    {"+8", 8},
      {"00000000000000000042", 42},
  };
  for (const Case& c : cases) EXPECT_EQ(LeadingNumberToInt32(c.text), c.value) << c.text;
}

TEST(LeadingNumberToInt32, OverflowsOutsideTheSignedRange) {
  // The range applies after rounding: 2147483647.4 still fits, but 2147483647.5 rounds up to
  // 2147483648.
  for (const char* text : {"2147483648", "2147483647.5", "-2147483649", "99999999999999999999"}) {
    auto failure = FailureOf([&] { LeadingNumberToInt32(text); });
    ASSERT_TRUE(failure) << text;
    EXPECT_EQ(failure->code(), kOverflowCode) << text;
    EXPECT_EQ(failure->description(), "Overflow");
  }
}

TEST(TextToInt32, ConvertsWholeTextsAndRefusesTheRest) {
  EXPECT_EQ(TextToInt32("123456"), 123456);
  EXPECT_EQ(TextToInt32("012345"), 12345);
  EXPECT_EQ(TextToInt32("-12345"), -12345);
  EXPECT_EQ(TextToInt32(" 123456 "), 123456);
  EXPECT_EQ(TextToInt32("+123456"), 123456);
  EXPECT_EQ(TextToInt32("123456.5"), 123456);
  EXPECT_EQ(TextToInt32("123457.5"), 123458);
  // Blanks are accepted around the number but not inside it, so "12 34" fails here.
  for (const char* text : {"", " ", "12a456", "123456;123456", "-", "1e5", "12 34", "abc", "0x10"}) {
    auto failure = FailureOf([&] { TextToInt32(text); });
    ASSERT_TRUE(failure) << text;
    EXPECT_EQ(failure->code(), kTypeMismatchCode) << text;
    EXPECT_EQ(failure->description(), "Type mismatch");
  }
  EXPECT_EQ(FailureOf([] { TextToInt32("2147483648"); })->code(), kOverflowCode);
}

TEST(DecimalAndSignPositionText, WriteTheDigitsAsShown) {
  EXPECT_EQ(DecimalText(-12345), "-12345");
  EXPECT_EQ(DecimalText(0), "0");
  // A space takes the place of the minus sign when the number is zero or positive.
  EXPECT_EQ(SignPositionText(65001), " 65001");
  EXPECT_EQ(SignPositionText(0), " 0");
  EXPECT_EQ(SignPositionText(-5), "-5");
  EXPECT_EQ(DoubleText(12.5), "12.5");
}

}  // namespace
