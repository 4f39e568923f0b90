#include "gateway/pool_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gateway/status_files.h"

namespace {

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool ReadPoolStatus(const std::string& dir, std::vector<ProcessStatus>& processes,
                    std::string& error) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    error = Reason("cannot read the folder " + dir);
    return false;
  }
  while (dirent* e = readdir(d)) {
    pid_t pid = PidOfRecordName(e->d_name);
    if (pid == 0 || !ProcessRuns(pid)) continue;
    // O_NONBLOCK: a FIFO planted under the name does not hold the command.
    int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // Read, not mapped: a file cut short under a mapping would end this
    // command with SIGBUS. The fields are whole words; a counter read as
    // it changes is off by one at most.
    StatusRecord r;
    struct stat st;
    bool whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                 pread(fd, &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r);
    close(fd);
    if (whole && std::memcmp(r.magic, kStatusMagic, sizeof kStatusMagic) == 0 && r.pid == pid) {
      ProcessStatus p;
      p.pid = pid;
      p.started_ms = r.started_ms;
      p.served = r.served;
      p.request_since_ms = r.request_since_ms;
      p.database.assign(r.database, strnlen(r.database, sizeof r.database));
      processes.push_back(p);
    }
  }
  closedir(d);
  std::sort(processes.begin(), processes.end(),
            [](const ProcessStatus& a, const ProcessStatus& b) { return a.pid < b.pid; });
  return true;
}

std::string FormatPoolStatus(const std::vector<ProcessStatus>& processes, int64_t now_ms,
                             int64_t (*database_mtime)(const std::string& database)) {
  size_t busy = 0;
  uint64_t served = 0;
  for (const ProcessStatus& p : processes) {
    busy += p.request_since_ms != 0;
    served += p.served;
  }
  std::string out = std::to_string(processes.size()) +
                    (processes.size() == 1 ? " process, " : " processes, ") +
                    std::to_string(busy) + " busy, " + std::to_string(served) +
                    " requests served\n";
  for (const ProcessStatus& p : processes) {
    std::string current = "idle";
    if (p.request_since_ms != 0) {
      int64_t age = std::max<int64_t>(0, now_ms - p.request_since_ms);
      char text[32];
      std::snprintf(text, sizeof text, "%lld.%03llds", static_cast<long long>(age / 1000),
                    static_cast<long long>(age % 1000));
      current = text;
    }
    int64_t mtime = database_mtime(p.database);
    std::string age = mtime < 0 ? "-" : std::to_string(std::max<int64_t>(0, now_ms / 1000 - mtime)) + "s";
    out += "pid=" + std::to_string(p.pid) + " served=" + std::to_string(p.served) +
           " current=" + current +
           " up=" + std::to_string(std::max<int64_t>(0, (now_ms - p.started_ms) / 1000)) + "s" +
           " database=" + p.database + " database_age=" + age + "\n";
  }
  return out;
}
