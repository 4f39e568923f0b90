#include "storage/sqlite/statement_shape.h"

#include <cctype>
#include <limits>

namespace {

bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The index past the quoted text or comment that starts at i, or i when
// none starts there.
size_t SkipQuotedOrComment(std::string_view sql, size_t i) {
  char c = sql[i];
  char close = c == '\'' ? '\'' : c == '"' ? '"' : c == '`' ? '`' : c == '[' ? ']' : 0;
  if (close) {
    for (size_t j = i + 1; j < sql.size(); ++j) {
      if (sql[j] != close) continue;
      if (close != ']' && j + 1 < sql.size() && sql[j + 1] == close) {
        ++j;  // a doubled quote stands for itself
        continue;
      }
      return j + 1;
    }
    return sql.size();
  }
  if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
    size_t end = sql.find('\n', i);
    return end == std::string_view::npos ? sql.size() : end + 1;
  }
  if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
    size_t end = sql.find("*/", i + 2);
    return end == std::string_view::npos ? sql.size() : end + 2;
  }
  return i;
}

}  // namespace

StatementShape ShapeOf(std::string_view sql) {
  StatementShape shape;
  shape.text.reserve(sql.size());
  size_t i = 0;
  while (i < sql.size()) {
    size_t skipped = SkipQuotedOrComment(sql, i);
    if (skipped != i) {
      shape.text.append(sql.substr(i, skipped - i));
      i = skipped;
      continue;
    }
    char c = sql[i];
    if (IsWordChar(c)) {  // a name or keyword, digits in it included
      size_t end = i;
      while (end < sql.size() && IsWordChar(sql[end])) ++end;
      shape.text.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    shape.text.push_back(c);
    ++i;
    if (c != '=') continue;
    size_t at = i;
    while (at < sql.size() && (sql[at] == ' ' || sql[at] == '\t' || sql[at] == '\n' || sql[at] == '\r'))
      ++at;
    bool negative = at < sql.size() && sql[at] == '-';
    size_t digits = at + (negative ? 1 : 0);
    size_t end = digits;
    while (end < sql.size() && std::isdigit(static_cast<unsigned char>(sql[end]))) ++end;
    if (end == digits || (end < sql.size() && (IsWordChar(sql[end]) || sql[end] == '.'))) continue;
    // The value, if it fits: the most negative one has no positive twin.
    uint64_t magnitude = 0;
    bool fits = end - digits <= 19;
    for (size_t k = digits; fits && k < end; ++k) {
      uint64_t next = magnitude * 10 + static_cast<uint64_t>(sql[k] - '0');
      fits = next >= magnitude && next <= uint64_t{std::numeric_limits<int64_t>::max()} + negative;
      magnitude = next;
    }
    if (!fits) continue;
    shape.text.append(sql.substr(i, at - i));
    shape.text.push_back('?');
    shape.numbers.push_back(negative ? static_cast<int64_t>(0 - magnitude)
                                     : static_cast<int64_t>(magnitude));
    i = end;
  }
  return shape;
}
