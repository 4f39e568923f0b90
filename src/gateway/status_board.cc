#include "gateway/status_board.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "gateway/status_files.h"
#include "platform/process.h"

namespace {

// A page: the file is mapped whole.
constexpr size_t kRecordFileSize = 4096;
static_assert(sizeof(StatusRecord) <= kRecordFileSize);
// How often the file is looked at for a replacement or removal.
constexpr int64_t kCheckEveryMs = 1000;

template <typename T>
void Store(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

int64_t UnixMs() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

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
  if (FileIsOurs()) unlink(path_.c_str());
  munmap(record_, kRecordFileSize);
}

std::string StatusBoard::Open(const std::string& dir, std::string_view database) {
  if (dir.empty()) return "";
  if (!RemoveEndedRecords(dir)) return Reason("cannot read the folder " + dir);
  path_ = dir + "/" + std::to_string(getpid()) + ".status";
  void* page = mmap(nullptr, kRecordFileSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return Reason("cannot map " + path_);
  record_ = static_cast<StatusRecord*>(page);
  if (!MapNewFile()) {
    std::string error = Reason("cannot create " + path_);
    munmap(record_, kRecordFileSize);
    record_ = nullptr;
    return error;
  }
  database_ = ShownDatabase(database);
  started_ms_ = UnixMs();
  SurviveShrunkPage(record_, &page_lost_);
  Publish();
  return "";
}

bool StatusBoard::MapNewFile() {
  // A file someone put under the name is not written to: made anew (an
  // empty folder put there goes too).
  if (unlink(path_.c_str()) != 0 && errno == EISDIR) rmdir(path_.c_str());
  // O_NOFOLLOW: a link planted in the folder does not send the writes elsewhere.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return false;
  struct stat st;
  bool mapped = fstat(fd, &st) == 0 && ftruncate(fd, kRecordFileSize) == 0 &&
                mmap(record_, kRecordFileSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                     0) != MAP_FAILED;
  close(fd);
  if (!mapped) {
    unlink(path_.c_str());
    return false;
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
  return true;
}

void StatusBoard::Publish() {
  Store(record_->magic[0], '\0');
  std::memcpy(record_->database, database_.c_str(), database_.size() + 1);
  Store(record_->started_ms, started_ms_);
  Store(record_->served, served_);
  Store(record_->pid, static_cast<int64_t>(getpid()));
  // The magic last: a reader that sees it sees the rest.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  std::memcpy(record_->magic, kStatusMagic, sizeof kStatusMagic);
}

bool StatusBoard::FileIsOurs() const {
  struct stat st;
  return stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_ &&
         st.st_size >= static_cast<off_t>(kRecordFileSize);
}

void StatusBoard::BeginRequest(int64_t now_ms) {
  if (record_) Store(record_->request_since_ms, now_ms);
}

void StatusBoard::EndRequest(int64_t now_ms) {
  if (!record_) return;
  ++served_;
  Store(record_->served, served_);
  Store(record_->request_since_ms, int64_t{0});
  if (!page_lost_ && now_ms - checked_ms_ < kCheckEveryMs && now_ms >= checked_ms_) return;
  checked_ms_ = now_ms;
  if (page_lost_ || !FileIsOurs()) {
    page_lost_ = 0;
    // Until a file can be made again the stores go to the private page.
    if (!MapNewFile()) return;
  }
  Publish();  // a file written over in place is mended too
}
