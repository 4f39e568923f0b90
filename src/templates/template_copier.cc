#include "templates/template_copier.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/failure.h"
#include "platform/file_identity.h"

namespace {

constexpr size_t kChunk = 64 * 1024;
// A line longer than this goes out in pieces rather than being held whole.
constexpr size_t kLongestHeldLine = 1024 * 1024;

class TemplateFile {
 public:
  // Opened without waiting: a FIFO in a template's place would otherwise
  // hold the open until some writer came. Only a regular file is copied; a
  // FIFO or a device (/dev/zero, through a link) has no end to copy.
  // (When the open is refused, the kind is asked too: the sandbox refuses
  // to open a folder at all, which would hide what is wrong.)
  explicit TemplateFile(const std::string& path) {
    struct stat st;
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) {
      int err = errno;
      if (err == EACCES && stat(path.c_str(), &st) == 0) RefuseIrregular(path, st);
      throw SystemFailure(err, "Cannot open " + path);
    }
    if (fstat(fd_, &st_) != 0) st_.st_mode = 0;  // no kind at all: refused below
    if (!S_ISREG(st_.st_mode)) {
      close(fd_);
      RefuseIrregular(path, st_);
    }
  }
  ~TemplateFile() { close(fd_); }
  TemplateFile(const TemplateFile&) = delete;
  TemplateFile& operator=(const TemplateFile&) = delete;

  int fd() const { return fd_; }
  const struct stat& status() const { return st_; }

 private:
  static void RefuseIrregular(const std::string& path, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return;
    if (S_ISDIR(st.st_mode)) throw SystemFailure(EISDIR, "Cannot open " + path);
    throw Failure(EINVAL, "Cannot open " + path + ": Not a regular file");
  }

  int fd_ = -1;
  struct stat st_ {};
};

// A long-lived process copies the same two templates for every request: the
// lines of a small one are kept, and a request asks only for the file's
// identity (one stat) instead of opening and reading it. The file system
// stamps times in steps of a clock tick or more, so a file changed within
// the last moments could change again, in place and to the same size,
// under the same times: such a file is read anew until it has been still
// for longer than any step.
constexpr size_t kLargestKept = 64 * 1024;
constexpr int64_t kStillFor = 2'000'000'000;  // ns

struct KeptTemplate {
  FileIdentity identity;
  std::vector<std::string> lines;
};

// The process's templates by path (the working directory does not change).
// Not a request's state: what any request of the process would read.
std::map<std::string, KeptTemplate>& KeptTemplates() {
  static std::map<std::string, KeptTemplate> kept;
  return kept;
}

int64_t Now() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return Nanoseconds(t);
}

}  // namespace

void CopyTemplate(RequestEnvironment& request, const std::string& path) {
  auto& kept = KeptTemplates();
  auto known = kept.find(path);
  if (known != kept.end()) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        IdentityOf(st) == known->second.identity) {
      for (const std::string& line : known->second.lines) WriteLine(request, line);
      return;
    }
    kept.erase(known);
  }
  int64_t started = Now();
  TemplateFile file(path);
  FileIdentity identity = IdentityOf(file.status());
  bool keep = identity.size <= static_cast<off_t>(kLargestKept) &&
              started - std::max(identity.modified_ns, identity.changed_ns) > kStillFor;
  std::vector<std::string> lines;
  off_t bytes = 0;
  char buffer[kChunk];
  std::string line;
  bool line_open = false;     // some character of the current line was read
  bool after_cr = false;      // the last character was a CR ending a line
  for (;;) {
    ssize_t n = read(file.fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemFailure(errno, "Cannot read " + path);
    }
    if (n == 0) break;
    bytes += n;
    const char* next = buffer;
    const char* end = buffer + n;
    if (after_cr) {
      after_cr = false;
      if (*next == '\n') ++next;  // the LF of a CR LF line end
    }
    while (next < end) {
      const char* cr = static_cast<const char*>(memchr(next, '\r', end - next));
      const char* stop = cr ? cr : end;
      while (next < stop) {
        size_t take = std::min<size_t>(stop - next, kLongestHeldLine - line.size());
        line.append(next, take);
        next += take;
        line_open = true;
        if (line.size() >= kLongestHeldLine) {
          WritePartialLine(request, line);
          line.clear();
        }
      }
      if (!cr) break;
      WriteLine(request, line);
      if (keep) lines.push_back(line);
      line.clear();
      line_open = false;
      next = cr + 1;
      if (next == end)
        after_cr = true;
      else if (*next == '\n')
        ++next;
    }
  }
  if (line_open) {
    WriteLine(request, line);
    if (keep) lines.push_back(line);
  }
  // Kept only when what was read is the whole file the identity describes.
  if (keep && bytes == identity.size) kept[path] = KeptTemplate{identity, std::move(lines)};
}

void WriteTopTemplate(RequestEnvironment& request) { CopyTemplate(request, "arriba.html"); }
void WriteBottomTemplate(RequestEnvironment& request) { CopyTemplate(request, "abajo.html"); }
