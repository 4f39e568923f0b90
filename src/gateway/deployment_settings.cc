#include "gateway/deployment_settings.h"

#include <cstdio>
#include <optional>

#include "gateway/login_pattern.h"
#include "gateway/request.h"
#include "storage/database_setting.h"

namespace {

// A whole number from low to high: digits only, as an administrator writes
// it. A sign, a blank or a unit ("1M", "30s") is refused rather than read
// as its leading digits, which would turn "1M" into a limit of 1 byte.
std::optional<int64_t> WholeNumber(std::string_view text, int64_t low, int64_t high) {
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > high) return std::nullopt;
  }
  if (value < low) return std::nullopt;
  return value;
}

bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool IsAddressCharacter(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.';
}

// A host name or an IPv4 address, or an IPv6 address in brackets; then an
// optional ":port". It is written into the form's target as it is, so a
// scheme, a path or a blank in it would send the form elsewhere.
bool TakeHost(std::string_view text, DeploymentSettings& s) {
  size_t end;
  if (text.front() == '[') {
    end = text.find(']');
    if (end == std::string_view::npos || end == 1) return false;
    for (char c : text.substr(1, end - 1))
      if (!IsAddressCharacter(c)) return false;
    ++end;
  } else {
    end = 0;
    while (end < text.size() && IsHostCharacter(text[end])) ++end;
    if (end == 0 || text[0] == '.' || text[0] == '-') return false;
  }
  if (end < text.size()) {
    if (text[end] != ':' || !WholeNumber(text.substr(end + 1), 1, 65535)) return false;
  }
  s.host = text;
  return true;
}

// Scheme names are case-insensitive; kept in small letters.
bool TakeScheme(std::string_view text, DeploymentSettings& s) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower != "http" && lower != "https") return false;
  s.scheme = lower;
  return true;
}

// A relative path would be read from whatever folder the web server starts
// the program in, which differs from one server to the next. A setting that
// names a server is the backend table's to tell.
bool TakeDatabase(std::string_view text, DeploymentSettings& s) {
  if (text.front() != '/' && !NamesDatabaseServer(text)) return false;
  s.database = text;
  return true;
}

// The address goes into a mailto link and the page's text as it is: a blank,
// a quote or an angle bracket would break the link.
bool TakeAdmin(std::string_view text, DeploymentSettings& s) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '"' || c == '<' || c == '>') return false;
  }
  s.admin = text;
  return true;
}

// The request body is at most what a signed 32-bit CONTENT_LENGTH can say.
bool TakeMaxBody(std::string_view text, DeploymentSettings& s) {
  std::optional<int64_t> bytes = WholeNumber(text, 1, 2147483647);
  if (bytes) s.max_body = *bytes;
  return bytes.has_value();
}

bool TakeTimeLimit(std::string_view text, DeploymentSettings& s) {
  std::optional<int64_t> seconds = WholeNumber(text, 1, 3600);
  if (seconds) s.time_limit = static_cast<unsigned>(*seconds);
  return seconds.has_value();
}

bool TakeSlowRequest(std::string_view text, DeploymentSettings& s) {
  std::optional<int64_t> ms = WholeNumber(text, 0, 3600000);
  if (ms) s.slow_request_ms = *ms;
  return ms.has_value();
}

bool TakeMaxConnections(std::string_view text, DeploymentSettings& s) {
  std::optional<int64_t> n = WholeNumber(text, 1, 1000000);
  if (n) s.max_connections = *n;
  return n.has_value();
}

// Read by the command that shows the records as well as by the processes,
// whatever folder each was started in.
bool TakeStatusDir(std::string_view text, DeploymentSettings& s) {
  if (text.front() != '/') return false;
  s.status_dir = text;
  return true;
}

bool TakeLogin(std::string_view text, DeploymentSettings& s) {
  std::string pattern(text);
  if (!IsLoginPattern(pattern)) return false;
  s.login = pattern;
  return true;
}

