#include "platform/process.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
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

// A long-lived process's watch: the monotonic millisecond past which the
// request under way ends the process (0: none under way), and whether an
// alarm is pending to look at it.
volatile sig_atomic_t watching = 0;
volatile int64_t watch_deadline_ms = 0;
volatile sig_atomic_t alarm_pending = 0;

// The limit's one line, naming the program and the limit: written into the
// handler's buffer when a limit is set, and for a caller that reports a
// limit of its own.
size_t FormatTimeLimitMessage(char* out, size_t size, unsigned seconds) {
  int n = std::snprintf(out, size, "%s: the request was stopped at its time limit of %u s\n",
                        program_name_for_limit, seconds);
  return n < 0 ? 0 : std::min<size_t>(n, size - 1);
}

int64_t MonotonicMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void OnTimeLimit(int) {
  if (watching) {
    alarm_pending = 0;
    int64_t deadline = watch_deadline_ms;
    if (deadline == 0) return;  // the request it was armed for has ended
    int64_t left = deadline - MonotonicMs();
    if (left > 0) {
      // A later request than the one it was armed for: look again at its
      // own deadline.
      alarm_pending = 1;
      alarm(static_cast<unsigned>((left + 999) / 1000));
      return;
    }
  }
  ssize_t ignored = write(STDERR_FILENO, time_limit_message, time_limit_message_size);
  (void)ignored;
  _exit(kExitTimeLimit);
}

size_t page_size;  // for the handler below, which may call nothing that asks
volatile sig_atomic_t reads_past_end = 0;
// The one writable page that survives its file's shrinking, and its flag.
void* volatile surviving_page = nullptr;
volatile int* volatile surviving_hit = nullptr;

// A read of a mapped page past the end of a file that shrank under the
// mapping: a page of zeros is put there and the read goes on. The surviving
// page is put back writable, and its owner told.
void OnBusError(int, siginfo_t* info, void*) {
  if (info->si_code == BUS_ADRERR) {
    uintptr_t page = reinterpret_cast<uintptr_t>(info->si_addr) & ~(page_size - 1);
    bool surviving = reinterpret_cast<void*>(page) == surviving_page;
    if ((surviving || reads_past_end) &&
        mmap(reinterpret_cast<void*>(page), page_size,
             surviving ? PROT_READ | PROT_WRITE : PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      if (surviving) *surviving_hit = 1;
      return;
    }
  }
  signal(SIGBUS, SIG_DFL);  // the fault comes again and ends the process
}

void HandleBusErrors() {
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

}  // namespace

void ReadPastShrunkMappingsAsZeros() {
  reads_past_end = 1;
  HandleBusErrors();
}

void SurviveShrunkPage(void* page, volatile int* hit) {
  surviving_hit = hit;
  surviving_page = page;
  HandleBusErrors();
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
  time_limit_message_size =
      FormatTimeLimitMessage(time_limit_message, sizeof time_limit_message, seconds);
  alarm(seconds);
}

void WatchRequestTime(unsigned limit_seconds) {
  static unsigned message_for = 0;
  if (message_for != limit_seconds) {
    RestartRunningTime(0);  // cancels an alarm of the process's own limit
    message_for = limit_seconds;
    time_limit_message_size =
        FormatTimeLimitMessage(time_limit_message, sizeof time_limit_message, limit_seconds);
    alarm_pending = 0;
  }
  watching = 1;
  unsigned backstop = 2 * limit_seconds;
  watch_deadline_ms = MonotonicMs() + int64_t{backstop} * 1000;
  // An alarm already pending looks at the new deadline when it rings.
  if (!alarm_pending) {
    alarm_pending = 1;
    alarm(backstop);
  }
}

void EndRequestWatch() { watch_deadline_ms = 0; }

std::string TimeLimitMessage(unsigned seconds) {
  char message[sizeof time_limit_message];
  return std::string(message, FormatTimeLimitMessage(message, sizeof message, seconds));
}

size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(limit.rlim_cur);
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
