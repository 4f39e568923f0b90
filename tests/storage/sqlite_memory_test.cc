#include "storage/sqlite/sqlite_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

bool Within(const SizeClassArena&, const std::vector<char>& region, const void* p) {
  auto* c = static_cast<const char*>(p);
  return c >= region.data() && c < region.data() + region.size();
}

TEST(SizeClassArena, GivesAlignedBlocksOfAtLeastTheSizeAskedWithLittleWaste) {
  std::vector<char> region(1 << 20);
  SizeClassArena arena(region.data(), region.size());
  for (size_t n : {1, 8, 15, 16, 17, 100, 512, 513, 640, 641, 1000, 4096, 4200, 65535, 65536}) {
    void* p = arena.Allocate(n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << n;
    EXPECT_TRUE(Within(arena, region, p)) << n;
    size_t usable = SizeClassArena::UsableSize(p);
    EXPECT_EQ(usable, SizeClassArena::RoundUp(n)) << n;
    EXPECT_GE(usable, n);
    EXPECT_LE(usable, n <= 512 ? n + 15 : n + n / 4 + 1) << n;
    memset(p, 0xA5, usable);  // the whole usable size is the caller's
  }
}

TEST(SizeClassArena, TakesFreedBlocksBackAndKeepsContentsWhenResizing) {
  std::vector<char> region(1 << 20);
  SizeClassArena arena(region.data(), region.size());
  void* a = arena.Allocate(100);
  void* b = arena.Allocate(100);
  arena.Release(a);
  EXPECT_EQ(arena.Allocate(110), a);  // the same class, last freed first
  arena.Release(nullptr);

  memcpy(b, "abcdefgh", 8);
  EXPECT_EQ(arena.Resize(b, 112), b);  // still fits its class
  void* c = arena.Resize(b, 5000);
  ASSERT_NE(c, b);
  EXPECT_EQ(memcmp(c, "abcdefgh", 8), 0);
  EXPECT_EQ(arena.Allocate(100), b);  // the old block was given back
  EXPECT_NE(arena.Resize(nullptr, 10), nullptr);
}

// Beyond its region, and above its largest class, the arena takes memory
// from malloc: nothing fails while malloc does not.
TEST(SizeClassArena, FallsBackToMallocWhenSpentOrForLargeBlocks) {
  std::vector<char> region(4096);
  SizeClassArena arena(region.data(), region.size());
  std::vector<void*> blocks;
  for (int i = 0; i < 100; ++i) {
    void* p = arena.Allocate(200);
    ASSERT_NE(p, nullptr);
    memset(p, i, 200);
    blocks.push_back(p);
  }
  EXPECT_TRUE(Within(arena, region, blocks.front()));
  EXPECT_FALSE(Within(arena, region, blocks.back()));
  EXPECT_EQ(SizeClassArena::UsableSize(blocks.back()), 200u);

  void* large = arena.Allocate(1 << 20);
  ASSERT_NE(large, nullptr);
  EXPECT_FALSE(Within(arena, region, large));
  memset(large, 1, 1 << 20);
  void* larger = arena.Resize(large, 2 << 20);
  ASSERT_NE(larger, nullptr);
  EXPECT_EQ(static_cast<char*>(larger)[(1 << 20) - 1], 1);
  arena.Release(larger);

  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(static_cast<unsigned char*>(blocks[i])[199], i) << i;
    arena.Release(blocks[i]);
  }
}

// Once bounded, the region gives out no more than the room left; freed
// blocks are still taken back, and the rest comes from malloc.
TEST(SizeClassArena, BoundedRegionGivesOnlyItsRoomThenReusesFreedBlocks) {
  std::vector<char> region(1 << 20);
  SizeClassArena arena(region.data(), region.size());
  void* before = arena.Allocate(100);
  arena.Bound(2 * (8 + 112));  // two blocks of 100 bytes, with their headers
  void* a = arena.Allocate(100);
  void* b = arena.Allocate(100);
  void* beyond = arena.Allocate(100);
  EXPECT_TRUE(Within(arena, region, a));
  EXPECT_TRUE(Within(arena, region, b));
  EXPECT_FALSE(Within(arena, region, beyond));
  arena.Release(before);
  EXPECT_EQ(arena.Allocate(100), before);
  void* small = arena.Allocate(16);
  EXPECT_FALSE(Within(arena, region, small));
  arena.Bound(1 << 20);  // a bound never widens the region again
  void* later = arena.Allocate(16);
  EXPECT_FALSE(Within(arena, region, later));
  for (void* p : {a, b, beyond, before, small, later}) arena.Release(p);
}

}  // namespace
