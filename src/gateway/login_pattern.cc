#include "gateway/login_pattern.h"

#include <regex.h>

namespace {

// A compiled expression, freed with its scope.
class Compiled {
 public:
  explicit Compiled(const std::string& text)
      : ok_(regcomp(&regex_, text.c_str(), REG_EXTENDED) == 0) {}
  ~Compiled() {
    if (ok_) regfree(&regex_);
  }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  bool ok() const { return ok_; }
  regex_t* get() { return &regex_; }

 private:
  regex_t regex_;
  bool ok_;
};

bool IsSixDigits(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool IsLoginPattern(const std::string& text) {
  Compiled regex(text);
  return regex.ok() && regex.get()->re_nsub == 1;
}

std::optional<std::string> LoginStudentId(const std::string& pattern, std::string_view login) {
  Compiled regex(pattern);
  if (!regex.ok() || regex.get()->re_nsub != 1) return std::nullopt;
  // regexec reads up to a NUL: a login with one in it is no login.
  std::string text(login);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  regmatch_t match[2];
  if (regexec(regex.get(), text.c_str(), 2, match, 0) != 0 || match[1].rm_so < 0)
    return std::nullopt;
  std::string id = text.substr(static_cast<size_t>(match[1].rm_so),
                               static_cast<size_t>(match[1].rm_eo - match[1].rm_so));
  if (!IsSixDigits(id)) return std::nullopt;
  return id;
}
