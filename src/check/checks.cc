#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "check/checks.h"
#include "gateway/pool_status.h"
#include "gateway/request.h"

namespace {

bool ReadWhole(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  bytes = text.str();
  return !in.bad();
}

std::string Resolved(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? std::string(real) : path;
}

}  // namespace

std::string ProgramVersion(const std::string& program) {
  std::string bytes;
  if (!ReadWhole(program, bytes)) return "";
  // main.cc keeps this mark in the program.
  const std::string mark = "quilmaro version ";
  size_t at = bytes.find(mark);
  if (at == std::string::npos) return "";
  size_t end = bytes.find('\0', at);
  return bytes.substr(at + mark.size(), end - at - mark.size());
}

State StateOf(const Verdict& verdict) {
  if (verdict.holds) return State::kOk;
  return verdict.warning ? State::kWarning : State::kCritical;
}

const char* StateName(State state) {
  switch (state) {
    case State::kOk: return "OK";
    case State::kWarning: return "WARNING";
    case State::kCritical: return "CRITICAL";
    case State::kUnknown: break;
  }
  return "UNKNOWN";
}

Verdict CheckProgram(const CheckTarget& target) {
  if (access(target.program.c_str(), X_OK) != 0)
    return {false, "program", target.program + ": " + std::strerror(errno)};
  std::string version = ProgramVersion(target.program);
  return {!version.empty(), "program",
          target.program + (version.empty() ? " carries no version: not this program"
                                            : " (version " + version + ")")};
}

Verdict CheckTemplates(const CheckTarget& target) {
  std::string detail;
  for (const char* name : {"arriba.html", "abajo.html"}) {
    std::string path = target.folder + "/" + name;
    std::string bytes;
    if (!ReadWhole(path, bytes))
      return {false, "templates", "cannot read " + path + ": " + std::strerror(errno)};
    std::string resolved = Resolved(path);
    detail += (detail.empty() ? "" : ", ") + path +
              (resolved != path ? " -> " + resolved : "") + " (" +
              std::to_string(bytes.size()) + " bytes)";
    // The program writes no header of its own: the top template's first
    // lines are the response's header block.
    if (std::string(name) == "arriba.html" &&
        (bytes.compare(0, 13, "Content-Type:") != 0 || bytes.find("\r\n\r\n") == std::string::npos))
      return {false, "templates",
              path + " does not begin with a header block (a Content-Type line, then an "
                     "empty line, each ending in CR LF)"};
  }
  return {true, "templates", detail};
}

Verdict CheckHost() {
  // Read as the program reads it, so that the check fails where the program
  // does. The host and the scheme come first among the settings, so a fault
  // in either is the one the settings carry.
  DeploymentSettings settings = ReadDeploymentSettings(ProcessVariables());
  for (const char* name : {"QUILMARO_HOST ", "QUILMARO_SCHEME "})
    if (settings.fault.starts_with(name)) return {false, "host", settings.fault};
  if (settings.host.empty())
    return {false, "host",
            "QUILMARO_HOST is not set: every page would fail; set it as the web server does"};
  if (settings.scheme.empty())
    return {true, "host",
            "the form posts to http://" + settings.host +
                "/cgi-bin/quilmaro/quilmaro.exe, or https:// for a request the web server says "
                "came over TLS (QUILMARO_SCHEME unset)"};
  return {true, "host",
          "the form posts to " + settings.scheme + "://" + settings.host +
              "/cgi-bin/quilmaro/quilmaro.exe" +
              (settings.scheme == "http" ? " (student IDs cross the network in clear text)" : "")};
}

std::vector<Verdict> CheckSettings() {
  std::vector<Verdict> verdicts;
  for (const SettingReading& r : ReadEachSetting(ProcessVariables())) {
    if (!r.fault.empty())
      verdicts.push_back({false, "setting", r.fault + " The program refuses it: every page fails."});
    else if (!r.given)
      verdicts.push_back({true, "setting", r.name + " unset: the build's default holds"});
    else  // a server's URI may carry a password
      verdicts.push_back({true, "setting", r.name + "=" +
                                               (r.name == "QUILMARO_DB" ? ShownDatabase(r.value) : r.value)});
  }
  return verdicts;
}

Verdict CheckSandbox() {
  if (!QUILMARO_SANDBOX) return {true, "sandbox", "left out of this build (QUILMARO_SANDBOX=OFF)"};
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1)
    return {false, "sandbox",
            std::string("Landlock is not available (") + std::strerror(errno) +
                "): requests run with no_new_privs alone; enable it with the kernel's lsm= "
                "parameter",
            true};
  return {true, "sandbox", "Landlock ABI " + std::to_string(abi)};
}
