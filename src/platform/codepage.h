// Windows-1252, the single-byte code page of every text inside the program and
// of the response. Database text arrives as UTF-8 and is converted here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The code page's byte for a Unicode code point, or -1 when it has none. The
// five bytes the code page leaves undefined stand for U+0081, U+008D, U+008F,
// U+0090 and U+009D, as Windows maps them, so every byte round-trips.
constexpr int Cp1252FromCodePoint(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  constexpr char32_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  for (int i = 0; i < 32; ++i)
    if (kHigh[i] == c) return 0x80 + i;
  return -1;
}

char32_t CodePointFromCp1252(unsigned char byte);

// Decodes one UTF-8 sequence at text[*pos], advancing *pos. A malformed or
// overlong sequence yields U+FFFD and consumes one byte.
constexpr char32_t NextCodePoint(std::string_view text, size_t* pos) {
  unsigned char b0 = static_cast<unsigned char>(text[*pos]);
  if (b0 < 0x80) {
    ++*pos;
    return b0;
  }
  int extra = (b0 >> 5) == 0x6 ? 1 : (b0 >> 4) == 0xE ? 2 : (b0 >> 3) == 0x1E ? 3 : 0;
  if (extra == 0) {
    ++*pos;
    return 0xFFFD;
  }
  // A sequence cut short is one character: its lead byte and the
  // continuation bytes that did arrive.
  char32_t c = b0 & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    if (*pos + i >= text.size() || (static_cast<unsigned char>(text[*pos + i]) & 0xC0) != 0x80) {
      *pos += i;
      return 0xFFFD;
    }
    c = (c << 6) | (static_cast<unsigned char>(text[*pos + i]) & 0x3F);
  }
  constexpr char32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
  if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++*pos;
    return 0xFFFD;
  }
  *pos += extra + 1;
  return c;
}

// UTF-8 to the code page; a character it cannot represent becomes "?".
std::string Cp1252FromUtf8(std::string_view utf8);
std::string Utf8FromCp1252(std::string_view text);

// Capital letter of the code page, the accented ones included (é to É,
// š to Š, ÿ to Ÿ); other bytes unchanged.
char UpperCaseCp1252(char c);
std::string UpperCaseCp1252(std::string_view text);

// A UTF-8 source literal in the code page, converted at compile time; a
// character outside the code page does not compile.
template <size_t N>
struct Cp1252Literal {
  char data[N] = {};
  size_t size = 0;
};

template <size_t N>
consteval Cp1252Literal<N> Cp1252FromLiteral(const char (&utf8)[N]) {
  Cp1252Literal<N> out;
  std::string_view text(utf8, N - 1);
  size_t pos = 0;
  while (pos < text.size()) {
    int b = Cp1252FromCodePoint(NextCodePoint(text, &pos));
    if (b < 0) throw "character outside Windows-1252";
    out.data[out.size++] = static_cast<char>(b);
  }
  return out;
}

#define CP1252(literal)                                          \
  ([]() -> std::string_view {                                    \
    static constexpr auto converted = Cp1252FromLiteral(literal); \
    return std::string_view(converted.data, converted.size);     \
  }())
