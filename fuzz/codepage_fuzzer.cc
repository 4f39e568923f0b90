// The code-page conversions and the collation of institution names.
//
// - Every byte string survives Utf8FromCp1252 then Cp1252FromUtf8, and the
//   UTF-8 made from it is well formed, one character per byte.
// - Well-formed UTF-8 (told by the byte ranges of the Unicode standard, not
//   by the program's decoder) converts character by character, "?" for a
//   character the code page lacks, and back again when it lacks none; any
//   other input gives at most one byte per input byte and at least one per
//   four.
// - UpperCaseCp1252 agrees with the C library's Unicode capitals.
// - CompareGeneral is a total order: reflexive, antisymmetric, equal only on
//   identical texts, transitive.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/codepage.h"
#include "storage/sqlite/collation.h"
#include "reference.h"

namespace {

// Decodes well-formed UTF-8 (Table 3-7 of the Unicode standard); nothing
// for anything else.
std::optional<std::vector<char32_t>> DecodeWellFormed(std::string_view s) {
  std::vector<char32_t> out;
  size_t i = 0;
  auto in = [&](size_t k, unsigned lo, unsigned hi) {
    if (i + k >= s.size()) return false;
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned lo = 0x80, hi = 0xBF;  // the second byte's range
    if (b <= 0x7F) {
      n = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return std::nullopt;
    }
    if (n > 1 && !in(1, lo, hi)) return std::nullopt;
    for (size_t k = 2; k < n; ++k)
      if (!in(k, 0x80, 0xBF)) return std::nullopt;
    char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

void CheckBytesRoundTrip(const std::string& bytes) {
  std::string utf8 = Utf8FromCp1252(bytes);
  auto chars = DecodeWellFormed(utf8);
  FUZZ_CHECK(chars && chars->size() == bytes.size(),
             Escaped(bytes) + " gives ill-formed UTF-8 " + Escaped(utf8));
  FUZZ_CHECK(Cp1252FromUtf8(utf8) == bytes, Escaped(bytes) + " does not come back from " +
                                                Escaped(utf8));
}

void CheckFromUtf8(const std::string& utf8) {
  std::string bytes = Cp1252FromUtf8(utf8);
  auto chars = DecodeWellFormed(utf8);
  if (!chars) {
    FUZZ_CHECK(bytes.size() <= utf8.size() && bytes.size() * 4 >= utf8.size(),
               Escaped(utf8) + " gives " + Escaped(bytes));
    return;
  }
  std::string want;
  bool all_in_code_page = true;
  for (char32_t c : *chars) {
    int b = Cp1252FromCodePoint(c);
    all_in_code_page &= b >= 0;
    want += static_cast<char>(b < 0 ? '?' : b);
  }
  FUZZ_CHECK(bytes == want, Escaped(utf8) + " gives " + Escaped(bytes) + ", want " + Escaped(want));
  if (all_in_code_page)
    FUZZ_CHECK(Utf8FromCp1252(bytes) == utf8, Escaped(utf8) + " does not come back");
}

void CheckUpperCase(const std::string& bytes) {
  std::string upper = UpperCaseCp1252(bytes);
  std::string want = RefUpper(bytes);
  FUZZ_CHECK(upper == want, Escaped(bytes) + ": " + FirstDifference(upper, want));
}

int Sign(int v) { return (v > 0) - (v < 0); }

// Each ordered pair is compared once; the properties are read off the 3x3
// table of signs (the 27 triples of the transitive check would otherwise
// sort the same texts 80 times).
void CheckOrder(const std::string& a, const std::string& b, const std::string& c) {
  const std::string* t[] = {&a, &b, &c};
  int sign[3][3];
  for (int x = 0; x < 3; ++x)
    for (int y = 0; y < 3; ++y) sign[x][y] = Sign(CompareGeneral(*t[x], *t[y]));
  for (int x = 0; x < 3; ++x) FUZZ_CHECK(sign[x][x] == 0, Escaped(*t[x]) + " != itself");
  for (int x = 0; x < 3; ++x)
    for (int y = 0; y < 3; ++y) {
      FUZZ_CHECK(sign[x][y] == -sign[y][x],
                 Escaped(*t[x]) + " vs " + Escaped(*t[y]) + " is not antisymmetric");
      FUZZ_CHECK((sign[x][y] == 0) == (*t[x] == *t[y]),
                 Escaped(*t[x]) + " and " + Escaped(*t[y]) + " compare equal");
      for (int z = 0; z < 3; ++z) {
        if (sign[x][y] <= 0 && sign[y][z] <= 0)
          FUZZ_CHECK(sign[x][z] <= 0, Escaped(*t[x]) + " <= " + Escaped(*t[y]) + " <= " +
                                          Escaped(*t[z]) + " but not the first <= the last");
      }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  CheckBytesRoundTrip(input);
  CheckFromUtf8(input);
  CheckUpperCase(input);

  // Names as the database holds them (UTF-8 of the code page's characters),
  // or raw bytes now and then.
  FuzzedDataProvider p(data, size);
  std::string names[3];
  for (std::string& name : names) {
    bool raw = p.ConsumeBool();
    std::string bytes = p.ConsumeRandomLengthString(24);
    name = raw ? bytes : Utf8FromCp1252(bytes);
  }
  CheckOrder(names[0], names[1], names[2]);
  return 0;
}
