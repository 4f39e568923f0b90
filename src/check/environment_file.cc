/*
 * Parses an environment file by systemd's rules, one character at a time through a state machine,
 * and keeps what systemd would pass over so that the caller can report it. A name and a value
 * gather as the states advance, and push() files the pair as an assignment, an ignored line or a
 * refusal of the whole file. Assignments made before a refusal remain in the result, so a caller
 * must look at refused before it uses them.
 */
#include "check/environment_file.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

// A shell variable's name, as systemd takes one from a file.
bool IsName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
      return false;
  return true;
}

// Decodes each sequence and checks its value, not just its shape. 0xC3 0xA9 has one continuation
// byte: 3 << 6 | 0x29 = 0xE9, which passes; 0xC0 0x80 decodes to 0, below the least value for two
// bytes, and fails.
bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
    // 4 marks a byte that cannot start a sequence. The second test refuses a sequence cut off by
    // the end of the text, and keeps the loop below within it.
    if (more == 4 || (more > 0 && i + more >= text.size())) return false;
    unsigned code = more == 0 ? c : c & (0x3f >> more);
    for (size_t k = 1; k <= more; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = code << 6 | (next & 0x3f);
    }
    // Overlong forms, the surrogates and what lies past U+10FFFF.
    static constexpr unsigned kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (code < kLeast[more] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return false;
    i += more + 1;
  }
  return true;
}

// Trailing blanks of a name or of an unquoted value's last stretch.
void TrimAt(std::string& text, size_t blank_from) {
  if (blank_from != std::string::npos) text.resize(blank_from);
}

}  // namespace

EnvironmentFile ParseEnvironmentFile(std::string_view text) {
  // The order matters: the test after the loop takes the range kPreValue to kDoubleEscape as
  // "inside a value".
  enum State { kPreName, kName, kPreValue, kValue, kValueEscape, kSingle, kDouble, kDoubleEscape,
               kComment, kCommentEscape };
  EnvironmentFile file;
  State state = kPreName;
  std::string name, value;
  size_t name_blank = std::string::npos, value_blank = std::string::npos;
  // start is the line where the current name began, and messages give that one even when a quoted
  // value runs over several lines.
  unsigned line = 1, start = 1;
  auto push = [&] {
    TrimAt(name, name_blank);
    // Only an unquoted ending is trimmed. After a closing quote the state is kPreValue, so blanks
    // inside the quotes stay.
    if (state == kValue) TrimAt(value, value_blank);
    if (!IsUtf8(name) || !IsUtf8(value)) {
      // Filling refused also ends the loop, whose condition tests it.
      file.refused = std::to_string(start) + ": not UTF-8";
    } else if (!IsName(name)) {
      file.ignored.push_back(std::to_string(start) + ": \"" + name + "\" is no variable's name");
    } else {
      bool replaced = false;
      for (EnvironmentAssignment& a : file.assignments)
        if (a.name == name) {
          // The last assignment of a name wins, but keeps the place of the first in the list.
          a = {name, value, start};
          replaced = true;
        }
      if (!replaced) file.assignments.push_back({name, value, start});
    }
    name.clear();
    value.clear();
  };
  // A NUL ends the text as its end would, and what was open is settled after the loop.
  for (size_t i = 0; i < text.size() && text[i] != '\0' && file.refused.empty(); ++i) {
    char c = text[i];
    switch (state) {
      case kPreName:
        if (c == '#' || c == ';') {
          state = kComment;
        } else if (!IsBlank(c)) {
          state = kName;
          start = line;
          name_blank = std::string::npos;
          name = c;
        }
        break;
      case kName:
        if (IsLineEnd(c)) {
          file.ignored.push_back(std::to_string(start) + ": no '=' in \"" + name + "\"");
          name.clear();
          state = kPreName;
        } else if (c == '=') {
          state = kPreValue;
          value_blank = std::string::npos;
        } else {
          // Remembers the first blank of a run and forgets it at the next other character. "AB  ="
          // sets name_blank to 2 and is trimmed to "AB"; "A B=" keeps its inner blank, and IsName
          // then turns it down.
          if (!IsBlank(c)) name_blank = std::string::npos;
          else if (name_blank == std::string::npos) name_blank = name.size();
          name += c;
        }
        break;
      case kPreValue:
        if (IsLineEnd(c)) {
          push();
          state = kPreName;
        } else if (c == '\'') {
          state = kSingle;
        } else if (c == '"') {
          state = kDouble;
        } else if (c == '\\') {
          state = kValueEscape;
        } else if (!IsBlank(c)) {
          // From here on quotes are plain characters, since only kPreValue gives them meaning.
          state = kValue;
          value += c;
        }
        break;
      case kValue:
        if (IsLineEnd(c)) {
          push();
          state = kPreName;
        } else if (c == '\\') {
          state = kValueEscape;
          // The escaped character counts as content, so blanks before it are no longer trailing.
          value_blank = std::string::npos;
        } else {
          if (!IsBlank(c)) value_blank = std::string::npos;
          else if (value_blank == std::string::npos) value_blank = value.size();
          value += c;
        }
        break;
      case kValueEscape:  // an escaped line end joins the lines
        state = kValue;
        if (!IsLineEnd(c)) value += c;
        break;
      case kSingle:
        // Going back to kPreValue lets pieces join: 'a' "b" gives ab, the blank between them
        // dropped.
        if (c == '\'') state = kPreValue;
        else value += c;
        break;
      case kDouble:
        if (c == '"') state = kPreValue;
        else if (c == '\\') state = kDoubleEscape;
        else value += c;
        break;
      case kDoubleEscape:  // the shell's: \" \\ \` \$ and a line end; others keep the backslash
        state = kDouble;
        if (c == '"' || c == '\\' || c == '`' || c == '$') value += c;
        else if (c != '\n') value += std::string("\\") + c;
        break;
      case kComment:
        if (c == '\\') state = kCommentEscape;
        else if (IsLineEnd(c)) state = kPreName;
        break;
      case kCommentEscape:
        // systemd 254 and later end the comment at its line; earlier ones
        // take the next line into it.
        if (IsLineEnd(c)) {
          file.ignored.push_back(std::to_string(line) +
                                 ": a comment ends in '\\': systemd before 254 reads line " +
                                 std::to_string(line + 1) + " as comment too");
          state = kPreName;
        } else {
          // Any escaped character but a line end is used up here, so a comment ending in two
          // backslashes is not reported.
          state = kComment;
        }
        break;
    }
    // CR LF counts as one line, at its LF; a lone CR counts as a line too.
    if (c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++line;
  }
  if (!file.refused.empty()) return file;
  if (state == kName) file.ignored.push_back(std::to_string(start) + ": no '=' in \"" + name + "\"");
  // A last line without a line end still counts, and so does a value whose quote was never closed,
  // with what it had gathered.
  if (state >= kPreValue && state <= kDoubleEscape) push();
  return file;
}
