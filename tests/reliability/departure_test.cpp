// A rank that destroys its process group on purpose: its peers finish what
// it had done its part in, and learn that it left (not that it was lost)
// for anything that still needs it.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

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

c10::intrusive_ptr<ProcessGroupUCX> make_group(const RankEnv& env) {
  return c10::make_intrusive<ProcessGroupUCX>(env.connect_store(), env.rank, env.world_size);
}

at::Tensor bytes_of(const std::string& text) {
  at::Tensor t = torch::empty({static_cast<int64_t>(text.size())}, torch::kByte);
  std::memcpy(t.data_ptr(), text.data(), text.size());
  return t;
}

std::string text_of(const at::Tensor& t) {
  return std::string(static_cast<const char*>(t.data_ptr()), t.nbytes());
}

void run_send(ProcessGroupUCX& pg, at::Tensor t, int peer, int tag) {
  std::vector<at::Tensor> list{std::move(t)};
  pg.send(list, peer, tag)->wait();
}

void run_recv(ProcessGroupUCX& pg, at::Tensor t, int peer, int tag) {
  std::vector<at::Tensor> list{std::move(t)};
  pg.recv(list, peer, tag)->wait();
}

// Three ranks in one barrier. Rank 0 enters and then stops making progress
// for longer than it takes to notice a lost peer; rank 1 finishes the
// barrier without rank 0's last message and leaves; rank 2 is still inside
// the barrier, waiting for rank 0. Rank 1 did its part, so the barrier
// must complete on ranks 0 and 2, and whatever needs rank 1 afterwards
// fails saying it left.
TEST(Departure, ARankThatFinishedItsPartNeverFailsThePeersStillInside) {
  constexpr int kLeaver = 1;
  const std::string early = "sent before leaving";
  run_ranks(3, [&](const RankEnv& env) {
    auto pg = make_group(env);
    if (env.rank == kLeaver) {
      run_send(*pg, bytes_of(early), 0, 5);  // rank 0 takes it after we left
      pg->barrier()->wait();
      return;  // destroys the group and ends the process
    }
    auto barrier = pg->barrier();
    if (env.rank == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_NO_THROW(barrier->wait());

    // Rank 1 is gone now (rank 0 gave it 2.5 s; rank 2 waited in the
    // barrier as long). What needs it fails at once and says why.
    const std::string left = "rank 1 has left the group after collective #1";
    expect_throw<std::runtime_error>([&] { pg->barrier()->wait(); }, left);
    if (env.rank == 0) {
      at::Tensor in = torch::zeros({static_cast<int64_t>(early.size())}, torch::kByte);
      run_recv(*pg, in, kLeaver, 5);
      EXPECT_EQ(text_of(in), early);
      expect_throw<std::runtime_error>(
          [&] { run_recv(*pg, torch::zeros({4}, torch::kByte), kLeaver, 6); },
          "recv from rank 1 (tag 6) failed: rank 1 has left the group");
      expect_throw<std::runtime_error>(
          [&] { run_send(*pg, bytes_of("late"), kLeaver, 7); },
          "send to rank 1 (tag 7) failed: rank 1 has left the group");
    }
    // The two that stayed still reach each other.
    const int other = 2 - env.rank;
    at::Tensor in = torch::zeros({2}, torch::kByte);
    if (env.rank == 0) {
      run_send(*pg, bytes_of("hi"), other, 9);
      run_recv(*pg, in, other, 10);
    } else {
      run_recv(*pg, in, other, 9);
      run_send(*pg, bytes_of("hi"), other, 10);
    }
    EXPECT_EQ(text_of(in), "hi");
  });
}

// The way jobs end: every rank finishes its last collectives and destroys
// its group at once, however far behind the others are. Nobody may fail.
TEST(Departure, RanksLeavingRightAfterTheirLastCollectiveFailNobody) {
  constexpr int kRounds = 12;
  run_ranks(4, [](const RankEnv& env) {
    auto store = env.connect_store();
    std::mt19937 random(static_cast<unsigned>(env.rank * 7919 + 17));
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      std::vector<at::Tensor> value{torch::ones({1}, torch::kLong)};
      EXPECT_NO_THROW(pg->allreduce(value)->wait());
      EXPECT_EQ(value[0].item<int64_t>(), env.world_size);
      EXPECT_NO_THROW(pg->barrier()->wait());
    }
    // Rank 0 serves the store; it must outlive every rank's last use of it.
    store->add("finished", 1);
    if (env.rank == 0) {
      while (store->add("finished", 0) < env.world_size) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  });
}

// A work handle kept after its group is destroyed: the group still says
// goodbye at once, and the handle's operation fails instead of hanging.
// The process stays alive, so a peer can learn that it left only from its
// goodbye (shared memory reports nothing of a live process).
TEST(Departure, AHandleKeptPastItsGroupDoesNotHoldBackTheGoodbye) {
  run_ranks(2, [](const RankEnv& env) {
    auto store = env.connect_store();
    auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
    if (env.rank == 1) {
      auto pending = testing::recv(*pg, torch::zeros({4}, torch::kByte), 0, 3);  // never sent
      pg.reset();
      expect_throw<std::runtime_error>(
          [&] { pending->wait(); },
          "recv from rank 0 (tag 3) failed: the process group was destroyed first");
      EXPECT_TRUE(pending->isCompleted());
    } else {
      expect_throw<std::runtime_error>([&] { pg->barrier()->wait(20s); },
                                       "barrier #1 failed: rank 1 has left the group");
    }
    testing::finish_together(*store, env.rank, env.world_size);
  });
}

// Rank 3 connects to rank 6 (they are not partners in the group's first
// barrier), sends it a message and leaves before rank 6 has looked. Rank 6
// still takes the message, also when the store's host (rank 0) has left
// too; and a first contact that needs the store then fails at once, saying
// the store is gone, never after the store's time limit.
TEST(Departure, AMessageLeftBehindIsTakenAndAGoneStoreIsNamed) {
  constexpr int kSender = 3, kReceiver = 6, kStranger = 1;  // 1 and 6 never met either
  for (const bool store_gone : {false, true}) {
    SCOPED_TRACE(store_gone ? "the store's host has left" : "the store is served");
    run_ranks(8, [&](const RankEnv& env) {
      auto store = env.connect_store();
      auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
      // Over TCP a first contact completes only once the receiver has run
      // UCX progress: there the receiver progresses (for a message under
      // another tag) until the sender has left; over shared memory it does
      // not, and so has no endpoint to the sender when it looks.
      const char* tls = std::getenv("UCX_TLS");
      const bool over_tcp = tls != nullptr && std::string(tls).find("tcp") != std::string::npos;
      if (env.rank == kSender) {
        testing::send(*pg, bytes_of("left behind"), kReceiver, 4)->wait();
        if (over_tcp) testing::send(*pg, bytes_of("go"), kReceiver, 77)->wait();
        pg.reset();
        store->set("sender_left", std::string("1"));
      }
      if (env.rank == kReceiver && over_tcp) {
        auto go = testing::recv(*pg, torch::zeros({2}, torch::kByte), kSender, 77);
        while (!go->isCompleted()) std::this_thread::sleep_for(1ms);
      }
      // Everyone (rank 0 included, when it is to leave) knows that the
      // sender has left before anything else happens.
      store->wait({"sender_left"});
      if (store_gone) {
        store->add("sender_seen_left", 1);
        if (env.rank == 0) {
          while (store->add("sender_seen_left", 0) < env.world_size) {
            std::this_thread::sleep_for(5ms);
          }
          return;  // takes the store's server with it
        }
        testing::wait_until_store_gone(*store);
      }
      if (env.rank == kReceiver) {
        at::Tensor in = torch::zeros({11}, torch::kByte);
        testing::recv(*pg, in, kSender, 4)->wait(20s);
        EXPECT_EQ(text_of(in), "left behind");
        expect_throw<std::runtime_error>(
            [&] { testing::recv(*pg, torch::zeros({4}, torch::kByte), kSender, 5)->wait(20s); },
            "recv from rank 3 (tag 5) failed: rank 3 has left the group");
      }
      if (env.rank == kReceiver || env.rank == kStranger) {
        const int peer = kReceiver + kStranger - env.rank;
        auto talk = [&] {
          if (env.rank == kReceiver) {
            testing::send(*pg, bytes_of("hello"), peer, 12)->wait(20s);
          } else {
            at::Tensor in = torch::zeros({5}, torch::kByte);
            testing::recv(*pg, in, peer, 12)->wait(20s);
            EXPECT_EQ(text_of(in), "hello");
          }
        };
        if (!store_gone) {
          talk();
        } else {
          try {
            talk();
            ADD_FAILURE() << "a first contact without the store succeeded";
          } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("cannot read the address of rank " + std::to_string(peer) +
                                ": the store is gone"),
                      std::string::npos) << what;
            EXPECT_EQ(what.find("frame #"), std::string::npos) << "a stack trace: " << what;
          }
        }
      }
      if (!store_gone) testing::finish_together(*store, env.rank, env.world_size);
    });
  }
}

