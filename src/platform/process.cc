#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

void EndProcess(int status) {
  // Every byte already went out by write(2); there is no stdio buffer to flush.
  _exit(status);
}

namespace {

// Formatted when the limit is set: the handler may only write(2) and _exit.
char time_limit_message[256];
size_t time_limit_message_size = 0;

void OnTimeLimit(int) {
  ssize_t ignored = write(STDERR_FILENO, time_limit_message, time_limit_message_size);
  (void)ignored;
  _exit(kExitTimeLimit);
}

}  // namespace

void LimitRunningTime(const char* program_name, unsigned seconds) {
  int n = std::snprintf(time_limit_message, sizeof time_limit_message,
                        "%s: the request was stopped at its time limit of %u s\n", program_name,
                        seconds);
  time_limit_message_size = n < 0 ? 0 : std::min<size_t>(n, sizeof time_limit_message - 1);
  struct sigaction action = {};
  action.sa_handler = OnTimeLimit;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  alarm(seconds);
}

void RestartRunningTime(unsigned seconds) { alarm(seconds); }

std::string ProgramFolder() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

void ReplaceWithCompanion(const char* name, char** argv) {
  std::string path = ProgramFolder() + "/" + name;
  execv(path.c_str(), argv);
}
