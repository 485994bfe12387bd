// Connections on first use: a rank reads a peer's address and connects to
// it only when an operation needs that peer, so start-up costs each rank
// O(log N) store requests and connections; and a rank that was never
// connected to a peer that died still hears of it through the others.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <orbel/process_group_ucx.hpp>

#include "support/counting_store.hpp"
#include "support/multi_process.hpp"

namespace orbel {
namespace {

using testing::CountingStore;
using testing::RankEnv;
using testing::run_ranks;

int ceil_log2(int n) { return n <= 1 ? 0 : static_cast<int>(std::ceil(std::log2(n))); }

void expect_no_repeats(const std::vector<std::string>& keys) {
  const std::set<std::string> distinct(keys.begin(), keys.end());
  EXPECT_EQ(distinct.size(), keys.size()) << "an address was read twice";
}

TEST(Connections, EachRankConnectsOnlyToThePeersItTalksTo) {
  for (int world : {2, 5, 9}) {
    SCOPED_TRACE(world);
    run_ranks(world, [](const RankEnv& env) {
      const int n = env.world_size;
      auto store = c10::make_intrusive<CountingStore>(env.connect_store());
      auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, n);

      // The first barrier's partners only: at most two per round.
      const int after_start = pg->connected_ranks();
      EXPECT_GE(after_start, std::min(n - 1, 1));
      EXPECT_LE(after_start, std::min(n - 1, 2 * ceil_log2(n)));
      if (n == 9) {
        EXPECT_LT(after_start, n - 1) << "connected to every rank";
      }
      EXPECT_EQ(static_cast<int>(store->addresses_read().size()), after_start);
      expect_no_repeats(store->addresses_read());
      // In one request, whatever the size.
      EXPECT_EQ(store->requests_of("multiGet"), n > 1 ? 1 : 0);
      EXPECT_EQ(store->addresses_read_singly(), 0);

      std::vector<at::Tensor> value{torch::full({1}, env.rank + 1, torch::kLong)};
      pg->allreduce(value)->wait();
      EXPECT_EQ(value[0].item<int64_t>(), n * (n + 1) / 2);

      // A root about to talk to everyone connects to all at once.
      if (env.rank == 0) {
        const int64_t batches = store->requests_of("multiGet");
        std::vector<int> everyone(n);
        for (int r = 0; r < n; ++r) everyone[r] = r;
        pg->connect(everyone);
        EXPECT_EQ(pg->connected_ranks(), n);  // itself included
        EXPECT_LE(store->requests_of("multiGet"), batches + 1);
        // A peer that connected to us first sent its address along.
        const size_t read = store->addresses_read().size();
        EXPECT_LE(static_cast<int>(read), n - 1);
        expect_no_repeats(store->addresses_read());
        pg->connect(everyone);  // nothing left to fetch
        EXPECT_EQ(store->addresses_read().size(), read);
      }
      // And it talks to everyone, as a root does: each rank then holds a
      // connection back, over which it says goodbye when it leaves.
      std::vector<at::Tensor> byte{torch::full({1}, env.rank, torch::kByte)};
      if (env.rank == 0) {
        for (int r = 1; r < n; ++r) {
          std::vector<at::Tensor> in{torch::zeros({1}, torch::kByte)};
          pg->recv(in, r, 5)->wait();
          EXPECT_EQ(in[0].item<uint8_t>(), r);
        }
      } else {
        pg->send(byte, 0, 5)->wait();
      }
      pg->barrier()->wait();
    });
  }
}

TEST(Connections, APeerConnectedToOneWayConnectsBackAndSaysGoodbye) {
  // In a group of 9, ranks 0 and 3 are not barrier partners. Rank 0
  // connects to rank 3 and never sends to it, so rank 3 has no reason of
  // its own to connect to rank 0; yet it must connect back, so that when it
  // leaves, rank 0 hears its goodbye instead of taking it for lost.
  constexpr int kConnector = 0;
  constexpr int kPeer = 3;
  constexpr int kPartner = 2;  // one of rank 3's barrier partners
  run_ranks(9, [](const RankEnv& env) {
    auto store = env.connect_store();
    auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
    const int before = pg->connected_ranks();
    pg->barrier()->wait();  // every rank has counted before rank 0 connects
    std::vector<at::Tensor> byte{torch::full({1}, 7, torch::kByte)};
    c10::intrusive_ptr<c10d::Work> pending;
    if (env.rank == kConnector) {
      pg->connect({kPeer});
      EXPECT_EQ(pg->connected_ranks(), before + 1);
    } else if (env.rank == kPeer) {
      // Progress comes from testing a receive that completes only later.
      pending = pg->recv(byte, kPartner, 9);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (pg->connected_ranks() == before && std::chrono::steady_clock::now() < deadline) {
        EXPECT_FALSE(pending->isCompleted());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(pg->connected_ranks(), before + 1) << "rank 3 did not connect back";
    }
    pg->barrier()->wait();
    if (env.rank == kPartner) pg->send(byte, kPeer, 9)->wait();
    if (env.rank == kPeer) {
      pending->wait();
      EXPECT_EQ(byte[0].item<uint8_t>(), 7);
      pending.reset();
      pg.reset();  // leaves, saying goodbye over its connections
      store->set("left", std::vector<uint8_t>{1});
    }
    if (env.rank == kConnector) {
      store->wait({"left"});
      std::vector<at::Tensor> in{torch::zeros({1}, torch::kByte)};
      try {
        pg->recv(in, kPeer, 2)->wait(std::chrono::milliseconds(10000));
        ADD_FAILURE() << "a receive from rank 3, which has left, succeeded";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("rank 3 has left the group after collective #2"),
                  std::string::npos)
            << e.what();
      }
    }
  });
}

TEST(Connections, ARankNeverConnectedToADeadPeerHearsOfItThroughOthers) {
  // In a group of 9, ranks 1 and 7 are not among rank 4's barrier partners,
  // so they hold no connection to it; rank 4 is killed, and every
  // survivor's next barrier must fail naming it rather than wait forever.
  constexpr int kVictim = 4;
  testing::RunOptions options;
  options.timeout = std::chrono::seconds(90);
  options.may_die = {kVictim};
  auto outcomes = run_ranks(9, [](const RankEnv& env) {
    auto store = env.connect_store();
    auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
    pg->barrier()->wait();
    const std::string out = "out/" + std::to_string(env.rank);
    if (env.rank == kVictim) {
      std::vector<std::string> keys;
      for (int r = 0; r < env.world_size; ++r) {
        if (r != kVictim) keys.push_back("out/" + std::to_string(r));
      }
      store->wait(keys);  // every survivor is past the barrier
      ::raise(SIGKILL);
    }
    store->set(out, std::vector<uint8_t>{1});
    const int connected = pg->connected_ranks();
    try {
      pg->barrier()->wait();
      ADD_FAILURE() << "the barrier returned although rank 4 is dead (rank " << env.rank
                    << ", connected to " << connected << " ranks)";
    } catch (const std::exception& e) {
      // Rank 4, not a rank that failed because of it and left: its
      // goodbye may be taken in together with the news of rank 4, or even
      // after its disconnect, but the loss is the cause.
      const std::string what = e.what();
      EXPECT_NE(what.find("rank 4 is unreachable"), std::string::npos) << what;
      std::cout << "[connections] rank " << env.rank << " (connected to " << connected
                << "): " << what << std::endl;
    }
    // Rank 0 serves the store: it stays until everyone has finished.
    store->set("done/" + std::to_string(env.rank), std::vector<uint8_t>{1});
    if (env.rank == 0) {
      std::vector<std::string> keys;
      for (int r = 0; r < env.world_size; ++r) {
        if (r != kVictim) keys.push_back("done/" + std::to_string(r));
      }
      store->wait(keys);
    }
  }, options);
  EXPECT_TRUE(outcomes[kVictim].killed);
}

}  // namespace
}  // namespace orbel
