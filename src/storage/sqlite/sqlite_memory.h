// SQLite's memory in a process that serves one request. Compiling the three
// statements makes some two thousand allocations, nearly all small and short
// lived; a general allocator spends more on them, in a fresh process, than
// the arena below, which hands out blocks of a few sizes from one region and
// takes them back onto a list per size.
#pragma once

#include <cstddef>

// Makes SQLite allocate from the process's arena (and from malloc once that
// is spent). To be called before SQLite is first used.
void UseArenaForSqlite();

// In a long-lived process: from here the arena's region gives out at most
// room bytes more (blocks freed back onto its lists are still reused); what
// SQLite needs beyond that comes from malloc, which gives it back after a
// large request, where the region's pages, once touched, would stay resident.
void BoundSqliteArena(size_t room);

// The allocator. Every block carries its size class in the 8 bytes before
// it; a block larger than the largest class, or asked for once the region
// is spent, comes from malloc. Blocks are 8-byte aligned, as SQLite needs.
class SizeClassArena {
 public:
  SizeClassArena(char* region, size_t size) : region_(region), size_(size) {}

  void* Allocate(size_t n);
  void Release(void* block);
  void* Resize(void* block, size_t n);
  static size_t UsableSize(const void* block);
  static size_t RoundUp(size_t n);  // the usable size Allocate(n) gives
  void Bound(size_t room) { size_ = used_ + room < size_ ? used_ + room : size_; }

 private:
  static constexpr int kClasses = 61;  // 0 is unused; 1 to 60
  char* region_;
  size_t size_;
  size_t used_ = 0;
  void* free_[kClasses] = {};
};
