// The context over a store of the caller's, and the TCP factory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <torch/csrc/distributed/c10d/TCPStore.hpp>

#include <orbel/io_context.hpp>

#include "support/expect_throw.hpp"
#include "support/multi_process.hpp"
#include "support/open_descriptors.hpp"
#include "support/run_contexts.hpp"

namespace orbel {
namespace {

using testing::expect_throw;
using testing::RankEnv;
using testing::open_descriptor_targets;
using testing::run_ranks;

// A further client of the job's store, beside the one the factory made.
c10::intrusive_ptr<c10d::Store> extra_client(const RankEnv& env) {
  c10d::TCPStoreOptions options;
  options.port = static_cast<uint16_t>(env.port);
  options.isServer = false;
  options.waitWorkers = false;
  options.timeout = std::chrono::seconds(60);
  return c10::make_intrusive<c10d::TCPStore>(env.host, options);
}

class Barrier : public ::testing::TestWithParam<int> {};

TEST_P(Barrier, EveryRankMeetsTheOthersTenTimes) {
  // Each rank writes its round number to the store before a barrier and
  // checks after it that every rank has reached the same round.
  testing::run_contexts(GetParam(), [](IOContext& ctx, const RankEnv& env) {
    c10::intrusive_ptr<c10d::Store> store = extra_client(env);
    for (int round = 0; round < 10; ++round) {
      const std::string mine = "barrier-test/" + std::to_string(env.rank);
      store->set(mine, std::vector<uint8_t>{static_cast<uint8_t>(round)});
      // TCPStore's set does not wait for the server: a round trip on the
      // same connection does, so that the others' reads after the barrier
      // find it.
      store->check({mine});
      ctx.barrier();
      for (int r = 0; r < env.world_size; ++r) {
        EXPECT_GE(store->get("barrier-test/" + std::to_string(r))[0], round) << "rank " << r;
      }
      ctx.barrier();  // nobody moves on to the next round before all have looked
    }
  });
}

INSTANTIATE_TEST_SUITE_P(World, Barrier, ::testing::Values(1, 2, 4), testing::world_name);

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
    // Each rank starts with bytes of its own, so only a broadcast that
    // really ran leaves rank 1's everywhere.
    std::vector<unsigned char> data(3, static_cast<unsigned char>(10 + env.rank));
    EXPECT_THROW(ctx.broadcast_bytes(data, 2), std::invalid_argument);
    ctx.broadcast_bytes(data, 1);
    EXPECT_EQ(data, (std::vector<unsigned char>{11, 11, 11}));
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
  });
}

// How many TCP connections this process holds to `port`: its sockets
// (from /proc/self/fd) whose remote end, in /proc/net/tcp and tcp6, is it.
int connections_to(int port) {
  std::set<std::string> own_sockets;
  for (const std::string& target : open_descriptor_targets()) {
    if (target.rfind("socket:[", 0) == 0) {
      own_sockets.insert(target.substr(8, target.size() - 9));
    }
  }
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const int remote_port = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
      if (remote_port == port && own_sockets.count(inode) != 0) ++count;
    }
  }
  return count;
}

TEST(MakeTcpIOContext, DroppingTheContextTakesItsProcessGroupAway) {
  // The factory's store is held by the process group alone, so rank 1's
  // connection to the store closes exactly when its context, and with it
  // the process group, is destroyed.
  run_ranks(2, [](const RankEnv& env) {
    std::shared_ptr<IOContext> ctx =
        make_tcp_io_context(env.host, env.port, env.rank, env.world_size);
    ctx->barrier();
    if (env.rank != 1) return;
    EXPECT_GE(connections_to(env.port), 1);
    ctx.reset();
    EXPECT_EQ(connections_to(env.port), 0);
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

bool loopback_port_is_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return free;
}

TEST(MakeTcpIOContext, PortMinusOneIsTheLastPort) {
  // Rank 0 serves on -1; rank 1 finds the server on 65535.
  if (!loopback_port_is_free(65535)) GTEST_SKIP() << "port 65535 is taken on this machine";
  run_ranks(2, [](const RankEnv& env) {
    auto ctx = make_tcp_io_context(env.host, env.rank == 0 ? -1 : 65535, env.rank,
                                   env.world_size);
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
