// Work handles driven the ways a c10d backend is driven by other programs:
// from several threads at once, and with time limits on their waits.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <orbel/process_group_ucx.hpp>

#include "support/expect_throw.hpp"
#include "support/multi_process.hpp"

namespace orbel {
namespace {

using namespace std::chrono_literals;
using testing::expect_throw;
using testing::RankEnv;
using testing::run_ranks;

at::Tensor filled(int64_t size, int seed) {
  at::Tensor t = torch::empty({size}, torch::kByte);
  auto* p = t.data_ptr<uint8_t>();
  for (int64_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>((i * 31 + seed * 97) & 0xFF);
  return t;
}

c10::intrusive_ptr<c10d::Work> send(ProcessGroupUCX& pg, at::Tensor t, int peer, int tag) {
  std::vector<at::Tensor> list{std::move(t)};
  return pg.send(list, peer, tag);
}

c10::intrusive_ptr<c10d::Work> recv(ProcessGroupUCX& pg, at::Tensor t, int peer, int tag) {
  std::vector<at::Tensor> list{std::move(t)};
  return pg.recv(list, peer, tag);
}

// Every rank runs one thread per peer that streams messages to it and
// reads that peer's stream back (each message checked byte for byte), and
// one more thread that runs collectives; handles are waited on by the
// thread that made them, and some by polling isCompleted() instead.
TEST(ProcessGroupThreads, StreamsAndCollectivesFromManyThreadsStayByteExact) {
  constexpr int kMessages = 40;
  for (int world : {2, 4}) {
    SCOPED_TRACE(world);
    run_ranks(world, [](const RankEnv& env) {
      auto pg = c10::make_intrusive<ProcessGroupUCX>(env.connect_store(), env.rank,
                                                     env.world_size);
      std::vector<std::thread> threads;
      std::vector<int> bad(env.world_size, 0);
      for (int peer = 0; peer < env.world_size; ++peer) {
        if (peer == env.rank) continue;
        threads.emplace_back([&, peer] {
          for (int i = 0; i < kMessages; ++i) {
            const int64_t size = 1 + (i * 977) % 70000;
            auto out = send(*pg, filled(size, env.rank * 1000 + i), peer, 100 + i);
            at::Tensor in = torch::zeros({size}, torch::kByte);
            auto got = recv(*pg, in, peer, 100 + i);
            if (i % 2) {
              while (!got->isCompleted()) std::this_thread::yield();
              got->wait();
            } else {
              got->wait();
            }
            out->wait();
            if (!torch::equal(in, filled(size, peer * 1000 + i))) ++bad[peer];
          }
        });
      }
      int64_t sum_errors = 0;
      threads.emplace_back([&] {
        for (int i = 0; i < kMessages; ++i) {
          std::vector<at::Tensor> value{torch::full({3}, env.rank + i, torch::kLong)};
          pg->allreduce(value)->wait();
          const int64_t expected =
              int64_t{env.world_size} * i + int64_t{env.world_size} * (env.world_size - 1) / 2;
          if (value[0][2].item<int64_t>() != expected) ++sum_errors;
          pg->barrier()->wait();
        }
      });
      for (auto& t : threads) t.join();
      EXPECT_EQ(sum_errors, 0);
      for (int peer = 0; peer < env.world_size; ++peer) EXPECT_EQ(bad[peer], 0) << "peer " << peer;
      pg->barrier()->wait();
    });
  }
}

// A handle waited on by another thread than the one that made it, while
// the maker keeps the group busy: a failure must read as a failure.
TEST(ProcessGroupThreads, AFailureSeenFromAnotherThreadIsNeverASuccess) {
  run_ranks(2, [](const RankEnv& env) {
    auto pg = c10::make_intrusive<ProcessGroupUCX>(env.connect_store(), env.rank,
                                                   env.world_size);
    for (int i = 0; i < 20; ++i) {
      if (env.rank == 0) {
        // Four bytes where rank 1 expects eight: its receive fails.
        send(*pg, filled(4, i), 1, 7)->wait();
      } else {
        auto work = recv(*pg, torch::zeros({8}, torch::kByte), 0, 7);
        bool threw = false;
        std::thread waiter([&] {
          try {
            work->wait();
          } catch (const std::runtime_error&) {
            threw = true;
          }
        });
        waiter.join();
        EXPECT_TRUE(threw);
        EXPECT_TRUE(work->isCompleted());
        EXPECT_FALSE(work->isSuccess());
        EXPECT_TRUE(work->exception() != nullptr);
      }
      pg->barrier()->wait();
    }
  });
}

// A wait that runs out: the error names the operation, the peer and the
// time; a receive given up on never takes a later message; a collective
// given up on breaks the group for collectives only.
TEST(ProcessGroupTimeLimits, AWaitThatRunsOutCancelsTheOperation) {
  run_ranks(2, [](const RankEnv& env) {
    auto pg = c10::make_intrusive<ProcessGroupUCX>(env.connect_store(), env.rank,
                                                   env.world_size);
    if (env.rank == 1) {
      expect_throw<std::runtime_error>(
          [&] { recv(*pg, torch::zeros({3}, torch::kByte), 0, 3)->wait(150ms); },
          "recv from rank 0 (tag 3) timed out after 150 ms");
      send(*pg, filled(1, 0), 0, 4)->wait();  // now rank 0 sends on tag 3
      at::Tensor in = torch::zeros({3}, torch::kByte);
      recv(*pg, in, 0, 3)->wait();
      EXPECT_TRUE(torch::equal(in, filled(3, 3)));

      // Rank 0 never enters this barrier.
      expect_throw<std::runtime_error>([&] { pg->barrier()->wait(100ms); },
                                       "barrier #1 timed out after 100 ms");
      expect_throw<std::runtime_error>(
          [&] { pg->barrier()->wait(); },
          "barrier #2 failed: the group is broken (barrier #1 timed out after 100 ms");
      std::vector<at::Tensor> value{torch::ones({1}, torch::kLong)};
      expect_throw<std::runtime_error>([&] { pg->allreduce(value)->wait(); },
                                       "the group is broken");
      send(*pg, filled(5, 5), 0, 6)->wait();  // point-to-point still works
    } else {
      recv(*pg, torch::zeros({1}, torch::kByte), 1, 4)->wait();
      send(*pg, filled(3, 3), 1, 3)->wait();
      at::Tensor in = torch::zeros({5}, torch::kByte);
      recv(*pg, in, 1, 6)->wait();
      EXPECT_TRUE(torch::equal(in, filled(5, 5)));
    }
  });
}

// Without a limit of the group's, a wait outlasts a slow peer instead of
// failing at once or at c10d's default.
TEST(ProcessGroupTimeLimits, WithoutAGroupLimitAWaitOutlastsASlowPeer) {
  run_ranks(2, [](const RankEnv& env) {
    auto pg = c10::make_intrusive<ProcessGroupUCX>(env.connect_store(), env.rank,
                                                   env.world_size);
    if (env.rank == 0) std::this_thread::sleep_for(300ms);
    EXPECT_NO_THROW(pg->barrier()->wait(c10d::kUnsetTimeout));
    if (env.rank == 0) std::this_thread::sleep_for(300ms);
    EXPECT_NO_THROW(pg->barrier()->wait());
  });
}

// The group's limit ends every way of waiting that gives no limit of its
// own, as torch's Python collectives wait (wait() with kNoTimeout); a
// wait's own limit and setTimeout() replace it.
TEST(ProcessGroupTimeLimits, TheGroupsLimitEndsEveryWaitWithoutOneOfItsOwn) {
  using Work = c10::intrusive_ptr<c10d::Work>;
  struct Case {
    const char* name;
    std::function<void(const Work&)> wait;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"wait()", [](const Work& w) { w->wait(); },
       "recv from rank 0 (tag 8) timed out after 200 ms (the group's time limit)"},
      {"wait(kUnsetTimeout)", [](const Work& w) { w->wait(c10d::kUnsetTimeout); },
       "recv from rank 0 (tag 8) timed out after 200 ms (the group's time limit)"},
      {"wait(50 ms)", [](const Work& w) { w->wait(50ms); },
       "recv from rank 0 (tag 8) timed out after 50 ms (the time limit given to wait())"},
      {"isCompleted()",
       [](const Work& w) {
         while (!w->isCompleted()) std::this_thread::sleep_for(1ms);
         std::rethrow_exception(w->exception());
       },
       "recv from rank 0 (tag 8) timed out after 200 ms (the group's time limit)"},
      {"a future",
       [](const Work& w) {
         auto future = w->getFuture();
         future->wait();
         future->value();  // throws its error
       },
       "recv from rank 0 (tag 8) timed out after 200 ms (the group's time limit)"},
  };
  run_ranks(2, [&](const RankEnv& env) {
    ProcessGroupUCX::Options options;
    options.default_timeout = 200ms;
    auto pg = c10::make_intrusive<ProcessGroupUCX>(env.connect_store(), env.rank,
                                                   env.world_size, options);
    if (env.rank == 1) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_throw<std::runtime_error>(
            [&] { c.wait(recv(*pg, torch::zeros({1}, torch::kByte), 0, 8)); }, c.error);
      }
      pg->setTimeout(100ms);
      expect_throw<std::runtime_error>(
          [&] { recv(*pg, torch::zeros({1}, torch::kByte), 0, 8)->wait(); },
          "recv from rank 0 (tag 8) timed out after 100 ms (the group's time limit)");
      expect_throw<std::invalid_argument>([&] { pg->setTimeout(-1ms); },
                                          "option timeout must be zero or more, got -1");
      pg->setTimeout(0ms);  // no limit: rank 0's late message is taken
      at::Tensor late = torch::zeros({2}, torch::kByte);
      auto work = recv(*pg, late, 0, 9);
      send(*pg, filled(1, 0), 0, 10)->wait();
      work->wait();
      EXPECT_TRUE(torch::equal(late, filled(2, 9)));
    } else {
      recv(*pg, torch::zeros({1}, torch::kByte), 1, 10)->wait(60s);
      std::this_thread::sleep_for(300ms);
      send(*pg, filled(2, 9), 1, 9)->wait();
    }
  });
}

