#include "storage/file_kind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

FileKind DatabaseFileKind(const std::string& path) {
  // Without waiting, and reading nothing but a regular file: a FIFO in the
  // database's place would hold the open, or the read, for ever.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return FileKind::kMissing;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return FileKind::kNotRegular;
  }
  char header[32] = {};
  ssize_t n = read(fd, header, sizeof header);
  close(fd);
  if (n >= 16 && std::memcmp(header, "SQLite format 3", 16) == 0) return FileKind::kSqlite;
  // Jet 3 and Jet 4 files say "Standard Jet DB", ACE files "Standard ACE DB",
  // after a four-byte page signature.
  if (n >= 19 && (std::memcmp(header + 4, "Standard Jet DB", 15) == 0 ||
                  std::memcmp(header + 4, "Standard ACE DB", 15) == 0))
    return FileKind::kAccess;
  return FileKind::kOther;
}

bool IsPostgresUri(std::string_view setting) {
  return setting.starts_with("postgresql://") || setting.starts_with("postgres://");
}
