// Small collective messages between ranks on one host move through rings
// in shared memory beside UCX: each rank maps the rings of the peers it
// writes to, a size that differs between the ranks (so that one message
// goes one way and its receive waits the other) still fails naming both
// sizes, a sleeping receiver is woken by a sender that writes, and a
// sender whose ring is full waits for room. Over TCP alone (the ".tcp"
// runs) there are no rings, and every case must come out the same.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <orbel/process_group_ucx.hpp>

#include "support/expect_throw.hpp"
#include "support/multi_process.hpp"
#include "support/tensor_ops.hpp"

namespace orbel {
namespace {

using namespace std::chrono_literals;
using testing::expect_throw;
using testing::RankEnv;
using testing::run_ranks;

constexpr auto kHangGuard = 20s;

// Whether UCX may use shared memory here; the ".tcp" runs leave it out.
bool rings_expected() {
  const char* tls = std::getenv("UCX_TLS");
  return tls == nullptr || std::string(tls).find("tcp,self") == std::string::npos;
}

// The ring segments mapped into this process: its own and its peers'.
size_t ring_segments_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> inodes;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("memfd:orbel-near-rings") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode;
    fields >> range >> perms >> offset >> device >> inode;
    inodes.insert(inode);
  }
  return inodes.size();
}

c10::intrusive_ptr<ProcessGroupUCX> make_group(const RankEnv& env,
                                               const c10::intrusive_ptr<c10d::Store>& store,
                                               ProcessGroupUCX::Options options = {}) {
  auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size, options);
  // Ranks prove they may read each other, and set up their rings, within
  // the first barriers.
  pg->barrier()->wait(kHangGuard);
  pg->barrier()->wait(kHangGuard);
  return pg;
}

TEST(SharedMemoryRings, EachRankMapsTheRingsOfThePeersItWritesTo) {
  run_ranks(2, [](const RankEnv& env) {
    auto store = env.connect_store();
    auto pg = make_group(env, store);
    EXPECT_EQ(ring_segments_mapped(), rings_expected() ? 2u : 0u);
    testing::finish_together(*store, env.rank, env.world_size);
  });
}

TEST(SharedMemoryRings, ASizeThatDiffersFailsTheReceiverNamingBoth) {
  struct Case {
    int64_t root_size;
    int64_t receiver_size;
    std::string cause;
  };
  const std::vector<Case> cases{
      // A ring's message to a receive too large for the ring, which waits
      // in UCX; and the other way round.
      {8, 4096, "the message from rank 0 holds 8 bytes, the receive expects 4096"},
      {4096, 8, "the message from rank 0 is longer than the 8 bytes the receive expects"},
      // Both on the ring.
      {40, 48, "the message from rank 0 holds 40 bytes, the receive expects 48"},
      {48, 40, "the message from rank 0 is longer than the 40 bytes the receive expects"},
      {0, 8, "the message from rank 0 holds 0 bytes, the receive expects 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.root_size) + " to " + std::to_string(c.receiver_size));
    run_ranks(2, [&](const RankEnv& env) {
      auto store = env.connect_store();
      auto pg = make_group(env, store);
      std::vector<at::Tensor> t{
          torch::zeros({env.rank == 0 ? c.root_size : c.receiver_size}, torch::kByte)};
      if (env.rank == 1) {
        expect_throw<std::runtime_error>([&] { pg->broadcast(t)->wait(kHangGuard); },
                                         "broadcast #3 failed: " + c.cause);
      } else {
        pg->broadcast(t)->wait(kHangGuard);
      }
      expect_throw<std::runtime_error>([&] { pg->barrier()->wait(kHangGuard); },
                                       "the group is broken (broadcast #3 failed");
      testing::finish_together(*store, env.rank, env.world_size);
    });
  }
}

// A root's four parts of 3 elements (24 bytes), each filled with `value`.
std::vector<at::Tensor> four_parts(int64_t value) {
  std::vector<at::Tensor> parts;
  for (int i = 0; i < 4; ++i) parts.push_back(torch::full({3}, value, torch::kLong));
  return parts;
}

// Among four ranks, a root (and a broadcast's inner rank) makes all its
// small transfers inside the call when every message is there; one rank's
// size that differs must still fail the rank that receives from it,
// naming it.
TEST(SharedMemoryRings, ASizeThatDiffersAmongFourRanksFailsNamingThePeer) {
  struct Case {
    const char* what;
    int odd_rank;  // passes 4 elements where the others pass 3
    std::function<void(ProcessGroupUCX&, at::Tensor&)> call;
    int failing_rank;
    std::string cause;
  };
  const Case cases[] = {
      {"gather to 0", 3,
       [](ProcessGroupUCX& pg, at::Tensor& t) {
         std::vector<at::Tensor> in{t};
         std::vector<std::vector<at::Tensor>> out;
         if (pg.getRank() == 0) out.push_back(four_parts(0));
         pg.gather(out, in, c10d::GatherOptions())->wait(kHangGuard);
       },
       0, "the message from rank 3 is longer than the 24 bytes the receive expects"},
      {"broadcast from 0", 3,
       [](ProcessGroupUCX& pg, at::Tensor& t) {
         std::vector<at::Tensor> ts{t};
         pg.broadcast(ts, c10d::BroadcastOptions())->wait(kHangGuard);
       },
       3, "the message from rank 2 holds 24 bytes, the receive expects 32"},
      {"scatter from 0", 1,
       [](ProcessGroupUCX& pg, at::Tensor& t) {
         std::vector<at::Tensor> out{t};
         std::vector<std::vector<at::Tensor>> in;
         if (pg.getRank() == 0) in.push_back(four_parts(1));
         pg.scatter(out, in, c10d::ScatterOptions())->wait(kHangGuard);
       },
       1, "the message from rank 0 holds 24 bytes, the receive expects 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_ranks(4, [&](const RankEnv& env) {
      auto store = env.connect_store();
      auto pg = make_group(env, store);
      at::Tensor t = torch::ones({env.rank == c.odd_rank ? 4 : 3}, torch::kLong);
      if (env.rank == c.failing_rank) {
        expect_throw<std::runtime_error>([&] { c.call(*pg, t); }, c.cause);
      } else {
        try {
          c.call(*pg, t);
        } catch (const std::runtime_error&) {
          // The failure reaches the others too, unless they were done.
        }
      }
      expect_throw<std::runtime_error>([&] { pg->barrier()->wait(kHangGuard); },
                                       "the group is broken");
      testing::finish_together(*store, env.rank, env.world_size);
    });
  }
}

