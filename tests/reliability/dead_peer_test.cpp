// A rank killed with SIGKILL: every survivor's operation that depends on it
// fails with an error naming it, instead of waiting forever, and the
// survivors carry on with each other.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include <orbel/io_context.hpp>

#include "support/io_helpers.hpp"
#include "support/multi_process.hpp"
#include "support/open_descriptors.hpp"
#include "support/temp_dir.hpp"

namespace orbel {
namespace {

using testing::RankEnv;
using testing::open_descriptor_targets;
using testing::run_ranks;
using testing::TempDir;

constexpr int kVictim = 2;

struct Case {
  const char* name;
  // What ranks 0 and 1 do once rank 2 is gone; must throw.
  std::function<void(IOContext&, int rank, const std::string& dir)> op;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"barrier", [](IOContext& ctx, int, const std::string&) { ctx.barrier(); }},
      {"recv_bytes", [](IOContext& ctx, int, const std::string&) {
         unsigned char b[8];
         ctx.recv_bytes(b, sizeof(b), kVictim, 1);
       }},
      {"send_bytes of 64 MiB", [](IOContext& ctx, int, const std::string&) {
         std::vector<unsigned char> big(size_t{64} << 20, 1);
         ctx.send_bytes(big.data(), big.size(), kVictim, 1);
       }},
      {"broadcast_bytes from the lost rank", [](IOContext& ctx, int, const std::string&) {
         std::vector<unsigned char> data;
         ctx.broadcast_bytes(data, kVictim);
       }},
      {"broadcast_bytes to the lost rank", [](IOContext& ctx, int, const std::string&) {
         std::vector<unsigned char> data(100, 3);
         ctx.broadcast_bytes(data, 0);
       }},
      // Large enough for a rendezvous that the dead rank never answers: its
      // request must be handed back before the worker goes (UCX would warn).
      {"broadcast_bytes of 1 MiB to the lost rank", [](IOContext& ctx, int, const std::string&) {
         std::vector<unsigned char> data(size_t{1} << 20, 3);
         ctx.broadcast_bytes(data, 0);
       }},
      {"gather_bytes", [](IOContext& ctx, int, const std::string&) {
         ctx.gather_bytes({1, 2, 3}, 0);
       }},
      {"open_file", [](IOContext& ctx, int rank, const std::string& dir) {
         ctx.open_file(dir + "/f" + std::to_string(rank), O_CREAT | O_WRONLY, 0644);
       }},
      {"sync_file", [](IOContext& ctx, int, const std::string&) { ctx.sync_file(1); }},
  };
  return all;
}

// Ranks 0 and 1 exchange a byte each way: losing rank 2 leaves them
// working with each other.
void survivors_still_talk(IOContext& ctx, int rank) {
  const int peer = 1 - rank;
  unsigned char out = static_cast<unsigned char>(10 + rank), in = 0;
  if (rank == 0) {
    ctx.send_bytes(&out, 1, peer, 77);
    ctx.recv_bytes(&in, 1, peer, 78);
  } else {
    ctx.recv_bytes(&in, 1, peer, 77);
    ctx.send_bytes(&out, 1, peer, 78);
  }
  EXPECT_EQ(in, 10 + peer);
}

// Every rank passes a barrier, and only then is rank 2 free to die: it
// waits for a byte from each survivor, sent once they are out. Killed the
// moment it leaves a collective, it would fail that collective on ranks
// still inside it, since nothing tells them it had done its part.
void meet_before_the_victim_goes(IOContext& ctx, int rank) {
  ctx.barrier();
  unsigned char byte = 1;
  if (rank != kVictim) {
    ctx.send_bytes(&byte, 1, kVictim, 99);
    return;
  }
  for (int peer = 0; peer < kVictim; ++peer) ctx.recv_bytes(&byte, 1, peer, 99);
}

// Rank 2's death is the point of these jobs, not a failure of them.
testing::RunOptions victim_may_die() {
  testing::RunOptions options;
  options.timeout = std::chrono::seconds(60);
  options.may_die = {kVictim};
  return options;
}