// A receive from any rank waits while anyone could still send; once one
// peer has left and the other is killed, it fails at once, naming both,
// instead of waiting out its time limit.
TEST(Departure, AReceiveFromAnyRankFailsOnceNoRankIsLeftToSend) {
  constexpr int kLeaver = 1, kVictim = 2;
  testing::RunOptions options;
  options.may_die = {kVictim};
  const auto outcomes = run_ranks(3, [&](const RankEnv& env) {
    auto store = env.connect_store();
    auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
    pg->barrier()->wait(20s);
    if (env.rank == kLeaver) {
      pg.reset();
      store->set("left", std::string("1"));
      return;
    }
    if (env.rank == kVictim) {
      store->wait({"left"});
      ::raise(SIGKILL);
    }
    std::vector<at::Tensor> list{torch::zeros({4}, torch::kByte)};
    auto any = pg->recvAnysource(list, 5);
    try {
      any->wait(20s);
      ADD_FAILURE() << "a receive from any rank succeeded with nobody left";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      for (const std::string part :
           {"recv from any rank (tag 5) failed: no other rank is left to send it (",
            "rank 1 has left the group", "rank 2 is unreachable"}) {
        EXPECT_NE(what.find(part), std::string::npos) << what;
      }
    }
  }, options);
  EXPECT_TRUE(outcomes[kVictim].killed);
}

}  // namespace
}  // namespace orbel
