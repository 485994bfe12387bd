// A collective that fails on one rank fails on every rank of the group,
// naming that rank and the cause, instead of leaving the others waiting for
// rounds it will never post; the group then refuses collectives everywhere,
// while point-to-point goes on.
#include <chrono>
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

// Long enough for any news to arrive; a wait that runs out instead means
// the failure never reached this rank.
constexpr auto kHangGuard = 20s;

// After a failed collective: the next one fails at once on every rank, and
// each rank still reaches its neighbours point-to-point.
void expect_broken_but_talking(ProcessGroupUCX& pg, const RankEnv& env, const std::string& first) {
  expect_throw<std::runtime_error>([&] { pg.barrier()->wait(kHangGuard); },
                                   "barrier #2 failed: the group is broken (" + first);
  const int next = (env.rank + 1) % env.world_size;
  const int previous = (env.rank + env.world_size - 1) % env.world_size;
  auto out = testing::send(pg, testing::filled(64, env.rank), next, 40);
  at::Tensor in = torch::zeros({64}, torch::kByte);
  testing::recv(pg, in, previous, 40)->wait(kHangGuard);
  out->wait(kHangGuard);
  EXPECT_TRUE(torch::equal(in, testing::filled(64, previous)));
}

// One rank passes a longer tensor than the others: the rank whose receive
// it overflows fails, and so does everyone else, hearing it from that rank.
TEST(FailedCollective, AWrongLengthOnOneRankFailsItOnEveryRank) {
  struct Case {
    int world_size;
    int longer_rank;  // passes 4 elements where the others pass 3
    int failing_rank;  // whose receive overflows first
  };
  // Ranks beyond a power of two fold their data into a neighbour first
  // (3 ranks: 0 into 1; 6 ranks: 0 into 1 and 2 into 3), and only that
  // neighbour's receive overflows.
  for (const Case c : {Case{3, 0, 1}, Case{6, 2, 3}}) {
    SCOPED_TRACE(c.world_size);
    run_ranks(c.world_size, [&](const RankEnv& env) {
      auto store = env.connect_store();
      auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
      std::vector<at::Tensor> value{
          torch::ones({env.rank == c.longer_rank ? 4 : 3}, torch::kLong)};
      const std::string cause = "the message from rank " + std::to_string(c.longer_rank) +
                                " is longer than the 24 bytes the receive expects";
      if (env.rank == c.failing_rank) {
        expect_throw<std::runtime_error>([&] { pg->allreduce(value)->wait(kHangGuard); },
                                         "all_reduce #1 failed: " + cause);
      } else {
        expect_throw<std::runtime_error>(
            [&] { pg->allreduce(value)->wait(kHangGuard); },
            "all_reduce #1 failed on rank " + std::to_string(c.failing_rank) + ": " + cause);
      }
      expect_broken_but_talking(*pg, env, "all_reduce #1 failed");
      testing::finish_together(*store, env.rank, env.world_size);
    });
  }
}

// One rank gives up on a barrier that a slow rank has not entered: the
// others, waiting without a limit, fail instead of waiting forever, and the
// slow rank fails the barrier as soon as it enters.
TEST(FailedCollective, ATimeLimitOnOneRankFailsItOnEveryRank) {
  constexpr int kImpatient = 2;
  constexpr int kLate = 3;
  run_ranks(5, [&](const RankEnv& env) {
    auto store = env.connect_store();
    auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
    const std::string news = "barrier #1 failed on rank 2: timed out after 100 ms";
    if (env.rank == kImpatient) {
      expect_throw<std::runtime_error>([&] { pg->barrier()->wait(100ms); },
                                       "barrier #1 timed out after 100 ms");
      store->set("given_up", std::string("1"));
    } else if (env.rank == kLate) {
      store->wait({"given_up"});
      expect_throw<std::runtime_error>([&] { pg->barrier()->wait(kHangGuard); }, news);
    } else {
      expect_throw<std::runtime_error>([&] { pg->barrier()->wait(); }, news);
    }
    expect_broken_but_talking(*pg, env, env.rank == kImpatient ? "barrier #1 timed out" : news);
    testing::finish_together(*store, env.rank, env.world_size);
  });
}

// News that a later collective failed reaches a rank that has not yet
// entered an earlier one, whose messages from its peers are already
// waiting there: the earlier collective still completes, with the right
// sum, on every rank; only the failed one and later ones fail.
TEST(FailedCollective, ALaterFailureLeavesAnEarlierCollectiveWhole) {
  constexpr int kImpatient = 0;
  constexpr int kBehind = 1;
  run_ranks(3, [&](const RankEnv& env) {
    auto store = env.connect_store();
    auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
    std::vector<at::Tensor> value{torch::full({5}, env.rank + 1, torch::kLong)};
    const std::string news = "barrier #2 failed on rank 0: timed out after 100 ms";
    at::Tensor go = torch::zeros({1}, torch::kByte);
    if (env.rank == kBehind) {
      // Once this receive is done, the news sent before it has been taken
      // in, and so have the others' messages for all_reduce #1.
      testing::recv(*pg, go, kImpatient, 9)->wait(kHangGuard);
      pg->allreduce(value)->wait(kHangGuard);
      expect_throw<std::runtime_error>([&] { pg->barrier()->wait(kHangGuard); }, news);
    } else {
      auto first = pg->allreduce(value);
      if (env.rank == kImpatient) {
        expect_throw<std::runtime_error>([&] { pg->barrier()->wait(100ms); },
                                         "barrier #2 timed out after 100 ms");
        testing::send(*pg, go, kBehind, 9)->wait(kHangGuard);
      } else {
        expect_throw<std::runtime_error>([&] { pg->barrier()->wait(kHangGuard); }, news);
      }
      first->wait(kHangGuard);
    }
    EXPECT_TRUE(torch::equal(value[0], torch::full({5}, 1 + 2 + 3, torch::kLong)));
    testing::finish_together(*store, env.rank, env.world_size);
  });
}

}  // namespace
}  // namespace orbel