struct Rule {
  const char* name;
  const char* range;  // what is accepted, as the fault's line says it
  bool (*take)(std::string_view text, DeploymentSettings& settings);
};

constexpr Rule kRules[] = {
    {"QUILMARO_HOST", "a host name or address with an optional :port", TakeHost},
    {"QUILMARO_SCHEME", "http or https", TakeScheme},
    {"QUILMARO_DB", "an absolute path or a postgresql:// URI", TakeDatabase},
    {"QUILMARO_ADMIN", "an e-mail address without blanks, quotes or angle brackets", TakeAdmin},
    {"QUILMARO_MAX_BODY", "a whole number of bytes from 1 to 2147483647", TakeMaxBody},
    {"QUILMARO_TIME_LIMIT", "a whole number of seconds from 1 to 3600", TakeTimeLimit},
    {"QUILMARO_SLOW_REQUEST", "a whole number of milliseconds from 0 (off) to 3600000",
     TakeSlowRequest},
    {"QUILMARO_STATUS_DIR", "an absolute path", TakeStatusDir},
    {"QUILMARO_MAX_CONNECTIONS", "a whole number of connections from 1 to 1000000",
     TakeMaxConnections},
    {"QUILMARO_LOGIN", "a POSIX extended regular expression with exactly one group", TakeLogin},
};

// The value as the fault's line shows it: on one line, inert in a page (the
// internal error page writes its text unescaped) and not too long to read.
std::string Shown(std::string_view value) {
  constexpr size_t kShown = 80;
  std::string out;
  for (size_t i = 0; i < value.size() && i < kShown; ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (value.size() > kShown) out += "...";
  return out;
}

}  // namespace

DeploymentSettings::DeploymentSettings()
    : host(QUILMARO_DEFAULT_HOST),
      database(QUILMARO_DEFAULT_DB),
      admin(QUILMARO_DEFAULT_ADMIN),
      max_body(QUILMARO_DEFAULT_MAX_BODY),
      time_limit(QUILMARO_DEFAULT_TIME_LIMIT),
      slow_request_ms(0) {}

namespace {

std::string FaultLine(const Rule& rule, std::string_view value) {
  return std::string(rule.name) + " is \"" + Shown(value) + "\", not " + rule.range + ".";
}

// The one rule, setting by setting: each given value is taken into settings
// or refused; seen(rule, value, taken) hears of each (value empty: unset).
template <class Seen>
void TakeEach(const RequestVariables& variables, DeploymentSettings& settings, Seen seen) {
  for (const Rule& rule : kRules) {
    std::optional<std::string_view> value = variables.Find(rule.name);
    if (!value || value->empty()) {
      seen(rule, std::string_view(), true);
      continue;
    }
    seen(rule, *value, rule.take(*value, settings));
  }
}

}  // namespace

DeploymentSettings ReadDeploymentSettings(const RequestVariables& variables) {
  DeploymentSettings settings;
  TakeEach(variables, settings, [&](const Rule& rule, std::string_view value, bool taken) {
    if (!taken && settings.fault.empty()) settings.fault = FaultLine(rule, value);
  });
  return settings;
}

std::string ReadDeploymentSetting(const RequestVariables& variables, std::string_view name,
                                  DeploymentSettings& settings) {
  for (const Rule& rule : kRules) {
    if (rule.name != name) continue;
    std::optional<std::string_view> value = variables.Find(rule.name);
    if (!value || value->empty() || rule.take(*value, settings)) return "";
    return FaultLine(rule, *value);
  }
  return std::string(name) + " is no setting.";
}

std::vector<SettingReading> ReadEachSetting(const RequestVariables& variables) {
  DeploymentSettings settings;
  std::vector<SettingReading> readings;
  TakeEach(variables, settings, [&](const Rule& rule, std::string_view value, bool taken) {
    readings.push_back({rule.name, !value.empty(), Shown(value), taken ? "" : FaultLine(rule, value)});
  });
  return readings;
}
