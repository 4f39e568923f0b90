// The bytes of a connection that its peer has not read yet: answers that
// found the socket full. They wait in memory, charged to the process's
// budget, up to kInMemory; what follows goes to a memory file of the
// connection's own (memfd: no path, so nothing the sandbox must allow, and
// outside the heap), charged as spilled. The page that wrote them has ended
// by then, and the process serves others while the peer reads.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fastcgi {

class BufferBudget;

class Outbox {
 public:
  // Bytes kept in memory before the rest goes to the file.
  static constexpr size_t kInMemory = 512 * 1024;

  Outbox() = default;
  ~Outbox() { Clear(); }
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  void set_budget(BufferBudget* budget) { budget_ = budget; }
  bool empty() const { return memory_.size() == memory_at_ && file_at_ == file_end_; }
  // Bytes waiting in memory.
  size_t in_memory() const { return memory_.size() - memory_at_; }
  // Some of the bytes waiting are in the file.
  bool spilled() const { return file_at_ != file_end_; }

  // Queues the bytes after those already waiting; false when neither the
  // memory nor a file can take them (nothing is queued then).
  bool Append(const ::iovec* parts, int count);
  bool Append(std::string_view bytes);

  enum class Sent { kAll, kSocketFull, kFailed };
  // Sends what waits, without waiting for the socket; sends counts the calls.
  Sent SendTo(int fd, uint64_t& sends);
  // Drops what waits and gives its room back.
  void Clear();

 private:
  bool ToMemory(const ::iovec* parts, int count, size_t size);
  bool ToFile(const ::iovec* parts, int count, size_t size);
  void ReleaseMemory();

  BufferBudget* budget_ = nullptr;
  std::string memory_;
  size_t memory_at_ = 0;
  size_t charged_ = 0;  // memory_'s bytes taken from the budget
  int file_ = -1;
  uint64_t file_at_ = 0;   // the first byte not yet sent
  uint64_t file_end_ = 0;  // the end of what was written
};

}  // namespace fastcgi
