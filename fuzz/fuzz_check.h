// The harnesses' assertion: a property that does not hold is a finding, so it
// ends the run the way a crash does, and libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

[[noreturn]] inline void PropertyViolated(const char* file, int line, const char* condition,
                                          const std::string& detail) {
  std::fprintf(stderr, "\n%s:%d: property violated: %s\n%s\n", file, line, condition,
               detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(condition, detail)                                         \
  do {                                                                        \
    if (!(condition)) PropertyViolated(__FILE__, __LINE__, #condition, detail); \
  } while (0)

// For a harness's loops over whole tables: their branches tell the fuzzer
// nothing about the code under test, and the comparison hooks of a table of
// 32768 slots would cost more than the code they check.
#define FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))

// Bytes as a C-escaped literal, for the messages.
inline std::string Escaped(const std::string& bytes, size_t limit = 400) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (bytes.size() > limit) out += "...";
  return out + "\" (" + std::to_string(bytes.size()) + " bytes)";
}

// Where two texts first differ, with some bytes around it.
inline std::string FirstDifference(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  size_t from = i < 40 ? 0 : i - 40;
  return "first difference at byte " + std::to_string(i) + "\n  got:  " +
         Escaped(got.substr(from, 120)) + "\n  want: " + Escaped(want.substr(from, 120));
}
