/*
 * Ties record file names to processes: a name yields a pid, signal 0 tests it, and files of ended
 * processes are removed.
 */
#include "gateway/status_files.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

pid_t PidOfRecordName(const char* name) {
  pid_t pid = 0;
  const char* p = name;
  // The bound stops at nine significant digits, before pid_t could overflow; a tenth then fails
  // the suffix comparison.
  for (; *p >= '0' && *p <= '9' && pid < 100000000; ++p) pid = pid * 10 + (*p - '0');
  if (p == name || std::strcmp(p, ".status") != 0) return 0;
  return pid;
}

// EPERM: it runs, as another user.
bool ProcessRuns(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

bool RemoveEndedRecords(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    pid_t pid = PidOfRecordName(e->d_name);
    if (pid != 0 && pid != getpid() && !ProcessRuns(pid)) unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
  return true;
}
