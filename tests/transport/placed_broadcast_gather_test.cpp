// The forms of broadcast_bytes and gather_bytes that move bytes straight
// between the caller's memory and the process group: every world size and
// root, empty and large payloads, and a placement that fails.
#include <algorithm>
#include <memory>
#include <string>
#include <stdexcept>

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

using Bytes = std::vector<unsigned char>;

// A placement into `out` that records the size it was asked for.
IOContext::Placement into(Bytes& out, long& asked) {
  // Both references are captured, so out and asked must outlive the returned placement, and out
  // must not be resized while its memory is being filled. The 0xEE filler makes bytes that never
  // arrive show up as a mismatch. For size 0 the pointer may be null, as an empty vector need not
  // have storage.
  return [&out, &asked](unsigned long size) -> void* {
    asked = static_cast<long>(size);
    out.assign(size, 0xEE);
    return out.data();
  };
}

// The root's and each rank's bytes, per root: lengths that differ, one empty.
size_t length_of(int rank, int root) {
  // Rank 3 with root 2 gives (23757 + 26) % 5000 + 1 = 3784; the + 1 leaves rank 1 as the only
  // empty one.
  return rank == 1 ? 0 : static_cast<size_t>((rank * 7919 + root * 13) % 5000 + 1);
}

class PlacedCollectives : public ::testing::TestWithParam<int> {};

TEST_P(PlacedCollectives, BroadcastPlacesTheRootsBytesOnEveryOtherRank) {
  run_contexts(GetParam(), [](IOContext& ctx, const RankEnv& env) {
    for (int root = 0; root < env.world_size; ++root) {
      for (size_t size : {size_t{0}, size_t{1}, size_t{3001}}) {
        SCOPED_TRACE(::testing::Message() << "root " << root << " size " << size);
        const Bytes expected = pattern_bytes(size, 100 + root);
        Bytes got;
        // Starting at -1 tells a placement that was never called from one that was called with
        // size 0.
        long asked = -1;
        // Receivers pass a null pointer and a wrong size of 12345 on purpose: neither may matter
        // there, as the length has to come from the root.
        ctx.broadcast_bytes(env.rank == root ? expected.data() : nullptr,
                            env.rank == root ? size : 12345, into(got, asked), root);
        if (env.rank == root) {
          EXPECT_EQ(asked, -1) << "the root must not place anything";
        } else {
          // For size 0 this requires the placement to be called all the same, with 0.
          EXPECT_EQ(asked, static_cast<long>(size));
          EXPECT_EQ(got, expected);
        }
      }
    }
  });
}

TEST_P(PlacedCollectives, GatherPlacesEveryRanksBytesInRankOrderOnTheRoot) {
  run_contexts(GetParam(), [](IOContext& ctx, const RankEnv& env) {
    for (int root = 0; root < env.world_size; ++root) {
      SCOPED_TRACE(root);
      const Bytes mine = pattern_bytes(length_of(env.rank, root), env.rank);
      Bytes got;
      long asked = -1;
      ctx.gather_bytes(mine.data(), mine.size(), into(got, asked), root);
      if (env.rank != root) {
        EXPECT_EQ(asked, -1) << "only the root places";
        continue;
      }
      Bytes expected;
      for (int r = 0; r < env.world_size; ++r) {
        const Bytes part = pattern_bytes(length_of(r, root), r);
        expected.insert(expected.end(), part.begin(), part.end());
      }
      // The placement is asked for the joined length, not for a single part: with three ranks and
      // root 0 that is 1 + 0 + 839 = 840 bytes.
      EXPECT_EQ(asked, static_cast<long>(expected.size()));
      EXPECT_EQ(got, expected);
    }
  });
}

