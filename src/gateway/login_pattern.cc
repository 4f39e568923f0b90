#include "gateway/login_pattern.h"

#include <regex.h>

#include <memory>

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

// The expression compiled once: the settings are read anew for each request
// (of a FastCGI process too), the text is the same from one to the next, and
// the check of the setting and the lookup ask for it alike. nullptr when it
// does not compile or has not exactly one group.
regex_t* LoginRegex(const std::string& text) {
  static std::string compiled_text;
  static std::unique_ptr<Compiled> compiled;
  if (!compiled || compiled_text != text) {
    compiled = std::make_unique<Compiled>(text);
    compiled_text = text;
  }
  return compiled->ok() && compiled->get()->re_nsub == 1 ? compiled->get() : nullptr;
}

bool IsSixDigits(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool IsLoginPattern(const std::string& text) { return LoginRegex(text) != nullptr; }

std::optional<std::string> LoginStudentId(const std::string& pattern, std::string_view login) {
  regex_t* regex = LoginRegex(pattern);
  if (!regex) return std::nullopt;
  // regexec reads up to a NUL: a login with one in it is no login.
  std::string text(login);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  regmatch_t match[2];
  if (regexec(regex, text.c_str(), 2, match, 0) != 0 || match[1].rm_so < 0)
    return std::nullopt;
  std::string id = text.substr(static_cast<size_t>(match[1].rm_so),
                               static_cast<size_t>(match[1].rm_eo - match[1].rm_so));
  if (!IsSixDigits(id)) return std::nullopt;
  return id;
}
