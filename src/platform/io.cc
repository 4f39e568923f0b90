#include "platform/io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

void WriteOnce(int fd, std::string_view bytes) {
  ssize_t ignored = write(fd, bytes.data(), bytes.size());
  (void)ignored;
}

size_t ReadSome(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

int64_t RewindableOffset(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND)) return -1;
  return lseek(fd, 0, SEEK_CUR);
}

bool SeekTo(int fd, int64_t offset) {
  return offset >= 0 && lseek(fd, offset, SEEK_SET) == offset;
}

void TruncateAtPosition(int fd) {
  off_t position = lseek(fd, 0, SEEK_CUR);
  if (position >= 0) {
    int ignored = ftruncate(fd, position);
    (void)ignored;
  }
}
