// A settings file read as systemd reads a unit's EnvironmentFile=
// (systemd.exec(5)): NAME=VALUE lines; '#' or ';' first on a line begins a
// comment; blanks around the name and the value are dropped; an unquoted
// value takes a backslash as the shell does, a backslash at the end of the
// line continues it; '...' keeps every byte, "..." the shell's escapes; no
// $VARIABLE is expanded. A later assignment of a name replaces an earlier.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct EnvironmentAssignment {
  std::string name, value;
  unsigned line;  // where the name begins
};

struct EnvironmentFile {
  std::vector<EnvironmentAssignment> assignments;  // as systemd keeps them, in order
  // Lines systemd passes over, each "LINE: why" (a line with no '=', a name
  // no variable may have, a comment that systemd's versions end apart).
  std::vector<std::string> ignored;
  // Not empty: systemd reads none of the file (a byte that is not UTF-8).
  std::string refused;
};

EnvironmentFile ParseEnvironmentFile(std::string_view text);