TEST_P(PlacedCollectives, AFailedPlacementThrowsThereAfterTheOthersFinish) {
  run_contexts(GetParam(), [](IOContext& ctx, const RankEnv& env) {
    // The last rank fails in both halves, as a receiver of the broadcast and as the root of the
    // gather. In a world of one it is rank 0, the root of both.
    const int unlucky = env.world_size - 1;
    auto refuse = [](unsigned long size) -> void* {
      throw std::length_error("no room for " + std::to_string(size) + " bytes");
    };
    auto null = [](unsigned long) -> void* { return nullptr; };
    const Bytes payload = pattern_bytes(70000, 5);
    Bytes got;
    long asked = -1;

    // Broadcast from rank 0: the last rank's placement throws.
    auto broadcast = [&] {
      ctx.broadcast_bytes(payload.data(), payload.size(),
                          env.rank == unlucky ? IOContext::Placement(refuse) : into(got, asked),
                          0);
    };
    // With a single rank the unlucky one is also the broadcast root, whose placement is not
    // called, so nothing throws and the call must succeed.
    if (env.rank == unlucky && env.world_size > 1) {
      expect_throw<std::length_error>(broadcast, "no room for 70000 bytes", true);
    } else {
      broadcast();
      // Rank 0 is the root and places nothing, so its got stays empty.
      if (env.rank != 0) {
        EXPECT_EQ(got, payload);
      }
    }

    // Gather to the last rank, whose placement gives no memory.
    const auto gather = [&] {
      ctx.gather_bytes(payload.data(), payload.size(), null, unlucky);
    };
    // This holds in a world of one too, since the root places its own bytes. The size in the
    // message is the total over all ranks: four ranks give 4 * 70000 = 280000.
    if (env.rank == unlucky) {
      expect_throw<std::invalid_argument>(
          gather,
          "orbel::IOContext: the placement gave no memory for " +
              std::to_string(payload.size() * env.world_size) + " bytes",
          true);
    } else {
      gather();
    }

    // Every rank is still in step: a plain broadcast lines up.
    Bytes data(4, static_cast<unsigned char>(env.rank));
    ctx.broadcast_bytes(data, unlucky);
    EXPECT_EQ(data, Bytes(4, static_cast<unsigned char>(unlucky)));
  });
}

INSTANTIATE_TEST_SUITE_P(World, PlacedCollectives, ::testing::Values(1, 2, 3, 4),
                         testing::world_name);

TEST(PlacedCollectives, LargePayloadsArriveByteExactOnThreeRanks) {
  run_contexts(3, [](IOContext& ctx, const RankEnv& env) {
    const size_t size = size_t{48} << 20;
    const Bytes expected = pattern_bytes(size, 1);
    Bytes got;
    long asked = -1;
    // Every rank passes a readable buffer here, but only rank 1's is the source; the others are
    // checked through what was placed in got.
    ctx.broadcast_bytes(expected.data(), size, into(got, asked), 1);
    if (env.rank != 1) {
      EXPECT_TRUE(got == expected);
    }

    // Each rank gives 24 MiB, so the root places 72 MiB. On rank 0 got still holds the broadcast
    // bytes, which the placement's assign replaces.
    const Bytes mine = pattern_bytes(size / 2, env.rank);
    ctx.gather_bytes(mine.data(), mine.size(), into(got, asked), 0);
    if (env.rank != 0) return;
    // Stops here on a wrong length, before the slices below could run past the end.
    ASSERT_EQ(got.size(), 3 * (size / 2));
    for (int r = 0; r < 3; ++r) {
      EXPECT_TRUE(std::equal(got.begin() + r * (size / 2), got.begin() + (r + 1) * (size / 2),
                             pattern_bytes(size / 2, r).begin()))
          << "part of rank " << r;
    }
  });
}

TEST(PlacedCollectives, ARootOutOfRangeIsRefusedBeforeAnyMessage) {
  run_contexts(2, [](IOContext& ctx, const RankEnv&) {
    Bytes got;
    long asked = -1;
    for (int root : {-1, 2}) {
      expect_throw<std::invalid_argument>(
          [&] { ctx.broadcast_bytes(nullptr, 0, into(got, asked), root); },
          "orbel::IOContext broadcast root out of range", true);
      expect_throw<std::invalid_argument>(
          [&] { ctx.gather_bytes(nullptr, 0, into(got, asked), root); },
          "orbel::IOContext gather root out of range", true);
    }
    // Still -1 after four refused calls, so the root is checked before any placement is asked for
    // memory.
    EXPECT_EQ(asked, -1);
  });
}

}  // namespace
}  // namespace orbel
