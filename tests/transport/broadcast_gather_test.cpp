// broadcast_bytes and gather_bytes between contexts, for every world size
// and root. What travels on the wire is checked in wire_test.
#include <algorithm>

#include <gtest/gtest.h>

#include <orbel/io_context.hpp>

#include "support/expect_throw.hpp"
#include "support/io_helpers.hpp"
#include "support/run_contexts.hpp"

namespace orbel {
namespace {

using testing::expect_throw;
using testing::pattern_bytes;
using testing::RankEnv;
using testing::run_contexts;

// The second argument, 100 + root, differs for each root and from the 7 that receivers prefill
// with, so a stale vector is not mistaken for a delivered one.
std::vector<unsigned char> root_bytes(int root, size_t size) { return pattern_bytes(size, 100 + root); }

class BroadcastBytes : public ::testing::TestWithParam<int> {};

TEST_P(BroadcastBytes, EveryRankEndsWithTheRootsBytesForEveryRoot) {
  run_contexts(GetParam(), [](IOContext& ctx, const RankEnv& env) {
    for (int root = 0; root < env.world_size; ++root) {
      // Receivers start longer than, shorter than, or as long as the root's.
      for (size_t before : {size_t{0}, size_t{1000}, size_t{5000}, size_t{2048}}) {
        SCOPED_TRACE(::testing::Message() << "root " << root << " receiver length " << before);
        const std::vector<unsigned char> expected = root_bytes(root, 2048);
        std::vector<unsigned char> data;
        if (env.rank == root) {
          data = expected;
          // The root holds 2048 bytes with room for at least 4096, so a call that shrank or
          // reallocated the root's vector would show in the capacity and pointer checks.
          data.reserve(4096);
        } else {
          data = pattern_bytes(before, 7);
        }
        // Both must be read before the call, since they are what the storage is compared with
        // afterwards.
        const size_t capacity = data.capacity();
        const unsigned char* storage = data.data();
        ctx.broadcast_bytes(data, root);
        EXPECT_TRUE(data == expected);
        // Receivers of 5000 and 2048 bytes already have room for the root's 2048, so they must
        // keep their buffer. Those of 0 and 1000 may have to reallocate and are checked for
        // content only.
        if (env.rank == root || before >= expected.size()) {
          EXPECT_EQ(data.capacity(), capacity);
          EXPECT_EQ(data.data(), storage);
        }
      }
    }
  });
}

TEST_P(BroadcastBytes, AnEmptyRootVectorEmptiesEveryReceiverButKeepsItsCapacity) {
  run_contexts(GetParam(), [](IOContext& ctx, const RankEnv& env) {
    // The last rank is the root. In a world of one it is the only rank, so the vector is empty
    // from the start and just has to stay that way.
    const int root = env.world_size - 1;
    std::vector<unsigned char> data = env.rank == root ? std::vector<unsigned char>{}
                                                       : pattern_bytes(300, env.rank);
    const size_t capacity = data.capacity();
    ctx.broadcast_bytes(data, root);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(data.capacity(), capacity);
  });
}

INSTANTIATE_TEST_SUITE_P(World, BroadcastBytes, ::testing::Values(1, 2, 3, 4),
                         testing::world_name);

class GatherBytes : public ::testing::TestWithParam<int> {};

TEST_P(GatherBytes, RootGetsEveryRanksBytesInRankOrder) {
  // The + 1 keeps every rank but 1 from being empty. For rank 2 and root 1 the length is (15838 +
  // 13) % 5000 + 1 = 852. Being a pure function of rank and root, it lets the root rebuild every
  // other rank's part without communication.
  auto contribution = [](int rank, int root) {
    // Rank 1 always contributes nothing; the others differ in length.
    return rank == 1 ? std::vector<unsigned char>{}
                     : pattern_bytes(static_cast<size_t>((rank * 7919 + root * 13) % 5000 + 1),
                                     rank);
  };
  run_contexts(GetParam(), [&](IOContext& ctx, const RankEnv& env) {
    for (int root = 0; root < env.world_size; ++root) {
      SCOPED_TRACE(root);
      const std::vector<unsigned char> mine = contribution(env.rank, root);
      const std::vector<unsigned char> result = ctx.gather_bytes(mine, root);
      // Compared with a freshly built contribution, so a gather that altered its input is caught
      // on every rank, not just the root.
      EXPECT_TRUE(mine == contribution(env.rank, root)) << "input changed";
      if (env.rank == root) {
        std::vector<unsigned char> expected;
        for (int r = 0; r < env.world_size; ++r) {
          const auto part = contribution(r, root);
          expected.insert(expected.end(), part.begin(), part.end());
        }
        EXPECT_TRUE(result == expected);
        // Exact capacity means the result carries no slack from growing part by part.
        EXPECT_EQ(result.capacity(), expected.size());
      } else {
        EXPECT_TRUE(result.empty());
        EXPECT_EQ(result.capacity(), 0u);
      }
    }
  });
}

TEST_P(GatherBytes, EmptyEverywhereGivesAnEmptyResultWithoutStorage) {
  run_contexts(GetParam(), [](IOContext& ctx, const RankEnv&) {
    const std::vector<unsigned char> result = ctx.gather_bytes({}, 0);
    EXPECT_TRUE(result.empty());
    // Zero capacity shows that the returned vector holds no allocation, which empty() alone would
    // not tell.
    EXPECT_EQ(result.capacity(), 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(World, GatherBytes, ::testing::Values(1, 2, 3, 4), testing::world_name);

// Payloads far beyond any eager limit, byte for byte, on three ranks.
struct LargeCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything; they take all
  // they need from their arguments and file-level helpers.
  void (*run)(IOContext&, const RankEnv&);
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const LargeCase& c, std::ostream* os) { *os << c.name; }

class LargePayloads : public ::testing::TestWithParam<LargeCase> {};

TEST_P(LargePayloads, ArriveByteExact) {
  testing::run_contexts(3, GetParam().run);
}

const LargeCase kLargeCases[] = {
    {"Broadcast64MiB",
     [](IOContext& ctx, const RankEnv& env) {
       const std::vector<unsigned char> expected = root_bytes(1, size_t{64} << 20);
       // Ranks 0 and 2 start empty, so the broadcast itself has to grow their vectors to 64 MiB.
       std::vector<unsigned char> data = env.rank == 1 ? expected : std::vector<unsigned char>{};
       ctx.broadcast_bytes(data, 1);
       EXPECT_TRUE(data == expected);
     }},
    {"Gather32MiBFromEachRank",
     [](IOContext& ctx, const RankEnv& env) {
       const size_t size = size_t{32} << 20;
       const std::vector<unsigned char> result =
           ctx.gather_bytes(pattern_bytes(size, env.rank), 2);
       if (env.rank != 2) return;
       // The fatal check leaves the lambda on a mismatch, which keeps the iterator arithmetic
       // below within the vector.
       ASSERT_EQ(result.size(), 3 * size);
       for (int r = 0; r < 3; ++r) {
         // Rank r owns the half-open range from r * size to (r + 1) * size, so rank 2 starts at
         // byte 67108864. The temporary pattern lives until std::equal has returned.
         EXPECT_TRUE(std::equal(result.begin() + r * size, result.begin() + (r + 1) * size,
                                pattern_bytes(size, r).begin()))
             << "part of rank " << r;
       }
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, LargePayloads, ::testing::ValuesIn(kLargeCases),
                         [](const ::testing::TestParamInfo<LargeCase>& info) {
                           return std::string(info.param.name);
                         });

class BroadcastAndGather : public ::testing::TestWithParam<int> {};

TEST_P(BroadcastAndGather, ARootOutOfRangeIsRefusedEverywhereBeforeAnyMessage) {
  run_contexts(GetParam(), [](IOContext& ctx, const RankEnv& env) {
    // The nearest invalid values on either side of the valid range 0 to world_size - 1.
    for (int root : {-1, env.world_size}) {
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
    // Every rank starts with its own number in all four bytes and must end with rank 0's zeros.
    ctx.broadcast_bytes(data, 0);
    EXPECT_EQ(data, std::vector<unsigned char>(4, 0));
    // One byte per rank, holding the rank number, so the root of a three-rank job must see 0, 1, 2
    // in that order.
    const auto all = ctx.gather_bytes(std::vector<unsigned char>(1, env.rank), 0);
    if (env.rank == 0) {
      std::vector<unsigned char> ranks(env.world_size);
      for (int r = 0; r < env.world_size; ++r) ranks[r] = static_cast<unsigned char>(r);
      EXPECT_EQ(all, ranks);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(World, BroadcastAndGather, ::testing::Values(1, 3), testing::world_name);

}  // namespace
}  // namespace orbel
