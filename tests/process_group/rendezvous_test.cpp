// How the ranks of a process group meet through the store, across real
// processes: groups over one store, and every mistake a launcher or a stray
// writer can make, each ending in a clear error on every rank that can tell.
// A test process plays the faulty rank by writing to the store directly.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <orbel/process_group_ucx.hpp>

#include "support/expect_throw.hpp"
#include "support/multi_process.hpp"
#include "ucx_process_group/address_frame.hpp"
#include "ucx_process_group/rendezvous.hpp"
#include "ucx_process_group/ucx_settings.hpp"

namespace orbel {
namespace {

using testing::expect_throw;
using testing::RankEnv;
using testing::run_ranks;

using Group = c10::intrusive_ptr<ProcessGroupUCX>;

Group make_group(const c10::intrusive_ptr<c10d::Store>& store, int rank, int size,
                 const std::string& name = "") {
  return c10::make_intrusive<ProcessGroupUCX>(store, rank, size, ProcessGroupUCX::Options{name});
}

// Where a group keeps its keys (see rendezvous.hpp).
std::string key_space(const std::string& name, int size, int epoch) {
  const std::string names =
      name.empty() ? "orbel/ucx/unnamed/" : "orbel/ucx/named/" + std::to_string(name.size()) + ":" + name + "/";
  return names + "size" + std::to_string(size) + "/epoch" + std::to_string(epoch) + "/";
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Sum over the group of `value`, which must be `expected` on every rank.
void expect_sum(const Group& group, int64_t value, int64_t expected) {
  std::vector<at::Tensor> t{torch::full({1}, value, torch::kLong)};
  group->allreduce(t)->wait();
  EXPECT_EQ(t[0].item<int64_t>(), expected);
}

cpu_set_t own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  return set;
}

// Rank 0 serves the store: it leaves only once every process has signed
// off (and no other process uses the store after signing off).
void leave_together(c10d::Store& store, const RankEnv& env) {
  store.set("left/" + std::to_string(env.rank), bytes("1"));
  if (env.rank != 0) return;
  std::vector<std::string> keys;
  for (int r = 0; r < env.world_size; ++r) keys.push_back("left/" + std::to_string(r));
  store.wait(keys);
}

TEST(Rendezvous, NullStoreIsRefusedBeforeAnythingElse) {
  run_ranks(1, [](const RankEnv&) {
    const char* text = "orbel::ProcessGroupUCX needs a store, got a null pointer";
    for (auto [rank, size] : {std::pair{0, 1}, {5, 2}, {0, 0}}) {
      expect_throw<std::invalid_argument>(
          [&] { c10::make_intrusive<ProcessGroupUCX>(nullptr, rank, size); }, text, true);
      expect_throw<std::invalid_argument>([&] { make_group(nullptr, rank, size, "named"); }, text,
                                          true);
    }
  });
}

TEST(Rendezvous, UnnamedGroupsMadeOneAfterAnotherInAnySequenceOfSizes) {
  // 4 ranks, then ranks 0-2 as a 3-rank group while rank 3 goes straight on
  // to the next 4-rank group, then 4 again.
  run_ranks(4, [](const RankEnv& env) {
    auto store = env.connect_store();
    auto all = make_group(store, env.rank, 4);
    expect_sum(all, env.rank, 6);
    Group three;
    if (env.rank < 3) {
      // Rank 3 is sure to be waiting for the next group meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      three = make_group(store, env.rank, 3);
      expect_sum(three, 10 * env.rank, 30);
    }
    auto again = make_group(store, env.rank, 4);
    expect_sum(again, 100 * env.rank, 600);
    again->barrier()->wait();
  });
}

TEST(Rendezvous, UnnamedGroupsOfChangingMemberSets) {
  // Processes 2 and 3 as a 2-rank group while 0 and 1 do nothing; then 0
  // and 1 as a 2-rank group; then all four.
  run_ranks(4, [](const RankEnv& env) {
    auto store = env.connect_store();
    Group pair;
    if (env.rank >= 2) {
      pair = make_group(store, env.rank - 2, 2);
      store->set("pair-made/" + std::to_string(env.rank), bytes("1"));
      expect_sum(pair, env.rank, 5);
    } else {
      store->wait({"pair-made/2", "pair-made/3"});
      pair = make_group(store, env.rank, 2);
      expect_sum(pair, env.rank, 1);
    }
    auto all = make_group(store, env.rank, 4);
    expect_sum(all, env.rank, 6);
    all->barrier()->wait();
  });
}

TEST(Rendezvous, NamedGroupsBuiltAtTheSameTimeNeverMeet) {
  // Two 2-rank groups at once, which unnamed would take each other's key
  // space; then every process in two 4-rank groups whose names differ.
  run_ranks(4, [](const RankEnv& env) {
    auto store = env.connect_store();
    const bool left = env.rank < 2;
    auto pair = make_group(store, env.rank % 2, 2, left ? "left" : "right");
    expect_sum(pair, env.rank, left ? 1 : 5);
    auto a = make_group(store, env.rank, 4, "a");
    auto b = make_group(store, env.rank, 4, "b");
    expect_sum(b, env.rank, 6);
    expect_sum(a, 2 * env.rank, 12);
    a->barrier()->wait();
  });
}

TEST(Rendezvous, DifferentNamesNeverMeetAndAMissingRankIsNamedAtTheStoresTimeLimit) {
  // Ranks 0 and 2 of 3 wait for a rank 1 that never comes; then ranks 0 and
  // 1 build 2-rank groups under different names. Short store time limit.
  run_ranks(3, [](const RankEnv& env) {
    auto store = env.connect_store();
    store->setTimeout(std::chrono::milliseconds(2000));
    if (env.rank != 1) {
      expect_throw<std::runtime_error>(
          [&] { make_group(store, env.rank, 3); },
          // Or told so by the other waiting rank, whichever gives up first.
          "rank 1 has not arrived within the store's time limit of 2000 ms");
    }
    if (env.rank != 2) {
      const int peer = 1 - env.rank;
      expect_throw<std::runtime_error>(
          [&] { make_group(store, env.rank, 2, env.rank == 0 ? "a" : "b"); },
          "rank " + std::to_string(peer) + " has not arrived within the store's time limit");
    }
    store->setTimeout(std::chrono::seconds(60));
    leave_together(*store, env);
  });
}

TEST(Rendezvous, RanksThatDisagreeOnTheSizeAreToldWithinSeconds) {
  // Rank 0 believes in 2 ranks, rank 1 in 3; the store's limit is a minute.
  run_ranks(2, [](const RankEnv& env) {
    auto store = env.connect_store();
    const auto begin = std::chrono::steady_clock::now();
    if (env.rank == 0) {
      expect_throw<std::runtime_error>(
          [&] { make_group(store, 0, 2); },
          "rank 1 is joining a group of 3 ranks, this rank a group of 2: the ranks disagree on "
          "the group's size");
    } else {
      expect_throw<std::runtime_error>(
          [&] { make_group(store, 1, 3); },
          "rank 0 is joining a group of 2 ranks, this rank a group of 3: the ranks disagree");
    }
    // Not a speed check: the store's own limit would take a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    leave_together(*store, env);
  });
}

TEST(Rendezvous, TwoProcessesGivenOneRankAreToldOnEveryRank) {
  // Processes 1 and 2 both start as rank 1 of 2: process 2 finds the claim
  // of process 1 taken; the group is abandoned, which rank 0 (arriving
  // last) and process 1 (waiting) are told.
  run_ranks(3, [](const RankEnv& env) {
    auto store = env.connect_store();
    const std::string claim = key_space("", 2, 0) + "claim/1";
    if (env.rank == 1) {
      store->set("pid1", bytes(std::to_string(::getpid())));
      expect_throw<std::runtime_error>([&] { make_group(store, 1, 2); },
                                       "the group was abandoned by rank 1: ");
    } else if (env.rank == 2) {
      store->wait({claim, "pid1"});
      const auto pid = store->get("pid1");
      expect_throw<std::runtime_error>(
          [&] { make_group(store, 1, 2); },
          "pid " + std::string(pid.begin(), pid.end()) + " (");
      expect_throw<std::runtime_error>([&] { make_group(store, 1, 2); },
                                       "two processes were given rank 1");
      store->set("duplicate-found", bytes("1"));
    } else {
      store->wait({"duplicate-found"});
      expect_throw<std::runtime_error>(
          [&] { make_group(store, 0, 2); },
          "the group was abandoned by rank 1: rank 1 is claimed by another process");
    }
    leave_together(*store, env);
  });
}

TEST(Rendezvous, ARankThatCannotSetUpUcxFailsEveryRankWithItsCause) {
  // Rank 1 of 6 is given a transport list that leaves it nothing to use, as
  // a host given another host's UCX settings can be. Rank 4 has no barrier
  // partner in rank 1 and rank 0 waits for everyone: each must still hear
  // why, well before the store's time limit of two minutes.
  run_ranks(6, [](const RankEnv& env) {
    auto store = env.connect_store();
    store->setTimeout(std::chrono::minutes(2));
    const auto begin = std::chrono::steady_clock::now();
    if (env.rank == 1) {
      ::setenv("UCX_TLS", "^sm,tcp,self", 1);
      expect_throw<std::runtime_error>([&] { make_group(store, 1, 6); },
                                       "rank 1 of 6: initialising the UCP context: ");
    } else {
      expect_throw<std::runtime_error>(
          [&] { make_group(store, env.rank, 6); },
          "the group was abandoned by rank 1: initialising the UCP context: ");
    }
    // Not a speed check: without the news they would wait two minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
    leave_together(*store, env);
  });
}

TEST(Rendezvous, SharedMemorySegmentsUcxCannotCarryFailTheGroupNamingTheSetting) {
  // UCX keeps a shared-memory fragment's length in 16 bits: with a larger
  // segment a message longer than 64 KiB arrives corrupt, or UCX aborts.
  // The largest segment that works still carries such a message intact.
  if (!ucx::shared_memory_selected()) GTEST_SKIP() << "UCX_TLS leaves shared memory out";
  struct Case {
    const char* variable;
    const char* value;
    std::string error;  // empty: the group works
  };
  const std::vector<Case> cases = {
      {"UCX_SYSV_SEG_SIZE", "64k", "UCX_SYSV_SEG_SIZE=64k is 65536 bytes: UCX "},
      {"UCX_MM_SEG_SIZE", "65536", "UCX_MM_SEG_SIZE=65536 is 65536 bytes: UCX "},
      {"UCX_POSIX_SEG_SIZE", "1MB", "UCX_POSIX_SEG_SIZE=1MB is 1048576 bytes: UCX "},
      {"UCX_MM_SEG_SIZE", "65535", ""},
  };
  run_ranks(2, [&](const RankEnv& env) {
    auto store = env.connect_store();
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
      const std::string name = "segment" + std::to_string(i);
      if (c.error.empty()) {
        ::setenv(c.variable, c.value, 1);
        auto group = make_group(store, env.rank, 2, name);
        // Fragments of the largest segment, and a short last one.
        const int64_t n = 1 << 20 | 3;
        at::Tensor expected = torch::arange(n, torch::kInt32).mul_(2654435761LL).to(torch::kByte);
        std::vector<at::Tensor> t{env.rank == 0 ? expected.clone() : torch::zeros({n}, torch::kByte)};
        group->broadcast(t)->wait();
        EXPECT_TRUE(t[0].equal(expected));
      } else if (env.rank == 1) {
        ::setenv(c.variable, c.value, 1);
        expect_throw<std::runtime_error>([&] { make_group(store, 1, 2, name); },
                                         "rank 1 of 2: " + c.error);
      } else {
        expect_throw<std::runtime_error>([&] { make_group(store, 0, 2, name); },
                                         "the group was abandoned by rank 1: " + c.error);
      }
      ::unsetenv(c.variable);
    }
    leave_together(*store, env);
  });
}

// The largest SysV shared-memory segment this process has attached: UCX's
// receive pool, whose size follows the segment size UCX was given.
uint64_t largest_own_sysv_segment() {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // the header
  uint64_t largest = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long key, id, perms, cpid, lpid, attached;
    uint64_t size;
    if (!(fields >> key >> id >> perms >> size >> cpid >> lpid >> attached)) continue;
    if (cpid == ::getpid() && attached > 0) largest = std::max(largest, size);
  }
  return largest;
}

