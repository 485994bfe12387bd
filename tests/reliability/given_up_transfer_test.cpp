// A point-to-point operation whose time limit runs out while UCX still
// holds its message (a started send, a receive already matched) cannot be
// taken back, and the message may still arrive. The two ranks' pair is
// broken instead: every later point-to-point operation between them fails
// naming why, and the rest of the group, collectives included, goes on.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdlib>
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

constexpr int64_t kBig = 1 << 20;  // well above any transport's eager limit

at::Tensor bytes_of(uint8_t value) { return torch::full({kBig}, value, torch::kByte); }

// Rank 0 gives up on a send that rank 1 has not received yet, then sends
// other bytes under the same tag. Rank 1, receiving later, is never handed
// the later bytes nor a mix, and from then on the two cannot talk.
TEST(GivenUpTransfer, ASendGivenUpOnIsNeverReceivedAsNew) {
  run_ranks(3, [](const RankEnv& env) {
    auto store = env.connect_store();
    auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
    if (env.rank == 0) {
      expect_throw<std::runtime_error>([&] { testing::send(*pg, bytes_of(0xAA), 1, 5)->wait(100ms); },
                                       "send to rank 1 (tag 5) timed out after 100 ms");
      expect_throw<std::runtime_error>(
          [&] { testing::send(*pg, bytes_of(0xBB), 1, 5)->wait(); },
          "send to rank 1 (tag 5) failed: point-to-point with rank 1 is broken: a send to it "
          "(tag 5) timed out after 100 ms");
      store->set("given_up", std::string("1"));
    } else if (env.rank == 1) {
      store->wait({"given_up"});
      // The news of the break travels behind the message's own start, so a
      // receive posted first may still take the message: then whole, and
      // never the bytes sent after it.
      at::Tensor in = torch::zeros({kBig}, torch::kByte);
      try {
        testing::recv(*pg, in, 0, 5)->wait();
        EXPECT_TRUE(torch::equal(in, bytes_of(0xAA)));
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "recv from rank 0 (tag 5) failed: point-to-point with rank 0 is broken: rank "
                      "0 gave up on its send to this rank (tag 5) after 100 ms"),
                  std::string::npos) << e.what();
      }
      expect_throw<std::runtime_error>(
          [&] { testing::send(*pg, bytes_of(1), 0, 6)->wait(); },
          "send to rank 0 (tag 6) failed: point-to-point with rank 0 is broken");
    }
    // Everyone else, and collectives, are unaffected.
    std::vector<at::Tensor> value{torch::ones({1}, torch::kLong)};
    pg->allreduce(value)->wait();
    EXPECT_EQ(value[0].item<int64_t>(), env.world_size);
    if (env.rank != 2) {
      testing::send(*pg, bytes_of(7), 2, 8 + env.rank)->wait();
    } else {
      for (int from : {0, 1}) {
        at::Tensor in = torch::zeros({kBig}, torch::kByte);
        testing::recv(*pg, in, from, 8 + from)->wait();
        EXPECT_TRUE(torch::equal(in, bytes_of(7)));
      }
    }
    testing::finish_together(*store, env.rank, env.world_size);
  });
}

// Whether process `pid` is stopped by a signal.
bool is_stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');  // the command name may hold spaces
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
}

// Rank 0's receive has matched rank 1's message, but rank 1 is stopped
// (SIGSTOP) in the middle of sending it, so rank 0 gives up on a receive
// UCX cannot take back. (Rank 0 serves the store, so it is the one that
// stays awake.) The message goes eagerly, in fragments the sender pushes,
// so that a stopped sender leaves the receive matched and in flight.
TEST(GivenUpTransfer, AMatchedReceiveGivenUpOnBreaksThePairOnBothSides) {
  run_ranks(2, [](const RankEnv& env) {
    setenv("UCX_RNDV_THRESH", "inf", 1);
    auto store = env.connect_store();
    auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
    pg->barrier()->wait();  // connected: the send below goes out at once
    constexpr int64_t kHuge = int64_t{64} << 20;
    if (env.rank == 1) {
      store->wait({"posted"});
      auto out = testing::send(*pg, torch::full({kHuge}, 3, torch::kByte), 0, 7);
      // A few rounds of progress put the message's start on the wire.
      for (int i = 0; i < 20 && !out->isCompleted(); ++i) std::this_thread::sleep_for(1ms);
      store->set("pid", std::to_string(getpid()));
      raise(SIGSTOP);  // rank 0 resumes this process once it has given up
      try {
        out->wait();  // the data may still go through before the news arrives
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("rank 0 gave up on its receive from this rank (tag 7)"),
                  std::string::npos) << e.what();
      }
      expect_throw<std::runtime_error>(
          [&] { testing::recv(*pg, torch::zeros({1}, torch::kByte), 0, 9)->wait(); },
          "recv from rank 0 (tag 9) failed: point-to-point with rank 0 is broken: rank 0 gave up "
          "on its receive from this rank (tag 7)");
    } else {
      at::Tensor in = torch::zeros({kHuge}, torch::kByte);
      auto receive = testing::recv(*pg, in, 1, 7);  // waiting for the message: it matches at once
      store->set("posted", std::string("1"));
      const auto bytes = store->get("pid");
      const pid_t sender = std::stoi(std::string(bytes.begin(), bytes.end()));
      while (!is_stopped(sender)) std::this_thread::sleep_for(1ms);
      expect_throw<std::runtime_error>([&] { receive->wait(300ms); },
                                       "recv from rank 1 (tag 7) timed out after 300 ms");
      kill(sender, SIGCONT);
      expect_throw<std::runtime_error>([&] { testing::recv(*pg, in, 1, 7)->wait(); },
                                       "recv from rank 1 (tag 7) failed: point-to-point with "
                                       "rank 1 is broken: a receive from it (tag 7) timed out");
    }
    pg->barrier()->wait();
    testing::finish_together(*store, env.rank, env.world_size);
  });
}

}  // namespace
}  // namespace orbel
