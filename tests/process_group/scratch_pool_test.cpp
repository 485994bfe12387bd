// The collectives' scratch memory, whose large blocks are kept between
// calls.
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ucx_process_group/scratch_pool.hpp"

namespace orbel::ucx {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

#if !defined(__SANITIZE_ADDRESS__)
TEST(ScratchPool, AKeptBlockServesTheNextCallItHoldsWithoutWastingMoreThanHalf) {
  ScratchPool::Block first = ScratchPool::take(kMiB);
  unsigned char* const address = first.get();
  first.reset();
  ScratchPool::Block again = ScratchPool::take(kMiB - 100);
  EXPECT_EQ(again.get(), address);
  again.reset();
  // Over twice the size asked: the block stays in the pool.
  ScratchPool::Block smaller = ScratchPool::take(kMiB / 2 - 1);
  EXPECT_NE(smaller.get(), address);
  ScratchPool::Block exact = ScratchPool::take(kMiB);
  EXPECT_EQ(exact.get(), address);
}

TEST(ScratchPool, KeepsNoMoreThanItsLimitOfBytes) {
  // Three blocks that together outgrow the limit: two stay, one goes back
  // to the heap (untouched, so they cost no memory).
  constexpr size_t each = 100 * kMiB;
  static_assert(3 * each > ScratchPool::kMostKeptBytes &&
                2 * each + 8 * kMiB <= ScratchPool::kMostKeptBytes);
  const size_t before = ScratchPool::kept_bytes();
  std::vector<ScratchPool::Block> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(ScratchPool::take(each));
  blocks.clear();
  EXPECT_EQ(ScratchPool::kept_bytes() - before, 2 * each);
  EXPECT_LE(ScratchPool::kept_bytes(), ScratchPool::kMostKeptBytes);
  // Taken again, they leave the pool.
  for (int i = 0; i < 3; ++i) blocks.push_back(ScratchPool::take(each));
  EXPECT_EQ(ScratchPool::kept_bytes(), before);
}
#endif

TEST(ScratchPool, ThreadsNeverHoldOneBlockAtOnce) {
  // Each thread fills what it holds with its own byte and finds it intact
  // before giving it back, from one thread to the next in turn.
  std::vector<std::thread> threads;
  std::vector<int> damaged(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &damaged] {
      for (int round = 0; round < 200; ++round) {
        const size_t bytes = ScratchPool::kKeptFrom + static_cast<size_t>((round * 7 + t) % 5) * kMiB / 4;
        ScratchPool::Block block = ScratchPool::take(bytes);
        std::memset(block.get(), t + 1, bytes);
        std::this_thread::yield();
        for (size_t i = 0; i < bytes; i += 4096) damaged[t] += block[i] != t + 1 ? 1 : 0;
        damaged[t] += block[bytes - 1] != t + 1 ? 1 : 0;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(damaged[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace orbel::ucx
