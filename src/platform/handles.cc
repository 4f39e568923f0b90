#include "platform/handles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

Handle GetStdHandle(int which) {
  return which == kStdInputHandle ? STDIN_FILENO : STDOUT_FILENO;
}

void WriteFile(Handle handle, const char* data, size_t size) {
  ssize_t ignored = write(handle, data, size);
  (void)ignored;
}

size_t ReadFile(Handle handle, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = read(handle, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

int64_t RewindableOffset(Handle handle) {
  struct stat st;
  if (fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  int flags = fcntl(handle, F_GETFL);
  if (flags < 0 || (flags & O_APPEND)) return -1;
  return lseek(handle, 0, SEEK_CUR);
}

bool SeekTo(Handle handle, int64_t offset) {
  return offset >= 0 && lseek(handle, offset, SEEK_SET) == offset;
}

void SetEndOfFile(Handle handle) {
  off_t position = lseek(handle, 0, SEEK_CUR);
  if (position >= 0) {
    int ignored = ftruncate(handle, position);
    (void)ignored;
  }
}