TEST(Rendezvous, SysvSegmentsAreLargerByDefaultAndTheUsersSizeStands) {
  // The default goes through the environment: a setting UCX never applies
  // would only show as lost speed, so the pool's size is what is checked.
  if (!ucx::sysv_selected()) GTEST_SKIP() << "UCX_TLS leaves the SysV transport out";
  if (std::getenv("UCX_SYSV_SEG_SIZE") || std::getenv("UCX_MM_SEG_SIZE")) {
    GTEST_SKIP() << "the environment sets the segment size already";
  }
  run_ranks(2, [&](const RankEnv& env) {
    auto store = env.connect_store();
    const auto pool_with = [&](const char* variable, const char* value, const std::string& name) {
      if (variable != nullptr) ::setenv(variable, value, 1);
      auto group = make_group(store, env.rank, 2, name);
      const uint64_t pool = largest_own_sysv_segment();
      // Fragments of the segment, and a short last one, arrive intact.
      const int64_t n = 1 << 20 | 3;
      at::Tensor expected = torch::arange(n, torch::kInt32).mul_(2654435761LL).to(torch::kByte);
      std::vector<at::Tensor> t{env.rank == 0 ? expected.clone() : torch::zeros({n}, torch::kByte)};
      group->broadcast(t)->wait();
      EXPECT_TRUE(t[0].equal(expected)) << name;
      group.reset();
      if (variable != nullptr) ::unsetenv(variable);
      return pool;
    };
    // The user's choices first: the default stays in the environment.
    const uint64_t sysv_set = pool_with("UCX_SYSV_SEG_SIZE", "8256", "sysv-set");
    const uint64_t mm_set = pool_with("UCX_MM_SEG_SIZE", "8256", "mm-set");
    const uint64_t by_default = pool_with(nullptr, nullptr, "default");
    ASSERT_GT(sysv_set, 0u) << "no SysV segment of this process found";
    EXPECT_EQ(mm_set, sysv_set);
    EXPECT_GT(by_default, 3 * sysv_set);
    // Later groups find the default where UCX reads it, and keep it.
    EXPECT_STREQ(std::getenv("UCX_SYSV_SEG_SIZE"), "32832");
    EXPECT_EQ(pool_with(nullptr, nullptr, "again"), by_default);
    leave_together(*store, env);
  });
}

