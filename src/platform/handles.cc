#include "platform/handles.h"

#include <cerrno>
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

bool SetFilePointerToStart(Handle handle) {
  return lseek(handle, 0, SEEK_SET) == 0;
}

void SetEndOfFile(Handle handle) {
  off_t position = lseek(handle, 0, SEEK_CUR);
  if (position >= 0) {
    int ignored = ftruncate(handle, position);
    (void)ignored;
  }
}