// A call's own limit (its options' timeout) outranks the group's, and a
// collective that runs out names the ranks it still waited for.
TEST(ProcessGroupTimeLimits, ACallsOwnLimitOutranksTheGroups) {
  run_ranks(2, [](const RankEnv& env) {
    ProcessGroupUCX::Options options;
    options.default_timeout = 60000ms;
    auto store = env.connect_store();
    auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size, options);
    if (env.rank == 1) {
      c10d::BarrierOptions opts;
      opts.timeout = 100ms;
      expect_throw<std::runtime_error>(
          [&] { pg->barrier(opts)->wait(); },
          "barrier #1 timed out after 100 ms (the call's time limit) waiting for rank 0");
      store->set("done", std::vector<uint8_t>{1});
    } else {
      store->wait({"done"});  // here, but never in the barrier
    }
  });
}

// A stopped rank is alive, so only the time limit ends the wait for it:
// every other rank fails its collective, naming the stopped one, whether
// it waited for it directly or heard of the failure from a rank that did.
TEST(ProcessGroupTimeLimits, ARankThatIsStoppedFailsTheOthersAtTheLimit) {
  constexpr int kStopped = 2;
  testing::RunOptions run;
  run.may_die = {kStopped};
  run_ranks(4, [](const RankEnv& env) {
    auto store = env.connect_store();
    ProcessGroupUCX::Options options;
    options.default_timeout = 500ms;
    auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size, options);
    std::vector<at::Tensor> value{torch::ones({16}, torch::kFloat)};
    pg->allreduce(value)->wait();
    if (env.rank == kStopped) {
      const pid_t self = ::getpid();
      std::vector<uint8_t> pid(sizeof(self));
      std::memcpy(pid.data(), &self, sizeof(self));
      store->set("stopped pid", pid);
      ::raise(SIGSTOP);
      ::pause();
    }
    // Rank 3 waits for rank 2 from the first step of the all-reduce,
    // whether it runs out itself or hears first that another rank has.
    std::string error;
    try {
      pg->allreduce(value)->wait();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_NE(error.find("all_reduce #2"), std::string::npos) << error;
    EXPECT_NE(error.find("timed out after 500 ms (the group's time limit)"), std::string::npos)
        << error;
    if (env.rank == 3) {
      EXPECT_NE(error.find("waiting for rank 2"), std::string::npos) << error;
    }
    store->add("done", 1);
    if (env.rank == 0) {
      store->wait({"stopped pid"});
      // The others must have failed before the stopped rank goes.
      while (store->add("done", 0) < env.world_size - 1) std::this_thread::sleep_for(10ms);
      pid_t stopped = 0;
      const auto pid = store->get("stopped pid");
      std::memcpy(&stopped, pid.data(), sizeof(stopped));
      ::kill(stopped, SIGKILL);
    }
  }, run);
}

