/*
 * Lists a folder's process records and lays them out as text. ReadPoolStatus picks the files by
 * name and running process, has ReadRecord check each one, and hands over a list sorted by pid.
 * FormatPoolStatus then works from that list alone, with the clock and the database lookup passed
 * in. A record that fails its checks stays in the list with its reason, so one bad file neither
 * hides the others nor stops the command.
 */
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

namespace {

// Why the file's bytes are not a record of that process; empty when they are.
std::string ReadRecord(int dir_fd, const char* name, pid_t pid, StatusRecord& r) {
  // O_NONBLOCK: a FIFO planted under the name does not hold the command.
  int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::string("cannot be opened: ") + std::strerror(errno);
  // Read, not mapped: a file cut short under a mapping would end this
  // command with SIGBUS. The fields are whole words; a counter read as it
  // changes is off by one at most.
  struct stat st;
  std::string why;
  // The order matters: r holds nothing until pread has filled it whole, so its magic and pid are
  // compared only after that. The first check that fails gives the reason.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) why = "not a file";
  else if (pread(fd, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) why = "cut short";
  else if (std::memcmp(r.magic, kStatusMagic, sizeof kStatusMagic) != 0) why = "not a record";
  else if (r.pid != pid) why = "of another process";
  close(fd);
  return why;
}

// Exact whatever the files say: 128 bits hold any sum or difference of
// 64-bit fields.
using Wide = __int128;

std::string Decimal(Wide n) {
  if (n == 0) return "0";
  bool negative = n < 0;
  // Negated as unsigned because the lowest 128-bit value has no positive counterpart in the signed
  // type.
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(n) : n;
  std::string digits;
  for (; u != 0; u /= 10) digits.insert(digits.begin(), static_cast<char>('0' + u % 10));
  return negative ? "-" + digits : digits;
}

// now - then in whole seconds, at least 0.
std::string Age(Wide now, Wide then, Wide unit) {
  // unit is how many steps of now and then make a second: 1000 for milliseconds, 1 for seconds.
  // With 5400, 1000 and 1000 the result is "4". A start later than now, as after a clock set back,
  // gives "0".
  Wide age = now - then;
  return Decimal(age < 0 ? 0 : age / unit);
}

// An age of 2045 ms becomes "2" + ".045" + "s"; without the padding to three digits it would read
// as 2.45 s. The clamp to 0 keeps the remainder within 0 to 999.
std::string Current(const ProcessStatus& p, int64_t now_ms) {
  if (p.request_since_ms == 0) return "idle";
  Wide age = Wide{now_ms} - p.request_since_ms;
  if (age < 0) age = 0;
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(age % 1000));
  return Decimal(age / 1000) + millis + "s";
}

}  // namespace

std::string ShownField(std::string_view text) {
  std::string out;
  // The limit counts bytes of the input, not of the result: 160 control bytes come out as 640
  // characters, then "..." if more follow.
  for (size_t i = 0; i < text.size() && i < kShownField; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so a literal "\x0A" in a field cannot be taken for an escaped
    // newline.
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (text.size() > kShownField) out += "...";
  return out;
}

bool ReadPoolStatus(const std::string& dir, std::vector<ProcessStatus>& processes,
                    std::string& error) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    error = Reason("cannot read the folder " + dir);
    return false;
  }
  while (dirent* e = readdir(d)) {
    pid_t pid = PidOfRecordName(e->d_name);
    // Other names and records left by ended processes are passed over without a line, not shown as
    // unreadable.
    if (pid == 0 || !ProcessRuns(pid)) continue;
    ProcessStatus p;
    p.pid = pid;
    StatusRecord r;
    p.unreadable = ReadRecord(dirfd(d), e->d_name, pid, r);
    if (p.unreadable.empty()) {
      p.started_ms = r.started_ms;
      p.served = r.served;
      p.request_since_ms = r.request_since_ms;
      // strnlen stops at the array's end, since the file may hold no terminating zero.
      p.database.assign(r.database, strnlen(r.database, sizeof r.database));
    }
    processes.push_back(p);
  }
  closedir(d);
  std::sort(processes.begin(), processes.end(),
            [](const ProcessStatus& a, const ProcessStatus& b) { return a.pid < b.pid; });
  return true;
}

std::string FormatPoolStatus(const std::vector<ProcessStatus>& processes, int64_t now_ms,
                             int64_t (*database_mtime)(const std::string& database)) {
  size_t busy = 0, unreadable = 0;
  Wide served = 0;
  std::string lines;
  for (const ProcessStatus& p : processes) {
    lines += "pid=" + std::to_string(p.pid);
    if (!p.unreadable.empty()) {
      ++unreadable;
      lines += " record=unreadable (" + p.unreadable + ")\n";
      continue;
    }
    busy += p.request_since_ms != 0;
    // Summed in 128 bits, so two counters near the 64-bit limit do not wrap the total.
    served += p.served;
    int64_t mtime = database_mtime(p.database);
    lines += " served=" + std::to_string(p.served) + " current=" + Current(p, now_ms) +
             " up=" + Age(now_ms, p.started_ms, 1000) + "s database=" + ShownField(p.database) +
             " database_age=" + (mtime < 0 ? "-" : Age(now_ms / 1000, mtime, 1) + "s") + "\n";
  }
  // The process count includes unreadable records; the busy and served figures leave them out.
  std::string out = std::to_string(processes.size()) +
                    (processes.size() == 1 ? " process, " : " processes, ") +
                    std::to_string(busy) + " busy, " + Decimal(served) + " requests served";
  if (unreadable > 0)
    out += ", " + std::to_string(unreadable) + (unreadable == 1 ? " record" : " records") +
           " unreadable";
  return out + "\n" + lines;
}
