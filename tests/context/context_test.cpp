// The context over a store of the caller's, and the TCP factory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <torch/csrc/distributed/c10d/TCPStore.hpp>

#include <orbel/io_context.hpp>

#include "support/expect_throw.hpp"
#include "support/multi_process.hpp"

namespace orbel {
namespace {

using testing::expect_throw;
using testing::RankEnv;
using testing::run_ranks;

TEST(IOContext, BarrierOnOneTwoAndFourRanks) {
  for (int world : {1, 2, 4}) {
    SCOPED_TRACE(world);
    run_ranks(world, [](const RankEnv& env) {
      IOContext ctx(env.connect_store(), env.rank, env.world_size);
      for (int i = 0; i < 10; ++i) ctx.barrier();
    });
  }
}

TEST(IOContext, KeepsNoReferenceToTheStoreItWasGiven) {
  run_ranks(2, [](const RankEnv& env) {
    c10::intrusive_ptr<c10d::Store> store = env.connect_store();
    {
      IOContext by_copy(store, env.rank, env.world_size);
      // Ours and the process group's.
      EXPECT_EQ(store.use_count(), 2u);
      store->set("still/usable/" + std::to_string(env.rank), std::vector<uint8_t>{7});
      EXPECT_EQ(store->get("still/usable/" + std::to_string(env.rank)), std::vector<uint8_t>{7});
      by_copy.barrier();
    }
    EXPECT_EQ(store.use_count(), 1u);

    c10::intrusive_ptr<c10d::Store> handed_over = store;
    IOContext by_move(std::move(handed_over), env.rank, env.world_size);
    EXPECT_FALSE(handed_over.defined());
    by_move.barrier();
  });
}

TEST(IOContext, ProcessGroupRefusalReachesTheCallerUnchanged) {
  run_ranks(1, [](const RankEnv& env) {
    c10::intrusive_ptr<c10d::Store> store = env.connect_store();
    struct Case { int rank, world; const char* text; };
    const Case cases[] = {{5, 2, "orbel::ProcessGroupUCX rank 5 is outside [0, 2)"},
                          {-1, 1, "orbel::ProcessGroupUCX rank -1 is outside [0, 1)"},
                          {0, -4, "orbel::ProcessGroupUCX needs a size of at least 1, got -4"}};
    for (const Case& c : cases) {
      expect_throw<std::invalid_argument>([&] { IOContext ctx(store, c.rank, c.world); }, c.text,
                                          /*exact=*/true);
      EXPECT_EQ(store.use_count(), 1u) << c.text;
    }
  });
}

TEST(IOContext, AContextSurvivesAFailedCall) {
  run_ranks(2, [](const RankEnv& env) {
    IOContext ctx(env.connect_store(), env.rank, env.world_size);
    std::vector<unsigned char> data{1, 2, 3};
    EXPECT_THROW(ctx.broadcast_bytes(data, 2), std::invalid_argument);
    ctx.broadcast_bytes(data, 1);
    EXPECT_EQ(data, (std::vector<unsigned char>{1, 2, 3}));
  });
}

TEST(MakeTcpIOContext, ReturnsTheOnlyReferenceToALiveContext) {
  run_ranks(3, [](const RankEnv& env) {
    std::shared_ptr<IOContext> ctx =
        make_tcp_io_context(env.host, env.port, env.rank, env.world_size);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx.use_count(), 1);
    ctx->barrier();
    std::vector<unsigned char> data(1, static_cast<unsigned char>(env.rank));
    const std::vector<unsigned char> all = ctx->gather_bytes(data, 0);
    if (env.rank == 0) {
      EXPECT_EQ(all, (std::vector<unsigned char>{0, 1, 2}));
    }
    ctx->barrier();
    std::weak_ptr<IOContext> weak = ctx;
    ctx.reset();
    EXPECT_TRUE(weak.expired());
  });
}

TEST(MakeTcpIOContext, NarrowsThePortToSixteenBits) {
  // Rank 0 serves on port + 2^16, which is the same port; the other ranks
  // reach it on port itself and on port + 2 * 2^16.
  run_ranks(3, [](const RankEnv& env) {
    const int port = env.port + (env.rank == 1 ? 0 : (env.rank == 0 ? 65536 : 2 * 65536));
    auto ctx = make_tcp_io_context(env.host, port, env.rank, env.world_size);
    ctx->barrier();
  });
}

TEST(MakeTcpIOContext, AStoreThatCannotStartReachesTheCaller) {
  run_ranks(1, [](const RankEnv& env) {
    // Something else already listens on the port rank 0 is to serve on.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(env.port));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_THROW(make_tcp_io_context(env.host, env.port, 0, 1), c10::Error);
    ::close(fd);
    // Nothing of the failed call is left behind: the port serves again.
    auto ctx = make_tcp_io_context(env.host, env.port, 0, 1);
    ctx->barrier();
  });
}

TEST(MakeTcpIOContext, AContextThatCannotBeMadeReachesTheCaller) {
  run_ranks(1, [](const RankEnv& env) {
    // Zero workers is a valid store, but no process group has zero ranks.
    expect_throw<std::invalid_argument>(
        [&] { make_tcp_io_context(env.host, env.port, 0, 0); },
        "orbel::ProcessGroupUCX needs a size of at least 1, got 0", /*exact=*/true);
    auto ctx = make_tcp_io_context(env.host, env.port, 0, 1);
    ctx->barrier();
  });
}

}  // namespace
}  // namespace orbel
