#include "gateway/fastcgi/records.h"

#include <gtest/gtest.h>

#include "support/fastcgi_stream.h"

namespace {

using fcgi_stream::Pair;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FastCgiNameValues, SplitsPairsOfShortAndLongLengthsAndRefusesOverruns) {
  const std::string long_name(200, 'n');
  const std::string long_value(70000, 'v');
  struct Case {
    std::string bytes;
    bool ok;
    Pairs pairs;
  } cases[] = {
      {"", true, {}},
      {Pair("A", "1") + Pair("B", ""), true, {{"A", "1"}, {"B", ""}}},
      {Pair("", ""), true, {{"", ""}}},
      {Pair(long_name, long_value), true, {{long_name, long_value}}},
      {Pair("NUL", std::string("a\0b", 3)), true, {{"NUL", std::string("a\0b", 3)}}},
      // a four-byte length whose top bit is set only marks the form
      {std::string("\x80\x00\x00\x01\x01", 5) + "Nv", true, {{"N", "v"}}},
      {"\x01", false, {}},                                     // no value length
      {"\x01\x01N", false, {}},                                // the value is missing
      {std::string("\x81\x00\x00", 3), false, {}},             // a long length cut short
      {std::string("\xFF\xFF\xFF\xFF\x00", 5) + "x", false, {}},  // 2 GiB name
      {Pair("A", "1") + std::string("\x05\x05", 2) + "abc", false, {}},
      // lengths that would wrap a 32-bit sum
      {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8) + "ab", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<fastcgi::NameValue> parsed;
    bool ok = fastcgi::ParseNameValues(c.bytes, parsed);
    EXPECT_EQ(ok, c.ok) << fcgi_stream::Printable(c.bytes);
    if (!ok || !c.ok) continue;
    Pairs got;
    for (const auto& p : parsed) got.emplace_back(p.name, p.value);
    EXPECT_EQ(got, c.pairs) << fcgi_stream::Printable(c.bytes);
  }
}

TEST(FastCgiNameValues, EncodesAsTheProtocolSpellsIt) {
  for (size_t n : {0u, 1u, 127u, 128u, 65536u}) {
    std::string name(n, 'a'), value(n / 2 + 1, 'b');
    std::string out;
    fastcgi::AppendNameValue(out, name, value);
    EXPECT_EQ(out, Pair(name, value)) << n;
  }
}

TEST(FastCgiRecords, AnswersGetValuesWithOneConnectionOneRequestNoMultiplexing) {
  std::string out;
  ASSERT_TRUE(fastcgi::AnswerGetValues(Pair("FCGI_MPXS_CONNS", "") + Pair("OTHER", "") +
                                           Pair("FCGI_MAX_CONNS", "") + Pair("FCGI_MAX_REQS", ""),
                                       out));
  EXPECT_EQ(fcgi_stream::Printable(out),
            fcgi_stream::Printable(fcgi_stream::Record(
                10, 0,
                Pair("FCGI_MPXS_CONNS", "0") + Pair("FCGI_MAX_CONNS", "1") +
                    Pair("FCGI_MAX_REQS", "1"))));
  std::string refused;
  EXPECT_FALSE(fastcgi::AnswerGetValues("\x05", refused));
}

TEST(FastCgiRecords, EndRequestCarriesTheStatusBigEndian) {
  std::string out;
  fastcgi::AppendEndRequest(out, 0x1234, -2, fastcgi::kUnknownRole);
  EXPECT_EQ(out, fcgi_stream::EndRequest(0x1234, -2, 3));
  fastcgi::RecordHeader h = fastcgi::DecodeHeader(out.data());
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.type, fastcgi::kEndRequest);
  EXPECT_EQ(h.request_id, 0x1234);
  EXPECT_EQ(h.content_length, 8);
  EXPECT_EQ(h.padding_length, 0);
}

}  // namespace
