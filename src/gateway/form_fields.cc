#include "gateway/form_fields.h"

#include <algorithm>
#include <cstdint>

#include "gateway/request.h"
#include "platform/codepage.h"
#include "platform/failure.h"
#include "platform/numbers.h"

namespace {

constexpr size_t kReadChunk = 64 * 1024;

bool ContainsFormEncoding(std::string_view content_type) {
  std::string upper = UpperCaseCp1252(content_type);
  return upper.find("WWW-FORM-URLENCODED") != std::string::npos;
}

// Reads the body in bounded pieces: a declared length is only a promise, so
// nothing is allocated for it before the bytes arrive.
void ReadBody(RequestEnvironment& request) {
  int32_t length = request.content_length;
  if (length <= 0) return;
  int64_t limit = request.settings.max_body;
  if (length > limit)
    throw Failure(kBodyTooLargeCode, "The request body of " + DecimalText(length) +
                                         " bytes is larger than the limit of " +
                                         DecimalText(limit) + " bytes.");
  char buffer[kReadChunk];
  while (request.form_data.size() < static_cast<size_t>(length)) {
    size_t missing = static_cast<size_t>(length) - request.form_data.size();
    size_t n = request.input.Read(buffer, std::min(missing, sizeof buffer));
    // A body cut short would give a shorter value than the one sent (another
    // student's ID among them), so it is refused rather than split.
    if (n == 0)
      throw Failure(kBodyIncompleteCode,
                    "The request body ended after " + DecimalText(request.form_data.size()) +
                        " of " + DecimalText(length) + " bytes.");
    request.form_data.append(buffer, n);
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The characters behind a "%" as a number; a text that is not one is the
// type-mismatch failure. Only hexadecimal digits are read: a blank, a sign or
// nothing at all behind the "%" is no number either.
int HexValue(std::string_view digits) {
  if (digits.empty()) throw TypeMismatchFailure();
  int value = 0;
  for (char c : digits) {
    int d = HexDigit(c);
    if (d < 0) throw TypeMismatchFailure();
    value = value * 16 + d;
  }
  return value;
}

// Whether text is wanted (in capitals already) without regard to case.
// Capitals are byte for byte, so the bytes are compared in place: a table of
// thousands of names is scanned without copying one.
bool SameCapitals(std::string_view text, std::string_view wanted) {
  if (text.size() != wanted.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (UpperCaseCp1252(text[i]) != wanted[i]) return false;
  return true;
}

}  // namespace

void ReadFormInput(RequestEnvironment& request) {
  if (request.REQUEST_METHOD == "POST") {
    ReadBody(request);
    if (ContainsFormEncoding(request.CONTENT_TYPE))
      SplitFieldPairs(request.FieldPairs, request.form_data);
  }
  SplitFieldPairs(request.FieldPairs, request.QUERY_STRING);
}

void SplitFieldPairs(std::vector<FieldPair>& pairs, std::string_view text) {
  size_t k = std::count(text.begin(), text.end(), '=');
  if (k == 0) return;
  size_t first = pairs.size();
  // FieldValue fails on a table whose upper bound reaches 32767, whatever it
  // holds, so slots past that bound are decoded (a bad sequence fails there
  // too) but not kept: a body of "=" alone would cost 64 bytes a byte.
  constexpr size_t kSlotsKept = 32768;
  pairs.resize(std::max(first, std::min(first + k, kSlotsKept)));
  FieldPair beyond;
  // Positions here count from 0; npos plays the part of "not found".
  size_t start = 0;
  for (size_t slot = first; slot < first + k; ++slot) {
    size_t eq = start < text.size() ? text.find('=', start) : std::string_view::npos;
    if (eq == std::string_view::npos) break;
    FieldPair& pair = slot < pairs.size() ? pairs[slot] : beyond;
    pair.name = UrlDecode(text.substr(start, eq - start));
    size_t amp = text.find('&', eq);
    if (amp == std::string_view::npos) amp = text.size();
    pair.value = UrlDecode(text.substr(eq + 1, amp - eq - 1));
    start = amp + 1;
  }
}

std::string UrlDecode(std::string_view text) {
  if (text.empty()) return {};
  std::string plus_decoded(text);
  std::replace(plus_decoded.begin(), plus_decoded.end(), '+', ' ');
  std::string_view in = plus_decoded;
  std::string out;
  out.reserve(in.size());
  try {
    // Output grows behind the input, so a decoded character is never read
    // again: %2541 gives %41.
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '%') {
        out.push_back(in[i]);
        continue;
      }
      size_t taken = std::min<size_t>(2, in.size() - i - 1);
      out.push_back(static_cast<char>(HexValue(in.substr(i + 1, taken))));
      i += taken;
    }
  } catch (const Failure& failure) {
    if (failure.code() != kTypeMismatchCode) throw;
    throw Failure(kUrlDecodeCode, "Invalid data passed to UrlDecode() function.");
  }
  return out;
}

std::string FieldValue(const std::vector<FieldPair>& pairs, std::string_view name) {
  // The table is scanned with a signed 16-bit counter, which cannot reach an
  // upper bound of 32767.
  if (pairs.size() - 1 >= 32767) throw OverflowFailure();
  std::string wanted = UpperCaseCp1252(name);
  std::string result;
  for (size_t i = 1; i < pairs.size(); ++i) {
    if (!SameCapitals(pairs[i].name, wanted)) continue;
    if (result.empty()) {
      result = pairs[i].value;
    } else {
      result += ";";
      result += pairs[i].value;
    }
  }
  return result;
}
