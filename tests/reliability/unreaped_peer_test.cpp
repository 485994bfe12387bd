// A rank killed while nobody reaps it stays a zombie, whose pid is still
// in /proc, and UCX's shared-memory transports take it for alive. Its
// peers must find it lost all the same, as promptly as a reaped one, and
// never take a peer that is merely stopped for dead.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <orbel/process_group_ucx.hpp>

#include "support/expect_throw.hpp"
#include "support/multi_process.hpp"

namespace orbel {
namespace {

using namespace std::chrono_literals;
using testing::RankEnv;
using testing::run_ranks;

constexpr int kVictim = 2;
// Without the lost peer found, a survivor would wait until the job's
// deadline; well before it is all this asserts about time.
constexpr auto kJobDeadline = std::chrono::seconds(60);
constexpr double kWellBeforeTheDeadline = 30.0;
// Found as UCX reports a lost peer, by this rank or by the other.
constexpr const char* kLost = "rank 2 is unreachable";

c10::intrusive_ptr<ProcessGroupUCX> make_group(const RankEnv& env) {
  return c10::make_intrusive<ProcessGroupUCX>(env.connect_store(), env.rank, env.world_size);
}

void run_allreduce(ProcessGroupUCX& pg, int64_t elements) {
  std::vector<at::Tensor> t{torch::ones({elements}, torch::kFloat)};
  pg.allreduce(t)->wait();
}

struct Case {
  const char* name;
  // What every rank runs once rank 2 is gone, or, when `victim_joins`,
  // what rank 2 runs too and dies in the middle of.
  std::function<void(ProcessGroupUCX&, int rank)> op;
  bool victim_joins;
  // What the survivors' error says.
  const char* expected;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"small allreduce", [](ProcessGroupUCX& pg, int) { run_allreduce(pg, 4); }, false, kLost},
      {"allreduce of 16 MiB", [](ProcessGroupUCX& pg, int) { run_allreduce(pg, 4 << 20); },
       false, kLost},
      {"barrier", [](ProcessGroupUCX& pg, int) { pg.barrier()->wait(); }, false, kLost},
      {"broadcast from the lost rank",
       [](ProcessGroupUCX& pg, int) {
         std::vector<at::Tensor> t{torch::zeros({1024}, torch::kFloat)};
         pg.broadcast(t, {kVictim, 0})->wait();
       },
       false, kLost},
      {"recv from the lost rank",
       [](ProcessGroupUCX& pg, int) {
         std::vector<at::Tensor> t{torch::zeros({8}, torch::kFloat)};
         pg.recv(t, kVictim, 3)->wait();
       },
       false, kLost},
      // As in a data-parallel backward pass: the rank dies with its
      // gradients' all-reduce under way. A survivor reading its part out
      // of its memory may be the first to see it gone, and says so.
      {"allreduces the lost rank died in",
       [](ProcessGroupUCX& pg, int) {
         for (int i = 0; i < 1000; ++i) run_allreduce(pg, 1 << 20);
       },
       true, "rank 2"},
  };
  return all;
}

// Every rank passes a barrier and only then may rank 2 die: it waits for a
// message from each survivor, sent once they are out (killed the moment
// it left, it would fail the barrier on ranks still inside it).
void meet_before_the_victim_goes(ProcessGroupUCX& pg, int rank) {
  pg.barrier()->wait();
  std::vector<at::Tensor> t{torch::zeros({1}, torch::kFloat)};
  if (rank != kVictim) {
    pg.send(t, kVictim, 99)->wait();
    return;
  }
  for (int peer = 0; peer < kVictim; ++peer) pg.recv(t, peer, 99)->wait();
}

void survivors_still_talk(ProcessGroupUCX& pg, int rank) {
  std::vector<at::Tensor> t{torch::full({1}, static_cast<float>(rank))};
  if (rank == 0) {
    pg.send(t, 1, 77)->wait();
  } else {
    pg.recv(t, 0, 77)->wait();
    EXPECT_EQ(t[0].item<float>(), 0.0f);
  }
}

TEST(UnreapedPeer, AKilledRankLeftAZombieIsFoundLostByEveryCollectiveThatNeedsIt) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    testing::RunOptions options;
    options.timeout = kJobDeadline;
    options.may_die = {kVictim};
    options.left_unreaped = {kVictim};
    auto outcomes = run_ranks(3, [&](const RankEnv& env) {
      auto pg = make_group(env);
      meet_before_the_victim_goes(*pg, env.rank);
      if (env.rank == kVictim) {
        if (!c.victim_joins) ::raise(SIGKILL);
        std::thread([] {
          std::this_thread::sleep_for(50ms);
          ::raise(SIGKILL);
        }).detach();
        c.op(*pg, env.rank);
        ::pause();  // the kill comes, whether or not the call finished
      }
      const auto start = std::chrono::steady_clock::now();
      try {
        c.op(*pg, env.rank);
        ADD_FAILURE() << c.name << " returned although rank 2 is dead";
      } catch (const std::exception& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(c.expected), std::string::npos) << what;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, kWellBeforeTheDeadline) << what;
        std::cout << "[unreaped peer] rank " << env.rank << ", " << c.name << ": failed after "
                  << seconds << " s: " << what << std::endl;
      }
      survivors_still_talk(*pg, env.rank);
    }, options);
    EXPECT_TRUE(outcomes[kVictim].killed);
  }
}

TEST(UnreapedPeer, AStoppedRankIsNeverTakenForDeadOnlyTheTimeLimitEndsTheWait) {
  // Several keep-alive intervals: the look for ended peers has been made
  // more than once by the time the wait runs out.
  constexpr auto kLimit = 4000ms;
  run_ranks(3, [&](const RankEnv& env) {
    auto store = env.connect_store();
    auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
    meet_before_the_victim_goes(*pg, env.rank);
    if (env.rank == kVictim) {
      store->set("stopped pid", std::to_string(::getpid()));
      ::raise(SIGSTOP);
      return;  // rank 0 wakes it once the others have given up on it
    }
    const auto got = store->get("stopped pid");
    const pid_t stopped = std::stoi(std::string(got.begin(), got.end()));
    std::vector<at::Tensor> t{torch::ones({4}, torch::kFloat)};
    auto work = pg->allreduce(t);
    testing::expect_throw<std::runtime_error>([&] { work->wait(kLimit); },
                                              "timed out after 4000 ms");
    store->add("gave up", 1);
    if (env.rank == 0) {
      while (store->add("gave up", 0) < 2) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(::kill(stopped, SIGCONT), 0);
    }
    survivors_still_talk(*pg, env.rank);
  });
}

}  // namespace
}  // namespace orbel