TEST(Rendezvous, TheHostCountIsReadFromTheStoreAndOutlivesIt) {
  // Rank 0 serves the store and may leave as soon as the group's first
  // barrier is done, before a slower rank asks how many ranks share its
  // host: that question must not fail the slower rank's group.
  run_ranks(2, [](const RankEnv& env) {
    auto store = env.connect_store();
    ucx::Rendezvous rendezvous(*store, env.rank, 2, "host-count");
    if (env.rank == 1) store->wait({"rank 0 joined"});
    rendezvous.join("address of rank " + std::to_string(env.rank));
    if (env.rank == 0) {
      store->set("rank 0 joined", std::vector<uint8_t>{1});
      store->wait({"rank 1 joined"});
      // Rank 1 joined after us: the store has the whole count.
      EXPECT_EQ(rendezvous.ranks_on_this_host(), 2);
      store->wait({"rank 1 is done with the store"});
      return;  // the store goes with this process
    }
    store->set("rank 1 joined", std::vector<uint8_t>{1});
    EXPECT_EQ(rendezvous.ranks_on_this_host(), 2);
    store->set("rank 1 is done with the store", std::vector<uint8_t>{1});
    // Until the server's process has gone, and the store with it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
      try {
        store->check({"rank 0 joined"});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } catch (const std::exception&) {
        gone = true;
      }
    }
    ASSERT_TRUE(gone) << "the store outlived its server's process";
    EXPECT_EQ(rendezvous.ranks_on_this_host(), 2);
    // Its own cores stand in for the host's.
    const cpu_set_t mine = own_cpus();
    EXPECT_EQ(rendezvous.cores_of_this_host(), CPU_COUNT(&mine));
  });
}