TEST(DeadPeer, EveryOperationThatNeedsItFailsAndNamesIt) {
  TempDir dir;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto outcomes = run_ranks(3, [&](const RankEnv& env) {
      IOContext ctx(env.connect_store(), env.rank, env.world_size);
      meet_before_the_victim_goes(ctx, env.rank);
      if (env.rank == kVictim) ::raise(SIGKILL);
      const auto start = std::chrono::steady_clock::now();
      try {
        c.op(ctx, env.rank, dir.path().string());
        ADD_FAILURE() << c.name << " returned although rank 2 is dead";
      } catch (const std::exception& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("rank 2"), std::string::npos) << what;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cout << "[dead peer] rank " << env.rank << ", " << c.name << ": failed after "
                  << seconds << " s: " << what << std::endl;
      }
      survivors_still_talk(ctx, env.rank);
    }, victim_may_die());
    EXPECT_TRUE(outcomes[kVictim].killed);
  }
}

// Whether this process holds a descriptor of `path`.
bool holds_descriptor_of(const std::string& path) {
  const std::vector<std::string> targets = open_descriptor_targets();
  return std::find(targets.begin(), targets.end(), path) != targets.end();
}

TEST(DeadPeer, OpenFileClosesWhatItOpenedWhenTheAgreementCannotBeMade) {
  // The open succeeds on the survivors, then the agreement fails with the
  // process group's error; the caller never receives the descriptor, so
  // open_file must not keep it open.
  TempDir dir;
  auto outcomes = run_ranks(3, [&](const RankEnv& env) {
    IOContext ctx(env.connect_store(), env.rank, env.world_size);
    meet_before_the_victim_goes(ctx, env.rank);
    if (env.rank == kVictim) ::raise(SIGKILL);
    const std::string path = dir.file("opened" + std::to_string(env.rank));
    try {
      ctx.open_file(path, O_CREAT | O_WRONLY, 0644);
      ADD_FAILURE() << "open_file returned although rank 2 is dead";
    } catch (const AgreedFailure& e) {
      ADD_FAILURE() << "a lost peer is not an agreed failure: " << e.what();
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("rank 2"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(std::filesystem::exists(path)) << "the local open did happen";
    EXPECT_FALSE(holds_descriptor_of(path)) << "the opened descriptor leaked";
    survivors_still_talk(ctx, env.rank);
  }, victim_may_die());
  EXPECT_TRUE(outcomes[kVictim].killed);
}

TEST(DeadPeer, ARankKilledInTheMiddleOfATransferFailsTheOthers) {
  // Rank 2 is killed while it serves a large broadcast or sends a large
  // gather contribution; wherever the kill lands, the survivors' call
  // fails instead of waiting forever.
  struct Middle {
    const char* name;
    std::function<void(IOContext&, std::vector<unsigned char>&)> op;
  };
  const Middle middles[] = {
      {"broadcast_bytes", [](IOContext& ctx, std::vector<unsigned char>& data) {
         ctx.broadcast_bytes(data, kVictim);
       }},
      {"gather_bytes", [](IOContext& ctx, std::vector<unsigned char>& data) {
         ctx.gather_bytes(data, 0);
       }},
  };
  for (const Middle& m : middles) {
    SCOPED_TRACE(m.name);
    auto outcomes = run_ranks(3, [&](const RankEnv& env) {
      IOContext ctx(env.connect_store(), env.rank, env.world_size);
      std::vector<unsigned char> data(env.rank == kVictim ? size_t{256} << 20 : 16, 1);
      meet_before_the_victim_goes(ctx, env.rank);
      if (env.rank == kVictim) {
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          ::raise(SIGKILL);
        }).detach();
        m.op(ctx, data);
        ::pause();  // the kill comes, whether or not the call finished
      }
      try {
        m.op(ctx, data);
        ADD_FAILURE() << m.name << " returned although rank 2 died during it";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("rank 2"), std::string::npos) << e.what();
        std::cout << "[dead peer] rank " << env.rank << ", killed during " << m.name << ": "
                  << e.what() << std::endl;
      }
      survivors_still_talk(ctx, env.rank);
    }, victim_may_die());
    EXPECT_TRUE(outcomes[kVictim].killed);
  }
}

}  // namespace
}  // namespace orbel
