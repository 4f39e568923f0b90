// Reference models for the harnesses: each rule of the program written out a
// second time, plainly and without its code, so that a harness compares two
// readings of the same rule rather than the code with itself.
#pragma once

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/codepage.h"

// Capital letters from the C library's Unicode tables, mapped back into the
// code page; a byte whose capital the code page lacks (µ, ß) stays.
inline char RefUpper(char byte) {
  static const std::array<char, 256> table = [] {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    FUZZ_CHECK(utf8 != static_cast<locale_t>(0), "the C.UTF-8 locale is missing");
    std::array<char, 256> t{};
    for (int b = 0; b < 256; ++b) {
      wint_t upper = towupper_l(CodePointFromCp1252(static_cast<unsigned char>(b)), utf8);
      int back = Cp1252FromCodePoint(static_cast<char32_t>(upper));
      t[b] = static_cast<char>(back < 0 ? b : back);
    }
    freelocale(utf8);
    return t;
  }();
  return table[static_cast<unsigned char>(byte)];
}

inline std::string RefUpper(std::string_view text) {
  std::string out;
  for (char c : text) out += RefUpper(c);
  return out;
}

// "+" is a blank; "%" takes the (up to) two characters behind it, which must
// all be hexadecimal digits, at least one of them. Nothing when that fails.
inline std::optional<std::string> RefUrlDecode(std::string_view text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i++];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      size_t digits = std::min<size_t>(2, text.size() - i);
      if (digits == 0) return std::nullopt;
      int value = 0;
      for (size_t k = 0; k < digits; ++k) {
        int d = hex(text[i + k]);
        if (d < 0) return std::nullopt;
        value = value * 16 + d;
      }
      out += static_cast<char>(value);
      i += digits;
    }
  }
  return out;
}

struct RefPair {
  std::string name;
  std::string value;
};

// One new slot per "=" in text. Slot by slot: the name runs to the next "=",
// the value from there to the next "&", and the next name starts behind that
// "&". A decoding failure stops the filling; false then. Slots past an upper
// bound of 32767 are decoded but not kept.
inline bool RefSplitFieldPairs(std::string_view text, std::vector<RefPair>* table) {
  size_t first = table->size();
  size_t slots = 0;
  for (char c : text) slots += c == '=';
  if (first < 32768) table->resize(std::min<size_t>(first + slots, 32768));
  size_t name_start = 0;
  for (size_t slot = first; slot < first + slots; ++slot) {
    if (name_start >= text.size()) break;
    size_t equals = text.find('=', name_start);
    if (equals == std::string_view::npos) break;
    size_t value_end = text.find('&', equals);
    if (value_end == std::string_view::npos) value_end = text.size();
    RefPair pair;
    auto name = RefUrlDecode(text.substr(name_start, equals - name_start));
    if (name) pair.name = *name;
    auto value = name ? RefUrlDecode(text.substr(equals + 1, value_end - equals - 1)) : std::nullopt;
    if (value) pair.value = *value;
    if (slot < table->size()) (*table)[slot] = pair;
    if (!value) return false;
    name_start = value_end + 1;
  }
  return true;
}

// The values of the slots behind entry 0 whose names match without regard
// to case, each appended behind a ";" once something is held; nothing (the
// overflow) when the table reaches an upper bound of 32767.
FUZZ_NO_COVERAGE inline std::optional<std::string> RefFieldValue(const std::vector<RefPair>& table,
                                                                 std::string_view name) {
  if (table.size() >= 32768) return std::nullopt;
  std::string wanted = RefUpper(name);
  auto matches = [&](const std::string& candidate) {
    if (candidate.size() != wanted.size()) return false;
    for (size_t k = 0; k < candidate.size(); ++k)
      if (RefUpper(candidate[k]) != wanted[k]) return false;
    return true;
  };
  std::string result;
  for (size_t i = 1; i < table.size(); ++i) {
    if (!matches(table[i].name)) continue;
    if (!result.empty()) result += ';';
    result += table[i].value;
  }
  return result;
}

// The outcome of a conversion to a signed 32-bit integer.
struct RefConversion {
  int32_t code = 0;  // 0, or the failure: 6 overflow, 13 type mismatch
  int32_t value = 0;
  bool operator==(const RefConversion&) const = default;
};

inline std::string Describe(const RefConversion& c) {
  return c.code ? "failure " + std::to_string(c.code) : "value " + std::to_string(c.value);
}

// A number: an optional sign, then digits with an optional "." and at least
// one fraction digit, or "." and fraction digits alone.
struct RefNumberText {
  bool negative = false;
  std::string integer_digits;
  std::string fraction_digits;
  size_t end = 0;  // just behind the number
};

inline std::optional<RefNumberText> RefReadNumber(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  RefNumberText n;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) n.negative = text[i++] == '-';
  while (i < text.size() && digit(text[i])) n.integer_digits += text[i++];
  if (i + 1 < text.size() && text[i] == '.' && digit(text[i + 1])) {
    ++i;
    while (i < text.size() && digit(text[i])) n.fraction_digits += text[i++];
  }
  if (n.integer_digits.empty() && n.fraction_digits.empty()) return std::nullopt;
  n.end = i;
  return n;
}

// Nearest integer, a tie to the even one. Only the first fraction digit and
// whether any other is nonzero decide the rounding, so the fraction is cut to
// those before a long double takes the value exactly.
inline RefConversion RefRound(const RefNumberText& n) {
  std::string digits = n.integer_digits;
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.size() > 10) return {6, 0};
  std::string text = (digits.empty() ? "0" : digits) + ".";
  if (!n.fraction_digits.empty()) {
    text += n.fraction_digits[0];
    if (n.fraction_digits.find_first_not_of('0', 1) != std::string::npos) text += '1';
  }
  long double magnitude = std::nearbyint(std::strtold(text.c_str(), nullptr));
  long double value = n.negative ? -magnitude : magnitude;
  if (value < -2147483648.0L || value > 2147483647.0L) return {6, 0};
  return {0, static_cast<int32_t>(value)};
}

// CONTENT_LENGTH: blanks, tabs and line feeds dropped wherever they stand,
// then the leading number, or 0 without one.
inline RefConversion RefLeadingNumber(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n') compact += c;
  auto number = RefReadNumber(compact);
  return number ? RefRound(*number) : RefConversion{};
}

// A field's text: the whole of it a number, blanks and tabs around allowed.
inline RefConversion RefWholeNumber(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {13, 0};
  size_t end = text.find_last_not_of(" \t") + 1;
  std::string_view core = text.substr(begin, end - begin);
  auto number = RefReadNumber(core);
  if (!number || number->end != core.size()) return {13, 0};
  return RefRound(*number);
}
