// broadcast_bytes and gather_bytes across real ranks, including peers that
// speak to the process group directly to send what a context never would.
#include <gtest/gtest.h>
#include <torch/csrc/distributed/c10d/Work.hpp>

#include <orbel/io_context.hpp>

#include "support/expect_throw.hpp"
#include "support/io_helpers.hpp"
#include "support/multi_process.hpp"

namespace orbel {
namespace {

using testing::expect_throw;
using testing::pattern_bytes;
using testing::RankEnv;
using testing::run_ranks;

std::vector<unsigned char> root_bytes(int root, size_t size) { return pattern_bytes(size, 100 + root); }

TEST(BroadcastBytes, EveryRankEndsWithTheRootsBytesForEveryRoot) {
  for (int world = 1; world <= 4; ++world) {
    SCOPED_TRACE(world);
    run_ranks(world, [](const RankEnv& env) {
      IOContext ctx(env.connect_store(), env.rank, env.world_size);
      for (int root = 0; root < env.world_size; ++root) {
        // Receivers start longer than, shorter than, or as long as the root's.
        for (size_t before : {size_t{0}, size_t{1000}, size_t{5000}, size_t{2048}}) {
          SCOPED_TRACE(::testing::Message() << "root " << root << " receiver length " << before);
          const std::vector<unsigned char> expected = root_bytes(root, 2048);
          std::vector<unsigned char> data;
          if (env.rank == root) {
            data = expected;
            data.reserve(4096);
          } else {
            data = pattern_bytes(before, 7);
          }
          const size_t capacity = data.capacity();
          const unsigned char* storage = data.data();
          ctx.broadcast_bytes(data, root);
          EXPECT_TRUE(data == expected);
          if (env.rank == root || before >= expected.size()) {
            EXPECT_EQ(data.capacity(), capacity);
            EXPECT_EQ(data.data(), storage);
          }
        }
      }
    });
  }
}

TEST(BroadcastBytes, AnEmptyRootVectorEmptiesEveryReceiverButKeepsItsCapacity) {
  run_ranks(3, [](const RankEnv& env) {
    IOContext ctx(env.connect_store(), env.rank, env.world_size);
    std::vector<unsigned char> data = env.rank == 2 ? std::vector<unsigned char>{}
                                                    : pattern_bytes(300, env.rank);
    const size_t capacity = data.capacity();
    ctx.broadcast_bytes(data, 2);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(data.capacity(), capacity);
  });
}

TEST(BroadcastBytes, LargePayloadArrivesByteExact) {
  run_ranks(3, [](const RankEnv& env) {
    IOContext ctx(env.connect_store(), env.rank, env.world_size);
    const std::vector<unsigned char> expected = root_bytes(1, size_t{64} << 20);
    std::vector<unsigned char> data = env.rank == 1 ? expected : std::vector<unsigned char>{};
    ctx.broadcast_bytes(data, 1);
    EXPECT_TRUE(data == expected);
  });
}

TEST(GatherBytes, RootGetsEveryRanksBytesInRankOrder) {
  auto contribution = [](int rank, int root) {
    // Rank 1 always contributes nothing; the others differ in length.
    return rank == 1 ? std::vector<unsigned char>{}
                     : pattern_bytes(static_cast<size_t>((rank * 7919 + root * 13) % 5000 + 1),
                                     rank);
  };
  for (int world = 1; world <= 4; ++world) {
    SCOPED_TRACE(world);
    run_ranks(world, [&](const RankEnv& env) {
      IOContext ctx(env.connect_store(), env.rank, env.world_size);
      for (int root = 0; root < env.world_size; ++root) {
        SCOPED_TRACE(root);
        const std::vector<unsigned char> mine = contribution(env.rank, root);
        const std::vector<unsigned char> result = ctx.gather_bytes(mine, root);
        EXPECT_TRUE(mine == contribution(env.rank, root)) << "input changed";
        if (env.rank == root) {
          std::vector<unsigned char> expected;
          for (int r = 0; r < env.world_size; ++r) {
            const auto part = contribution(r, root);
            expected.insert(expected.end(), part.begin(), part.end());
          }
          EXPECT_TRUE(result == expected);
          EXPECT_EQ(result.capacity(), expected.size());
        } else {
          EXPECT_TRUE(result.empty());
          EXPECT_EQ(result.capacity(), 0u);
        }
      }
    });
  }
}

TEST(GatherBytes, EmptyEverywhereGivesAnEmptyResultWithoutStorage) {
  run_ranks(3, [](const RankEnv& env) {
    IOContext ctx(env.connect_store(), env.rank, env.world_size);
    const std::vector<unsigned char> result = ctx.gather_bytes({}, 0);
    EXPECT_TRUE(result.empty());
    EXPECT_EQ(result.capacity(), 0u);
  });
}

TEST(GatherBytes, LargePayloadsArriveByteExact) {
  run_ranks(3, [](const RankEnv& env) {
    IOContext ctx(env.connect_store(), env.rank, env.world_size);
    const size_t size = size_t{32} << 20;
    const std::vector<unsigned char> result = ctx.gather_bytes(pattern_bytes(size, env.rank), 2);
    if (env.rank == 2) {
      ASSERT_EQ(result.size(), 3 * size);
      for (int r = 0; r < 3; ++r) {
        EXPECT_TRUE(std::equal(result.begin() + r * size, result.begin() + (r + 1) * size,
                               pattern_bytes(size, r).begin()))
            << "part of rank " << r;
      }
    }
  });
}

TEST(BroadcastAndGather, ARootOutOfRangeIsRefusedEverywhereBeforeAnyMessage) {
  run_ranks(3, [](const RankEnv& env) {
    IOContext ctx(env.connect_store(), env.rank, env.world_size);
    for (int root : {-1, 3}) {
      std::vector<unsigned char> data{9, 8, 7};
      expect_throw<std::invalid_argument>([&] { ctx.broadcast_bytes(data, root); },
                                          "orbel::IOContext broadcast root out of range", true);
      EXPECT_EQ(data, (std::vector<unsigned char>{9, 8, 7}));
      expect_throw<std::invalid_argument>([&] { ctx.gather_bytes(data, root); },
                                          "orbel::IOContext gather root out of range", true);
    }
    // Had any rank sent a message or entered a barrier, these would no
    // longer line up.
    std::vector<unsigned char> data(4, static_cast<unsigned char>(env.rank));
    ctx.broadcast_bytes(data, 0);
    EXPECT_EQ(data, std::vector<unsigned char>(4, 0));
    const auto all = ctx.gather_bytes(std::vector<unsigned char>(1, env.rank), 0);
    if (env.rank == 0) {
      EXPECT_EQ(all, (std::vector<unsigned char>{0, 1, 2}));
    }
  });
}

// A rank that runs the bare process group in place of a context, to send a
// size no context would.
void send_count(ProcessGroupUCX& pg, int64_t value, int dst, int tag) {
  std::vector<at::Tensor> t{at::full({1}, value, at::kLong)};
  pg.send(t, dst, tag)->wait();
}

TEST(BroadcastBytes, ANegativeSizeIsRefusedAndLeavesTheVectorAlone) {
  run_ranks(2, [](const RankEnv& env) {
    if (env.rank == 0) {
      ProcessGroupUCX pg(env.connect_store(), env.rank, env.world_size);
      send_count(pg, -5, 1, 0x7100);
      pg.barrier()->wait();
    } else {
      IOContext ctx(env.connect_store(), env.rank, env.world_size);
      std::vector<unsigned char> data{1, 2, 3};
      expect_throw<std::runtime_error>([&] { ctx.broadcast_bytes(data, 0); },
                                       "orbel::IOContext negative broadcast size", true);
      EXPECT_EQ(data, (std::vector<unsigned char>{1, 2, 3}));
      ctx.barrier();
    }
  });
}

TEST(GatherBytes, ANegativeSizeIsRefusedByTheRoot) {
  run_ranks(2, [](const RankEnv& env) {
    if (env.rank == 1) {
      ProcessGroupUCX pg(env.connect_store(), env.rank, env.world_size);
      send_count(pg, -1, 0, 0x7200);
      pg.barrier()->wait();
    } else {
      IOContext ctx(env.connect_store(), env.rank, env.world_size);
      expect_throw<std::runtime_error>([&] { ctx.gather_bytes({4, 5}, 0); },
                                       "orbel::IOContext negative gather size", true);
      ctx.barrier();
    }
  });
}

}  // namespace
}  // namespace orbel
