#include "platform/process.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

void EndProcess(int status) {
  // Every byte already went out by write(2); there is no stdio buffer to flush.
  _exit(status);
}

namespace {

// Formatted when the limit is set: the handler may only write(2) and _exit.
char program_name_for_limit[128];
char time_limit_message[256];
size_t time_limit_message_size = 0;

void OnTimeLimit(int) {
  ssize_t ignored = write(STDERR_FILENO, time_limit_message, time_limit_message_size);
  (void)ignored;
  _exit(kExitTimeLimit);
}

size_t page_size;  // for the handler below, which may call nothing that asks

// A read of a mapped page past the end of a file that shrank under the
// mapping: a page of zeros is put there and the read goes on.
void OnBusError(int, siginfo_t* info, void*) {
  if (info->si_code == BUS_ADRERR) {
    uintptr_t page = reinterpret_cast<uintptr_t>(info->si_addr) & ~(page_size - 1);
    if (mmap(reinterpret_cast<void*>(page), page_size, PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
      return;
  }
  signal(SIGBUS, SIG_DFL);  // the fault comes again and ends the process
}

}  // namespace

void ReadPastShrunkMappingsAsZeros() {
  static const bool installed = [] {
    page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct sigaction action = {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  (void)installed;
}

void LimitRunningTime(const char* program_name, unsigned seconds) {
  std::snprintf(program_name_for_limit, sizeof program_name_for_limit, "%s", program_name);
  struct sigaction action = {};
  action.sa_handler = OnTimeLimit;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  RestartRunningTime(seconds);
}

void RestartRunningTime(unsigned seconds) {
  // The message names the limit that runs now.
  int n = std::snprintf(time_limit_message, sizeof time_limit_message,
                        "%s: the request was stopped at its time limit of %u s\n",
                        program_name_for_limit, seconds);
  time_limit_message_size = n < 0 ? 0 : std::min<size_t>(n, sizeof time_limit_message - 1);
  alarm(seconds);
}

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
