#include "gateway/pool_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>


namespace {

// A page: the file is mapped whole.
constexpr size_t kRecordFileSize = 4096;
static_assert(sizeof(StatusRecord) <= kRecordFileSize);

template <typename T>
void Store(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

template <typename T>
T Load(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

int64_t UnixMs() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// The pid of a file named "PID.status"; 0 for any other name.
pid_t PidOfName(const char* name) {
  pid_t pid = 0;
  const char* p = name;
  for (; *p >= '0' && *p <= '9' && pid < 100000000; ++p) pid = pid * 10 + (*p - '0');
  if (p == name || std::strcmp(p, ".status") != 0) return 0;
  return pid;
}

// EPERM: it runs, as another user.
bool Runs(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string ShownDatabase(std::string_view database) {
  std::string shown;
  // A URI (a database server's) is shown without its user part, where a
  // password may stand, and without its parameters.
  if (database.find("://") != std::string_view::npos) {
    size_t start = database.find("://") + 3;
    size_t end = database.find_first_of("/?", start);
    std::string_view authority = database.substr(start, end - start);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view path =
        end == std::string_view::npos ? std::string_view() : database.substr(end);
    path = path.substr(0, path.find('?'));
    shown = std::string(database.substr(0, start)) + std::string(authority) + std::string(path);
  } else {
    shown = database;
  }
  shown.resize(std::min(shown.size(), sizeof(StatusRecord::database) - 1));
  // One line per process in the view, whatever the path holds.
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return shown;
}

StatusBoard::~StatusBoard() {
  if (!record_) return;
  Store(record_->pid, int64_t{0});
  // Under the process's own confinement the removal may be refused: the
  // ended mark keeps the record out of the view, and the next process
  // started removes the file.
  unlink(path_.c_str());
  munmap(record_, kRecordFileSize);
}

std::string StatusBoard::Open(const std::string& dir, std::string_view database) {
  if (dir.empty()) return "";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      pid_t pid = PidOfName(e->d_name);
      if (pid != 0 && pid != getpid() && !Runs(pid)) unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
  } else {
    return Reason("cannot read the folder " + dir);
  }
  std::string path = dir + "/" + std::to_string(getpid()) + ".status";
  // O_NOFOLLOW: a link planted in the folder does not send the writes elsewhere.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return Reason("cannot create " + path);
  void* page = MAP_FAILED;
  if (ftruncate(fd, kRecordFileSize) == 0)
    page = mmap(nullptr, kRecordFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  std::string error = page == MAP_FAILED ? Reason("cannot map " + path) : "";
  close(fd);
  if (page == MAP_FAILED) {
    unlink(path.c_str());
    return error;
  }
  record_ = static_cast<StatusRecord*>(page);
  path_ = path;
  std::string shown = ShownDatabase(database);
  std::memcpy(record_->database, shown.c_str(), shown.size() + 1);
  record_->started_ms = UnixMs();
  record_->pid = getpid();
  // The magic last: a reader that sees it sees the rest.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  std::memcpy(record_->magic, kStatusMagic, sizeof kStatusMagic);
  return "";
}

void StatusBoard::BeginRequest(int64_t now_ms) {
  if (record_) Store(record_->request_since_ms, now_ms);
}

void StatusBoard::EndRequest() {
  if (!record_) return;
  Store(record_->served, Load(record_->served) + 1);
  Store(record_->request_since_ms, int64_t{0});
}

bool ReadPoolStatus(const std::string& dir, std::vector<ProcessStatus>& processes,
                    std::string& error) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    error = Reason("cannot read the folder " + dir);
    return false;
  }
  while (dirent* e = readdir(d)) {
    pid_t pid = PidOfName(e->d_name);
    if (pid == 0 || !Runs(pid)) continue;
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
