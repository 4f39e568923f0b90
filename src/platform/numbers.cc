#include "platform/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/failure.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads digits, an optional "." and fraction digits from text[*pos].
// Returns false when no digit was found.
bool ReadDigits(std::string_view text, size_t* pos, DecimalNumber* number) {
  size_t i = *pos;
  bool any = false;
  while (i < text.size() && IsDigit(text[i])) {
    if (!(number->integer_digits.empty() && text[i] == '0'))
      number->integer_digits.push_back(text[i]);
    any = true;
    ++i;
  }
  if (i < text.size() && text[i] == '.' && i + 1 < text.size() && IsDigit(text[i + 1])) {
    ++i;
    while (i < text.size() && IsDigit(text[i])) number->fraction_digits.push_back(text[i++]);
    any = true;
  }
  if (any) *pos = i;
  return any;
}

}  // namespace

int32_t RoundToInt32(const DecimalNumber& number) {
  if (number.integer_digits.size() > 10) throw OverflowFailure();
  uint64_t magnitude = 0;
  for (char c : number.integer_digits) magnitude = magnitude * 10 + (c - '0');
  const std::string& f = number.fraction_digits;
  if (!f.empty()) {
    bool round_up;
    if (f[0] != '5') {
      round_up = f[0] > '5';
    } else {
      bool beyond_half = f.find_first_not_of('0', 1) != std::string::npos;
      round_up = beyond_half || (magnitude % 2 == 1);
    }
    if (round_up) ++magnitude;
  }
  uint64_t limit = number.negative ? 2147483648ULL : 2147483647ULL;
  if (magnitude > limit) throw OverflowFailure();
  int64_t value = static_cast<int64_t>(magnitude);
  return static_cast<int32_t>(number.negative ? -value : value);
}

int32_t LeadingNumberToInt32(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n') compact.push_back(c);
  DecimalNumber number;
  size_t pos = 0;
  if (pos < compact.size() && (compact[pos] == '-' || compact[pos] == '+')) {
    number.negative = compact[pos] == '-';
    ++pos;
  }
  if (!ReadDigits(compact, &pos, &number)) return 0;
  return RoundToInt32(number);
}

int32_t TextToInt32(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) throw TypeMismatchFailure();
  size_t end = text.find_last_not_of(" \t") + 1;
  std::string_view core = text.substr(begin, end - begin);
  DecimalNumber number;
  size_t pos = 0;
  if (core[0] == '-' || core[0] == '+') {
    number.negative = core[0] == '-';
    pos = 1;
  }
  if (!ReadDigits(core, &pos, &number) || pos != core.size()) throw TypeMismatchFailure();
  return RoundToInt32(number);
}

int32_t DoubleToInt32(double value) {
  if (!std::isfinite(value)) throw OverflowFailure();
  double rounded = std::nearbyint(value);  // the default mode rounds half to even
  if (rounded < -2147483648.0 || rounded > 2147483647.0) throw OverflowFailure();
  return static_cast<int32_t>(rounded);
}

std::string DecimalText(int64_t value) { return std::to_string(value); }

std::string SignPositionText(int32_t value) {
  std::string text = std::to_string(value);
  if (value >= 0) text.insert(text.begin(), ' ');
  return text;
}

std::string DoubleText(double value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}
