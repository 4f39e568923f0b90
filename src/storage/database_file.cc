#include "storage/database_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

DatabaseFile ProbeDatabaseFile(const std::string& path) {
  // Without waiting, and reading nothing but a regular file: a FIFO in the
  // database's place would hold the open, or the read, for ever.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {DatabaseFile::kMissing, {}, errno};
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return {DatabaseFile::kNotRegular, {}, 0};
  }
  char head[32];
  ssize_t n = read(fd, head, sizeof head);
  close(fd);
  return {DatabaseFile::kRegular, std::string(head, n > 0 ? static_cast<size_t>(n) : 0), 0};
}
