#include "gateway/fastcgi/outbox.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "gateway/fastcgi/buffer_budget.h"

namespace fastcgi {

namespace {

// Bytes read back from the file per send.
constexpr size_t kFileChunk = 64 * 1024;

size_t SizeOf(const iovec* parts, int count) {
  size_t size = 0;
  for (int i = 0; i < count; ++i) size += parts[i].iov_len;
  return size;
}

}  // namespace

bool Outbox::Append(std::string_view bytes) {
  iovec part = {const_cast<char*>(bytes.data()), bytes.size()};
  return Append(&part, 1);
}

bool Outbox::Append(const iovec* parts, int count) {
  size_t size = SizeOf(parts, count);
  if (size == 0) return true;
  // Once bytes are in the file, what follows goes there too, in order.
  if (!spilled() && in_memory() + size <= kInMemory && ToMemory(parts, count, size)) return true;
  return ToFile(parts, count, size);
}

bool Outbox::ToMemory(const iovec* parts, int count, size_t size) {
  if (budget_ && !budget_->Take(size)) return false;
  charged_ += size;
  for (int i = 0; i < count; ++i)
    memory_.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
  return true;
}

bool Outbox::ToFile(const iovec* parts, int count, size_t size) {
  if (!budget_ || !budget_->TakeSpilled(size)) return false;
  if (file_ < 0) file_ = memfd_create("quilmaro-answer", MFD_CLOEXEC);
  off_t at = static_cast<off_t>(file_end_);
  size_t written = 0;
  while (file_ >= 0 && written < size) {
    // pwritev takes no offset past the parts: the parts left are rebuilt.
    iovec rest[64];
    int n = 0;
    size_t skip = written;
    for (int i = 0; i < count && n < 64; ++i) {
      if (skip >= parts[i].iov_len) {
        skip -= parts[i].iov_len;
        continue;
      }
      rest[n++] = {static_cast<char*>(parts[i].iov_base) + skip, parts[i].iov_len - skip};
      skip = 0;
    }
    ssize_t w = pwritev(file_, rest, n, at + static_cast<off_t>(written));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    written += static_cast<size_t>(w);
  }
  if (written < size) {
    // The file could not take them (no descriptor, no memory): as if never
    // offered; what was written past the end is ignored.
    budget_->GiveSpilled(size);
    if (!spilled() && file_ >= 0) {
      close(file_);
      file_ = -1;
    }
    return false;
  }
  file_end_ += size;
  return true;
}

Outbox::Sent Outbox::SendTo(int fd, uint64_t& sends) {
  while (in_memory() > 0) {
    ssize_t n = send(fd, memory_.data() + memory_at_, in_memory(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ++sends;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::kSocketFull : Sent::kFailed;
    memory_at_ += static_cast<size_t>(n);
  }
  ReleaseMemory();
  char chunk[kFileChunk];
  while (spilled()) {
    ssize_t got = pread(file_, chunk, std::min<uint64_t>(sizeof chunk, file_end_ - file_at_),
                        static_cast<off_t>(file_at_));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Sent::kFailed;
    ssize_t n = send(fd, chunk, static_cast<size_t>(got), MSG_NOSIGNAL | MSG_DONTWAIT);
    ++sends;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::kSocketFull : Sent::kFailed;
    file_at_ += static_cast<uint64_t>(n);
    budget_->GiveSpilled(static_cast<size_t>(n));
  }
  Clear();
  return Sent::kAll;
}

void Outbox::ReleaseMemory() {
  if (budget_) budget_->Give(charged_);
  charged_ = 0;
  // A large batch of answers is not kept for the next.
  if (memory_.capacity() > 64 * 1024) std::string().swap(memory_);
  else memory_.clear();
  memory_at_ = 0;
}

void Outbox::Clear() {
  ReleaseMemory();
  if (file_ >= 0) {
    close(file_);
    file_ = -1;
  }
  if (budget_) budget_->GiveSpilled(file_end_ - file_at_);
  file_at_ = file_end_ = 0;
}

}  // namespace fastcgi
