// QUILMARO_LOGIN: a POSIX extended regular expression with one group, which
// takes the student ID out of the login that the web server authenticated
// (REMOTE_USER). The program never sees a password: whoever reaches it with
// a login has been let in by the server's own authentication.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Whether text compiles as an extended expression with exactly one group.
bool IsLoginPattern(const std::string& text);

// The six digits that the pattern's group captures from login; nothing when
// the pattern does not match it or the group holds anything but six digits.
std::optional<std::string> LoginStudentId(const std::string& pattern, std::string_view login);