TEST(Rendezvous, TheCoresOfAHostAreThoseItsRanksMayRunOn) {
  // Each case pins the three ranks (to CPUs numbered among those this test
  // may use) before they join; the host's cores are the union of theirs.
  struct Case {
    std::vector<std::vector<int>> cpus;  // each rank's
    int cores;
  };
  const std::vector<Case> cases = {
      {{{0}, {0}, {0}}, 1},           // a job confined to one core
      {{{0}, {1}, {0}}, 2},           // pinned, two on one core
      {{{0, 1}, {1, 2}, {2}}, 3},     // overlapping sets
      {{{0}, {1}, {2}}, 3},           // one core each
  };
  run_ranks(3, [&](const RankEnv& env) {
    auto store = env.connect_store();
    const cpu_set_t mine = own_cpus();
    std::vector<int> usable;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mine)) usable.push_back(cpu);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      int needed = 0;
      for (const auto& set : c.cpus) {
        needed = std::max(needed, *std::max_element(set.begin(), set.end()) + 1);
      }
      if (needed > static_cast<int>(usable.size())) continue;  // the same on every rank
      cpu_set_t pinned;
      CPU_ZERO(&pinned);
      for (int cpu : c.cpus[env.rank]) CPU_SET(usable[cpu], &pinned);
      ASSERT_EQ(sched_setaffinity(0, sizeof(pinned), &pinned), 0);
      ucx::Rendezvous rendezvous(*store, env.rank, 3, "cores-" + std::to_string(i));
      rendezvous.join("address of rank " + std::to_string(env.rank));
      const std::string joined = "cores-" + std::to_string(i) + "/joined/";
      store->set(joined + std::to_string(env.rank), bytes("1"));
      store->wait({joined + "0", joined + "1", joined + "2"});
      EXPECT_EQ(rendezvous.cores_of_this_host(), c.cores) << "case " << i;
      EXPECT_EQ(rendezvous.ranks_on_this_host(), 3) << "case " << i;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(mine), &mine), 0);
    leave_together(*store, env);
  });
}

