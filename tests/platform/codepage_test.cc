/*
 * Pins the exact bytes exchanged between UTF-8 and Windows-1252, for run-time text and for
 * literals, and the upper-casing of text already converted.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

namespace {

TEST(Codepage, ConvertsUtf8ToWindows1252ByteForByte) {
  EXPECT_EQ(Cp1252FromUtf8("Opción no válida"), "Opci\xF3n no v\xE1lida");
  EXPECT_EQ(Cp1252FromUtf8("€ Š œ Ÿ"), "\x80 \x8A \x9C \x9F");
  // Outside the code page, and malformed UTF-8: one "?" per character.
  EXPECT_EQ(Cp1252FromUtf8("a\xE2\x82z"), "a?z");
  EXPECT_EQ(Cp1252FromUtf8("日本"), "??");
  EXPECT_EQ(Cp1252FromUtf8("\xF0\x9F\x98\x80!"), "?!");
  EXPECT_EQ(Cp1252FromUtf8("\xC0\xAF"), "??");  // overlong "/"
  // The explicit length keeps the NUL inside the string; without it the text would end after "a".
  EXPECT_EQ(Cp1252FromUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Codepage, EveryByteRoundTripsThroughUtf8) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(Cp1252FromUtf8(Utf8FromCp1252(all)), all);
}

TEST(Codepage, LiteralsAreConvertedAtCompileTime) {
  // Split in two because \xED would otherwise take the following "c" as another hex digit.
  EXPECT_EQ(CP1252("Matrícula"), "Matr\xED" "cula");
  EXPECT_EQ(CP1252("dígitos").size(), 7u);
}

TEST(Codepage, UpperCasesTheAccentedLettersToo) {
  // ÷ must stay: 0xF7 less 0x20, the usual distance between cases, would be ×.
  EXPECT_EQ(UpperCaseCp1252(Cp1252FromUtf8("matrícula ñ é ÿ š œ ž ß µ ÷")),
            Cp1252FromUtf8("MATRÍCULA Ñ É Ÿ Š Œ Ž ß µ ÷"));
}

}  // namespace
