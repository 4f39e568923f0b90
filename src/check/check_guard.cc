#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "check/checks.h"
#include "platform/codepage.h"

namespace {

constexpr const char* kJails[] = {"quilmaro", "quilmaro-journal"};

// The program on PATH, as a shell would find it; empty when none is.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

struct Answer {
  std::string out;
  int status = -1;
};

// fail2ban-client's answer to one question, standard error with it; a
// server that does not answer in 10 s is no answer.
Answer Ask(const std::string& client, const std::vector<std::string>& args) {
  Answer answer;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return answer;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char*> argv = {const_cast<char*>(client.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[4096];
  int status = 0;
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.out.append(buffer, n);
    if (std::chrono::steady_clock::now() > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      close(pipe_fds[0]);
      answer.out = "no answer in 10 s";
      return answer;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.out.append(buffer, n);
  close(pipe_fds[0]);
  if (WIFEXITED(status)) answer.status = WEXITSTATUS(status);
  return answer;
}

// fail2ban-client's own line without its time and level.
std::string WhyNot(const std::string& out) {
  std::string line = out.substr(0, out.find('\n'));
  std::smatch m;
  static const std::regex logged(R"(^\S+ \S+ fail2ban\S* +\[\d+\]: \S+ +(.*)$)");
  if (std::regex_match(line, m, logged)) line = m[1];
  return line.empty() ? "no answer" : line;
}

}  // namespace

Verdict CheckLogin(const CheckTarget& target, const std::string& pattern) {
  if (pattern.empty())
    return {true, "login", "off: any student ID may be looked up (QUILMARO_LOGIN unset)"};
  ProgramRun run = RunProgram(target, "POST", "Matricula=100000&Consultar=Consultar", "");
  bool notice = run.out.find(CP1252("tiene que iniciar sesión")) != std::string::npos;
  if (run.status != 0 || !notice)
    return {false, "login",
            "on (QUILMARO_LOGIN " + pattern + "), but a POST without a login did not get the "
            "login notice (exit status " + std::to_string(run.status) + ")"};
  return {true, "login",
          "on: a student may look up their own ID alone (QUILMARO_LOGIN " + pattern +
              "); a POST without a login gets the login notice"};
}

Jail ProbeJail() {
  std::string client = OnPath("fail2ban-client");
  if (client.empty()) return {JailState::kMissing, "fail2ban missing: no fail2ban-client on PATH"};
  if (geteuid() != 0)
    return {JailState::kInactive, "inactive as far as this user can tell: only root may ask the "
                                  "fail2ban server (run quilmaro-check as root)"};
  std::string active, why;
  static const std::regex banned(R"(Currently banned:\s*(\d+))");
  for (const char* jail : kJails) {
    Answer answer = Ask(client, {"status", jail});
    std::smatch m;
    if (answer.status == 0 && std::regex_search(answer.out, m, banned)) {
      active += std::string(active.empty() ? "" : ", ") + jail + " (" + m[1].str() + " banned)";
    } else if (why.empty()) {
      why = std::string(jail) + ": " + WhyNot(answer.out);
    }
  }
  if (active.empty()) return {JailState::kInactive, "inactive: " + why};
  return {JailState::kActive, "active: " + active};
}

Verdict CheckJail(const Jail& jail, bool login_bound) {
  if (jail.state == JailState::kActive || login_bound) return {true, "jail", jail.detail};
  return {false, "jail",
          jail.detail + "; with the login off too, anyone may read every student's hours "
                        "ID after ID (docs/privacy.md)",
          true};
}