TEST(Rendezvous, BadAddressesFailEveryRankThatReadsThemNeverUcx) {
  // Ranks 0 and 2 of 3 are real; process 1 publishes a bad value for rank 1
  // in each case's group.
  const std::string address(150, 'a');
  const ucx::UcxVersion ucx = ucx::running_ucx_version();
  const auto good = ucx::make_address_frame(address, 1, 3, ucx);
  std::vector<uint8_t> random(200);
  std::mt19937 gen(11);
  for (auto& b : random) b = static_cast<uint8_t>(gen());
  struct Case {
    const char* name;
    std::vector<uint8_t> value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"random", random, "does not start with this process group's frame marker"},
      {"empty", {}, "is 0 bytes, shorter than the 32-byte frame header"},
      {"zeros", std::vector<uint8_t>(7, 0), "is 7 bytes, shorter than the 32-byte frame header"},
      {"truncated", {good.begin(), good.end() - 20}, "declares a 150-byte worker address but carries 130"},
      {"other-size", ucx::make_address_frame(address, 1, 4, ucx),
       "was made for a group of 4 ranks, this rank joins a group of 3"},
      {"other-rank", ucx::make_address_frame(address, 2, 3, ucx), "was published by rank 2"},
      {"other-ucx", ucx::make_address_frame(address, 1, 3, {ucx.major, ucx.minor + 1, 0}),
       "comes from UCX " + std::to_string(ucx.major) + "." + std::to_string(ucx.minor + 1) + ".0"},
  };
  run_ranks(3, [&](const RankEnv& env) {
    auto store = env.connect_store();
    // Written before any case's value, so it is there when the cases end.
    if (env.rank == 1) store->set("orbel/ucx/named/7:counter/size3/epoch", bytes("garbage"));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (env.rank == 1) {
        store->set(key_space(c.name, 3, 0) + "address/1", c.value);
      } else {
        expect_throw<std::runtime_error>(
            [&] { make_group(store, env.rank, 3, c.name); },
            "the address published for rank 1 " + c.text);
      }
    }
    if (env.rank != 1) {
      expect_throw<std::runtime_error>(
          [&] { make_group(store, env.rank, 3, "counter"); },
          "the group counter orbel/ucx/named/7:counter/size3/epoch holds \"garbage\", not a count");
    }
    leave_together(*store, env);
  });
}

}  // namespace
}  // namespace orbel
