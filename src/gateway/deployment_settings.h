// The deployment's settings (QUILMARO_*): what the web server's environment,
// or a FastCGI request's parameters, tell the program about the site. All
// of them are read here, by one function with one rule:
//   - unset and empty are the same: the build's default holds;
//   - a value out of its range is refused, never bent into one: the setting
//     keeps its default and `fault` names the setting, the value and the
//     range in one line. A request whose settings carry a fault ends in the
//     internal error page with that line (CaptureRequest); a FastCGI process
//     whose environment carries one does not start (main).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class RequestVariables;

struct DeploymentSettings {
  DeploymentSettings();  // the build's defaults

  std::string host;      // QUILMARO_HOST: host[:port]; empty: not configured
  std::string scheme;    // QUILMARO_SCHEME, lower-cased; empty: the request's own
  std::string database;  // QUILMARO_DB: an absolute path or a PostgreSQL URI
  std::string admin;     // QUILMARO_ADMIN: the address on the internal error page
  int64_t max_body;      // QUILMARO_MAX_BODY, bytes
  unsigned time_limit;   // QUILMARO_TIME_LIMIT, seconds
  // QUILMARO_SLOW_REQUEST, milliseconds: a request that takes longer leaves
  // a line in the log; 0: none does.
  int64_t slow_request_ms;
  // QUILMARO_STATUS_DIR: the folder of the FastCGI processes' status
  // records (pool_status.h); empty: the processes keep none.
  std::string status_dir;
  // QUILMARO_MAX_CONNECTIONS: the most connections a FastCGI process holds
  // at once; 0: as many as its descriptor limit leaves room for.
  int64_t max_connections = 0;
  // QUILMARO_LOGIN: the expression whose one group takes the student ID out
  // of REMOTE_USER (login_pattern.h); empty: any ID may be looked up.
  std::string login;
  std::string fault;     // the first bad value's line; empty when none is bad
};

// Every setting, from variables (the process environment under CGI; a
// FastCGI request's parameters, then the process environment).
DeploymentSettings ReadDeploymentSettings(const RequestVariables& variables);

// The one setting of that name alone, by the same rule (for a command that
// needs one of them): the fault's line, empty when the value is good or
// unset. A name that is no setting's is a fault too.
std::string ReadDeploymentSetting(const RequestVariables& variables, std::string_view name,
                                  DeploymentSettings& settings);

// One setting as the rule reads it, for a line of its own (quilmaro-check).
struct SettingReading {
  std::string name;   // QUILMARO_...
  bool given;         // set and not empty; otherwise the build's default holds
  std::string value;  // as given, on one line and inert
  std::string fault;  // the line a bad value gives; empty when it holds
};

// Every setting, in the order and by the rule of ReadDeploymentSettings.
std::vector<SettingReading> ReadEachSetting(const RequestVariables& variables);

// Exit status of a FastCGI process that refuses to start on a bad setting
// (sysexits' EX_CONFIG).
inline constexpr int kExitBadSetting = 78;
