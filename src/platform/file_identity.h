// What shows that a file is the one seen before: another file renamed over
// the path, or the file written in place (its change time moves then, and
// no program can set it back).
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>

inline int64_t Nanoseconds(const struct timespec& t) {
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity IdentityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}
