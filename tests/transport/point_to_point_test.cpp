// send_bytes / recv_bytes between real ranks.
#include <gtest/gtest.h>

#include <orbel/io_context.hpp>

#include "support/expect_throw.hpp"
#include "support/io_helpers.hpp"
#include "support/multi_process.hpp"

namespace orbel {
namespace {

using testing::pattern_bytes;
using testing::RankEnv;
using testing::run_ranks;

TEST(SendRecvBytes, ArriveByteExactForEverySize) {
  // Sizes run from one byte to 256 MiB, and one tag is negative. 0x7100 and 0x7201 are tags that
  // wire_test expects broadcast and gather to use, so they must work for direct messages as well.
  struct Case { size_t size; int tag; };
  const Case cases[] = {{1, 3}, {256, -7}, {4099, 0x7100}, {1 << 20, 0x7201},
                        {size_t{256} << 20, 1}};
  run_ranks(2, [&](const RankEnv& env) {
    IOContext ctx(env.connect_store(), env.rank, env.world_size);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.size);
      const std::vector<unsigned char> expected = pattern_bytes(c.size, c.size & 0xFF);
      if (env.rank == 0) {
        ctx.send_bytes(expected.data(), expected.size(), 1, c.tag);
      } else {
        std::vector<unsigned char> got(c.size, 0);
        ctx.recv_bytes(got.data(), got.size(), 0, c.tag);
        EXPECT_TRUE(got == expected);
      }
    }
  });
}

TEST(SendRecvBytes, EveryByteValueArrivesInOrder) {
  run_ranks(2, [](const RankEnv& env) {
    IOContext ctx(env.connect_store(), env.rank, env.world_size);
    std::vector<unsigned char> all(256);
    // Descending values mean that no byte equals its own index, and byte 0 is 255. Here rank 1
    // sends and rank 0 receives, the reverse of the test above.
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(255 - i);
    if (env.rank == 1) {
      ctx.send_bytes(all.data(), all.size(), 0, 0);
    } else {
      std::vector<unsigned char> got(256);
      ctx.recv_bytes(got.data(), got.size(), 1, 0);
      EXPECT_EQ(got, all);
    }
  });
}

TEST(SendRecvBytes, ZeroBytesStillPairUpAndTouchNothing) {
  run_ranks(2, [](const RankEnv& env) {
    IOContext ctx(env.connect_store(), env.rank, env.world_size);
    if (env.rank == 0) {
      ctx.send_bytes(nullptr, 0, 1, 5);
      const unsigned char after = 42;
      // It shares tag 5 with the empty message, so only the order of sending tells the two apart.
      ctx.send_bytes(&after, 1, 1, 5);
    } else {
      ctx.recv_bytes(nullptr, 0, 0, 5);
      // Had the empty message not been taken by the empty receive, this
      // one-byte receive would meet it and fail.
      unsigned char got = 0;
      ctx.recv_bytes(&got, 1, 0, 5);
      EXPECT_EQ(got, 42);
    }
  });
}

TEST(SendRecvBytes, AFailedReceiveLeavesTheBufferAsItWas) {
  struct Case { size_t sent, expected; };
  // One message shorter than the receive, one longer, and a large one of 2097152 bytes that misses
  // by a single byte.
  const Case cases[] = {{10, 20}, {20, 10}, {2 << 20, (2 << 20) + 1}};
  run_ranks(2, [&](const RankEnv& env) {
    IOContext ctx(env.connect_store(), env.rank, env.world_size);
    int tag = 0;
    for (const Case& c : cases) {
      // Both ranks count alike, giving tags 1, 2 and 3, so anything left over from a failed case
      // cannot match the next receive.
      ++tag;
      if (env.rank == 0) {
        const std::vector<unsigned char> data = pattern_bytes(c.sent, 1);
        try {
          ctx.send_bytes(data.data(), data.size(), 1, tag);
        } catch (const std::exception&) {
          // The sender of a truncated large message may hear of it too.
        }
      } else {
        // The filler makes even a partial write visible in the comparison below.
        std::vector<unsigned char> buffer(c.expected, 0x5A);
        EXPECT_THROW(ctx.recv_bytes(buffer.data(), buffer.size(), 0, tag), std::runtime_error);
        EXPECT_EQ(buffer, std::vector<unsigned char>(c.expected, 0x5A));
      }
      // Both ranks get here whether or not the send threw, and neither starts the next case before
      // the other is done with this one.
      ctx.barrier();
    }
  });
}

}  // namespace
}  // namespace orbel
