#include "storage/sqlite/sqlite_memory.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Classes: 16-byte steps up to 512 bytes (1 to 32), then four to each
// doubling up to 64 KiB (33 to 60), so that no block wastes more than a
// quarter of itself above 512 bytes.
constexpr size_t kLargestClassSize = 64 * 1024;
constexpr uint32_t kFromMalloc = 0;
constexpr size_t kHeader = 8;

uint32_t ClassOf(size_t n) {
  if (n <= 512) return static_cast<uint32_t>((n + 15) / 16);
  size_t v = n - 1;
  int b = 63 - __builtin_clzll(v);  // 2^b <= v, b >= 9
  uint32_t quarter = static_cast<uint32_t>((v >> (b - 2)) & 3);
  return 33 + static_cast<uint32_t>(b - 9) * 4 + quarter;
}

size_t ClassSize(uint32_t c) {
  if (c <= 32) return c * 16;
  uint32_t k = c - 33;
  int b = 9 + static_cast<int>(k / 4);
  return (size_t{1} << b) + (size_t{k % 4 + 1} << (b - 2));
}

// The header: the class in the low 32 bits; for a block from malloc, the
// size asked for in the high 32 bits.
uint64_t& HeaderOf(const void* block) {
  return *reinterpret_cast<uint64_t*>(const_cast<char*>(static_cast<const char*>(block)) - kHeader);
}

}  // namespace

void* SizeClassArena::Allocate(size_t n) {
  if (n == 0) n = 1;
  if (n <= kLargestClassSize) {
    uint32_t c = ClassOf(n);
    if (void* block = free_[c]) {
      free_[c] = *static_cast<void**>(block);
      return block;
    }
    size_t need = kHeader + ClassSize(c);
    if (size_ - used_ >= need) {
      char* block = region_ + used_ + kHeader;
      used_ += need;
      HeaderOf(block) = c;
      return block;
    }
  }
  if (n > UINT32_MAX) return nullptr;
  char* raw = static_cast<char*>(malloc(kHeader + n));
  if (!raw) return nullptr;
  char* block = raw + kHeader;
  HeaderOf(block) = (uint64_t{n} << 32) | kFromMalloc;
  return block;
}

void SizeClassArena::Release(void* block) {
  if (!block) return;
  uint32_t c = static_cast<uint32_t>(HeaderOf(block));
  if (c == kFromMalloc) {
    free(static_cast<char*>(block) - kHeader);
    return;
  }
  *static_cast<void**>(block) = free_[c];
  free_[c] = block;
}

void* SizeClassArena::Resize(void* block, size_t n) {
  if (!block) return Allocate(n);
  size_t old = UsableSize(block);
  if (n <= old && static_cast<uint32_t>(HeaderOf(block)) != kFromMalloc) return block;
  void* moved = Allocate(n);
  if (!moved) return nullptr;
  memcpy(moved, block, old < n ? old : n);
  Release(block);
  return moved;
}

size_t SizeClassArena::UsableSize(const void* block) {
  if (!block) return 0;
  uint64_t header = HeaderOf(block);
  uint32_t c = static_cast<uint32_t>(header);
  return c == kFromMalloc ? static_cast<size_t>(header >> 32) : ClassSize(c);
}

size_t SizeClassArena::RoundUp(size_t n) {
  if (n == 0) n = 1;
  return n <= kLargestClassSize ? ClassSize(ClassOf(n)) : (n + 7) & ~size_t{7};
}

namespace {

// The region is untouched until used: only the pages given out cost the
// process anything.
constexpr size_t kRegionSize = 8 * 1024 * 1024;
alignas(4096) char region[kRegionSize];
SizeClassArena arena(region, kRegionSize);

void* Malloc(int n) { return arena.Allocate(static_cast<size_t>(n)); }
void Free(void* block) { arena.Release(block); }
void* Realloc(void* block, int n) { return arena.Resize(block, static_cast<size_t>(n)); }
int Size(void* block) { return static_cast<int>(SizeClassArena::UsableSize(block)); }
int Roundup(int n) { return static_cast<int>(SizeClassArena::RoundUp(static_cast<size_t>(n))); }
// SQLite calls it once, when a request first uses it (a GET never does).
// Where the kernel backs memory with huge pages by default, the first block
// would cost the zeroing of 2 MiB.
int Init(void*) {
  madvise(region, kRegionSize, MADV_NOHUGEPAGE);
  return SQLITE_OK;
}
void Shutdown(void*) {}

}  // namespace

void UseArenaForSqlite() {
  static const sqlite3_mem_methods methods = {Malloc, Free, Realloc, Size, Roundup, Init, Shutdown,
                                              nullptr};
  sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
  // Each connection's lookaside slots, SQLite's own fast path for small
  // blocks, would be touched whole when the connection opens; the arena is
  // as fast and touches only what is used.
  sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
}

void BoundSqliteArena(size_t room) { arena.Bound(room); }
