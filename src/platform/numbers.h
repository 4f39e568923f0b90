// Conversions between text and numbers, with the rules that every caller
// shares: a conversion to a signed 32-bit integer takes the nearest integer,
// a tie going to the even one, and a value outside the range is an overflow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A number as read from text, kept exact so rounding never depends on binary
// floating point.
struct DecimalNumber {
  bool negative = false;
  std::string integer_digits;   // without leading zeros; empty for zero
  std::string fraction_digits;  // as written
};

// Rounds half to even; raises the overflow failure outside the 32-bit range.
int32_t RoundToInt32(const DecimalNumber& number);

// The leading number of a text, as a request length is read: blanks, tabs and
// line feeds are ignored wherever they stand, then an optional sign, digits and
// an optional "." with fraction digits; reading stops at the first character
// that cannot continue the number. A text without a number gives 0; "1e3" is 1
// and "&H10" is 0, since neither notation is read.
int32_t LeadingNumberToInt32(std::string_view text);

// The whole text as a number: optional blanks around, an optional "+" or "-",
// digits with an optional "." and fraction. Anything else, the empty text
// included, is the type-mismatch failure (code 13).
int32_t TextToInt32(std::string_view text);

// A double as a 32-bit integer, half to even; overflow outside the range.
int32_t DoubleToInt32(double value);

// Digits with a "-" before a negative value.
std::string DecimalText(int64_t value);

// A blank in front of a value of zero or more, a "-" in front of a negative one.
std::string SignPositionText(int32_t value);

// The shortest decimal text that reads back as the same double ("12.5").
std::string DoubleText(double value);
