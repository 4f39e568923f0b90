#include "gateway/form_fields.h"

#include <gtest/gtest.h>

#include "gateway/request.h"
#include "platform/failure.h"
#include "support/failure_of.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The table of the last Split, entry 0 first.
std::vector<FieldPair> table;

// The slots after entry 0, as (name, value).
Pairs Split(const std::string& text) {
  table.assign(1, FieldPair{});
  SplitFieldPairs(table, text);
  Pairs out;
  for (size_t i = 1; i < table.size(); ++i) out.emplace_back(table[i].name, table[i].value);
  return out;
}

TEST(SplitFieldPairs, LeavesAnEmptySlotPerExtraEquals) {
  struct Case {
    std::string text;
    Pairs slots;
  } cases[] = {
      {"a=1&&b=2", {{"a", "1"}, {"&b", "2"}}},
      {"a=b=c&d=e", {{"a", "b=c"}, {"d", "e"}, {"", ""}}},
      {"=x", {{"", "x"}}},
      {"abc", {}},
      {"", {}},
      {"a&b=2", {{"a&b", "2"}}},
      {"&a=1", {{"&a", "1"}}},
      {"a=1&b", {{"a", "1"}}},
      {"a=1&", {{"a", "1"}}},
      {"a=", {{"a", ""}}},
      {"a==1", {{"a", "=1"}, {"", ""}}},
      {"a=1&b&c=2=3", {{"a", "1"}, {"b&c", "2=3"}, {"", ""}}},
      {"a+b=c%20d", {{"a b", "c d"}}},
      {"a=%26%3D", {{"a", "&="}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.text), c.slots) << c.text;
}

TEST(UrlDecode, DecodesPlusFirstThenEachPercentSequenceOnce) {
  struct Case {
    std::string text;
    std::string decoded;
  } cases[] = {
      {"%2541", "%41"},
      {"%41%42", "AB"},
      {"%2B+", "+ "},
      {"100%4", std::string("100\x04")},
      {"%e9", "\xE9"},
      {"%C3%A9", "\xC3\xA9"},
      {"%00", std::string(1, '\0')},
      {"", ""},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlDecode(c.text), c.decoded) << c.text;
}

TEST(UrlDecode, FailsWith65001OnSequencesThatAreNoHexNumber) {
  // The last five are the cases a browser never sends: a "%" at the end, a
  // blank (from "+"), a sign or a blank behind the digit.
  for (const char* text : {"%4G", "%G4", "%%41", "%zz", "%", "a%", "%+1", "%-1", "%4+", "% 1"}) {
    auto failure = FailureOf([&] { UrlDecode(text); });
    ASSERT_TRUE(failure) << text;
    EXPECT_EQ(failure->code(), kUrlDecodeCode) << text;
    EXPECT_EQ(failure->description(), "Invalid data passed to UrlDecode() function.");
  }
}

TEST(SplitFieldPairs, KeepsTheNameOfASlotWhoseValueFailsToDecode) {
  EXPECT_THROW(Split("ok=1&name=%zz"), Failure);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[1].value, "1");
  EXPECT_EQ(table[2].name, "name");
  EXPECT_EQ(table[2].value, "");
}

TEST(FieldValue, JoinsMatchesWithoutRegardToCase) {
  struct Case {
    std::string text;
    std::string name;
    std::string value;
  } cases[] = {
      {"a=1&a=&a=3", "A", "1;;3"},
      {"a=&a=2", "a", "2"},
      {"a=1&a=", "a", "1;"},
      {"a=1&&b=2", "b", ""},
      {"a=1&b", "b", ""},
      {"=x&a=b=c", "", "x;"},
      {"a=1", "missing", ""},
      {"Matricula=7", "Matricula", "7"},
      {"MATR%CDCULA=1&matr%EDcula=2", "Matr\xED" "cula", "1;2"},
  };
  for (const Case& c : cases) {
    Split(c.text);
    EXPECT_EQ(FieldValue(table, c.name), c.value) << c.text << " / " << c.name;
  }
}

TEST(FieldValue, FailsWithOverflowFromAnUpperBoundOf32767) {
  Split(std::string(32766, '='));
  EXPECT_EQ(FieldValue(table, "x"), "");
  Split(std::string(32767, '='));
  auto failure = FailureOf([] { FieldValue(table, "x"); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), kOverflowCode);
}

}  // namespace
