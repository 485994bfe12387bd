// A rank that destroys its process group on purpose: its peers finish what
// it had done its part in, and learn that it left (not that it was lost)
// for anything that still needs it.
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <orbel/process_group_ucx.hpp>

#include "support/expect_throw.hpp"
#include "support/multi_process.hpp"

namespace orbel {
namespace {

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

}  // namespace
}  // namespace orbel