// Every rank sleeps at once when it waits (no polling first), and neither
// wakes by itself nor hears UCX's keep-alive within the test: a message
// that came in unseen would leave its receiver asleep until the guard.
TEST(SharedMemoryRings, ASleepingRankWakesForEachMessage) {
  run_ranks(3, [](const RankEnv& env) {
    ProcessGroupUCX::Options sleepy;
    sleepy.spin_budget = 0us;
    sleepy.yield_budget = 0us;
    sleepy.max_sleep = std::chrono::hours(1);
    sleepy.keepalive_interval = std::chrono::hours(1);
    auto store = env.connect_store();
    auto pg = make_group(env, store, sleepy);
    for (int round = 0; round < 30; ++round) {
      const int root = round % env.world_size;
      if (env.rank == root) std::this_thread::sleep_for(3ms);
      std::vector<at::Tensor> b{torch::full({2}, env.rank == root ? round : -1, torch::kLong)};
      c10d::BroadcastOptions from;
      from.rootRank = root;
      ASSERT_TRUE(pg->broadcast(b, from)->wait(kHangGuard));
      EXPECT_EQ(b[0][1].item<int64_t>(), round);

      // The root sleeps while the others write to it.
      if (env.rank != root) std::this_thread::sleep_for(2ms);
      std::vector<at::Tensor> in{torch::full({1}, env.rank + round, torch::kLong)};
      std::vector<std::vector<at::Tensor>> out;
      if (env.rank == root) {
        out.emplace_back();
        for (int r = 0; r < env.world_size; ++r) out[0].push_back(torch::zeros({1}, torch::kLong));
      }
      c10d::GatherOptions to;
      to.rootRank = root;
      ASSERT_TRUE(pg->gather(out, in, to)->wait(kHangGuard));
      for (int r = 0; env.rank == root && r < env.world_size; ++r) {
        EXPECT_EQ(out[0][r].item<int64_t>(), r + round);
      }
    }
    testing::finish_together(*store, env.rank, env.world_size);
  });
}

// Rank 1 starts far more gathers than its ring to rank 0 holds while rank
// 0 is busy elsewhere: the sends beyond the ring wait for room, in order,
// and every value arrives in its own call; also when rank 1, instead of
// waiting for its calls, destroys its group at once (what it sent before
// it left is delivered, as UCX delivers what it holds).
TEST(SharedMemoryRings, SendsBeyondAFullRingWaitForRoomInOrder) {
  for (const bool sender_leaves : {false, true}) {
    SCOPED_TRACE(sender_leaves ? "the sender leaves at once" : "the sender waits");
    run_ranks(2, [&](const RankEnv& env) {
      auto store = env.connect_store();
      auto pg = make_group(env, store);
      constexpr int kCalls = 300;
      std::vector<c10::intrusive_ptr<c10d::Work>> works;
      std::vector<std::vector<std::vector<at::Tensor>>> outs(kCalls);
      std::vector<std::vector<at::Tensor>> ins(kCalls);
      if (env.rank == 0) std::this_thread::sleep_for(200ms);
      for (int i = 0; i < kCalls; ++i) {
        ins[i] = {torch::full({3}, i * 10 + env.rank, torch::kLong)};
        if (env.rank == 0) {
          outs[i] = {{torch::zeros({3}, torch::kLong), torch::zeros({3}, torch::kLong)}};
        }
        works.push_back(pg->gather(outs[i], ins[i], c10d::GatherOptions()));
      }
      if (env.rank == 1 && sender_leaves) {
        works.clear();
        pg.reset();
      } else {
        for (auto& w : works) ASSERT_TRUE(w->wait(kHangGuard));
      }
      for (int i = 0; env.rank == 0 && i < kCalls; ++i) {
        EXPECT_TRUE(outs[i][0][1].equal(torch::full({3}, i * 10 + 1, torch::kLong)))
            << "call " << i;
      }
      testing::finish_together(*store, env.rank, env.world_size);
    });
  }
}

}  // namespace
}  // namespace orbel
