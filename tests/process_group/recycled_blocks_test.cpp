// The per-thread caches that operations and work handles are made in.
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ucx_process_group/recycled_blocks.hpp"

namespace orbel::ucx {
namespace {

using Blocks = RecycledBlocks<64, alignof(std::max_align_t)>;

#if !defined(__SANITIZE_ADDRESS__)
TEST(RecycledBlocks, AThreadGetsBackTheBlocksItGaveBackUpToItsLimit) {
  std::vector<void*> taken;
  for (unsigned i = 0; i < Blocks::kKept + 4; ++i) taken.push_back(Blocks::take());
  for (void* p : taken) Blocks::give_back(p);
  // It kept the first blocks given back (the rest went to the heap) and
  // hands them out last given, first taken.
  std::vector<void*> again;
  for (unsigned i = 0; i < Blocks::kKept; ++i) again.push_back(Blocks::take());
  for (unsigned i = 0; i < Blocks::kKept; ++i) {
    EXPECT_EQ(again[i], taken[Blocks::kKept - 1 - i]) << "block " << i;
  }
  for (void* p : again) Blocks::give_back(p);
}
#endif

TEST(RecycledBlocks, BlocksMoveBetweenThreadsAndSurviveTheirExit) {
  // Taken on one thread, given back on another that then exits (its cache
  // goes back to the heap), and written to in full wherever they are.
  std::vector<void*> taken(2 * Blocks::kKept);
  std::thread([&] {
    for (void*& p : taken) {
      p = Blocks::take();
      std::memset(p, 0xab, 64);
    }
  }).join();
  std::thread([&] {
    for (void* p : taken) Blocks::give_back(p);
    for (int round = 0; round < 3; ++round) {
      void* p = Blocks::take();
      std::memset(p, 0xcd, 64);
      Blocks::give_back(p);
    }
  }).join();
  std::vector<void*> fresh;
  for (unsigned i = 0; i < Blocks::kKept; ++i) {
    fresh.push_back(Blocks::take());
    std::memset(fresh.back(), 0xef, 64);
  }
  for (void* p : fresh) Blocks::give_back(p);
}

struct Counted {
  explicit Counted(int v) : value(v) { ++alive; }
  ~Counted() { --alive; }
  int value;
  char payload[40] = {};
  static inline int alive = 0;
};

TEST(RecycledBlocks, SharedObjectsAreBuiltAndDestroyedInRecycledMemory) {
  {
    auto a = make_recycled<Counted>(7);
    auto b = make_recycled<Counted>(8);
    EXPECT_EQ(a->value, 7);
    EXPECT_EQ(b->value, 8);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(Counted::alive, 2);
    std::weak_ptr<Counted> w = a;
    a.reset();
    EXPECT_TRUE(w.expired());
    EXPECT_EQ(Counted::alive, 1);
  }
  EXPECT_EQ(Counted::alive, 0);
}

}  // namespace
}  // namespace orbel::ucx
