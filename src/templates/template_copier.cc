#include "templates/template_copier.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/failure.h"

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
    if (fstat(fd_, &st) != 0) st.st_mode = 0;  // no kind at all: refused below
    if (!S_ISREG(st.st_mode)) {
      close(fd_);
      RefuseIrregular(path, st);
    }
  }
  ~TemplateFile() { close(fd_); }
  TemplateFile(const TemplateFile&) = delete;
  TemplateFile& operator=(const TemplateFile&) = delete;

  int fd() const { return fd_; }

 private:
  static void RefuseIrregular(const std::string& path, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return;
    if (S_ISDIR(st.st_mode)) throw SystemFailure(EISDIR, "Cannot open " + path);
    throw Failure(EINVAL, "Cannot open " + path + ": Not a regular file");
  }

  int fd_ = -1;
};

}  // namespace

void CopyTemplate(RequestEnvironment& request, const std::string& path) {
  TemplateFile file(path);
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
      line.clear();
      line_open = false;
      next = cr + 1;
      if (next == end)
        after_cr = true;
      else if (*next == '\n')
        ++next;
    }
  }
  if (line_open) WriteLine(request, line);
}

void WriteTopTemplate(RequestEnvironment& request) { CopyTemplate(request, "arriba.html"); }
void WriteBottomTemplate(RequestEnvironment& request) { CopyTemplate(request, "abajo.html"); }
