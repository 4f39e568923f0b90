// The connection's buffers: how much is read at a time, and what capacity a
// buffer keeps for the next request. Inside the FastCGI layer only.
#pragma once

#include <cstddef>
#include <string>

#include "gateway/fastcgi/limits.h"

namespace fastcgi {

// Bytes read from the socket at a time.
inline constexpr size_t kReadSize = 64 * 1024;
// Buffers grown past this by one large request are not kept for the next.
inline constexpr size_t kKeptCapacity = 2 * kStreamThreshold;

// The most of a buffer's capacity that a closed connection keeps.
inline constexpr size_t kKeptWhenClosed = 64 * 1024;

inline void Release(std::string& s) {
  if (s.capacity() > kKeptCapacity) std::string().swap(s);
  else s.clear();
}

}  // namespace fastcgi