// torch's debug mode compares the number of collectives started between
// the ranks, and so does a job that checks itself for drift.
TEST(ProcessGroupSequence, EveryRankCountsTheCollectivesItStarted) {
  run_ranks(3, [](const RankEnv& env) {
    auto pg = c10::make_intrusive<ProcessGroupUCX>(env.connect_store(), env.rank,
                                                   env.world_size);
    pg->setSequenceNumberForGroup();
    EXPECT_EQ(pg->getSequenceNumberForGroup(), 0u);
    std::vector<at::Tensor> value{torch::ones({4}, torch::kFloat)};
    pg->allreduce(value)->wait();
    pg->broadcast(value)->wait();
    pg->barrier()->wait();
    // Point-to-point is not counted: ranks need not agree on it.
    if (env.rank == 0) send(*pg, filled(1, 0), 1, 1)->wait();
    if (env.rank == 1) recv(*pg, torch::zeros({1}, torch::kByte), 0, 1)->wait();
    EXPECT_EQ(pg->getSequenceNumberForGroup(), 3u);
  });
}

TEST(ProcessGroupOptions, TimesOutOfRangeAreRefusedBeforeAnythingElse) {
  struct Case {
    const char* text;
    std::function<void(ProcessGroupUCX::Options&)> set;
  };
  const std::vector<Case> cases = {
      {"option default_timeout must be zero or more, got -1",
       [](auto& o) { o.default_timeout = -1ms; }},
      {"option keepalive_interval must be positive, got 0",
       [](auto& o) { o.keepalive_interval = 0ms; }},
      {"option spin_budget must be zero or more, got -5", [](auto& o) { o.spin_budget = -5us; }},
      {"option yield_budget must be zero or more, got -1", [](auto& o) { o.yield_budget = -1us; }},
      {"option max_sleep must be positive, got 0", [](auto& o) { o.max_sleep = 0ms; }},
      {"option shutdown_grace must be zero or more, got -2",
       [](auto& o) { o.shutdown_grace = -2ms; }},
      {"option loss_grace must be zero or more, got -3", [](auto& o) { o.loss_grace = -3ms; }},
  };
  run_ranks(1, [&](const RankEnv& env) {
    auto store = env.connect_store();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      ProcessGroupUCX::Options options;
      c.set(options);
      expect_throw<std::invalid_argument>(
          [&] { c10::make_intrusive<ProcessGroupUCX>(store, 0, 1, options); }, c.text);
    }
    // Nothing was joined: a valid group of one still forms at once.
    ProcessGroupUCX::Options fine;
    fine.spin_budget = 0us;
    fine.yield_budget = 0us;
    fine.keepalive_interval = 250ms;
    auto pg = c10::make_intrusive<ProcessGroupUCX>(store, 0, 1, fine);
    pg->barrier()->wait();
  });
}

}  // namespace
}  // namespace orbel
