// Large collective messages between ranks that may read each other's
// memory move with one copy, read by the receiver out of the sender's
// memory. Whether a rank may read a peer is proved first; where it may not,
// the bytes go through UCX as before, and a read that the kernel refuses
// fails the collective naming the peer and the cause, never a hang.
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <orbel/process_group_ucx.hpp>

#include "support/expect_throw.hpp"
#include "support/multi_process.hpp"
#include "support/tensor_ops.hpp"
#include "ucx_process_group/memory_pull.hpp"
#include "ucx_process_group/shared_pull.hpp"

namespace orbel {
namespace {

using namespace std::chrono_literals;
using testing::expect_throw;
using testing::RankEnv;
using testing::run_ranks;

constexpr auto kHangGuard = 20s;

// A rank offers its messages to a peer only once the peer has said that it
// read the rank's proof. That answer travels through UCX, where a
// barrier's messages may take the rings beside it and arrive first; two
// rounds of point-to-point messages with every peer, which travel through
// UCX behind it, make sure that it has arrived.
void hear_every_answer(ProcessGroupUCX& pg, const RankEnv& env) {
  for (int round = 0; round < 2; ++round) {
    std::vector<std::vector<at::Tensor>> bytes;
    bytes.reserve(2 * env.world_size);
    std::vector<c10::intrusive_ptr<c10d::Work>> works;
    for (int peer = 0; peer < env.world_size; ++peer) {
      if (peer == env.rank) continue;
      bytes.push_back({torch::zeros({1}, torch::kByte)});
      works.push_back(pg.send(bytes.back(), peer, round));
      bytes.push_back({torch::zeros({1}, torch::kByte)});
      works.push_back(pg.recv(bytes.back(), peer, round));
    }
    for (auto& work : works) work->wait(kHangGuard);
  }
}

c10::intrusive_ptr<ProcessGroupUCX> make_group(const RankEnv& env,
                                               const c10::intrusive_ptr<c10d::Store>& store) {
  auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
  // Ranks connect, and send each other their proofs, within the first
  // barriers.
  pg->barrier()->wait(kHangGuard);
  pg->barrier()->wait(kHangGuard);
  hear_every_answer(*pg, env);
  return pg;
}

// This process may no longer read the memory of a process that refuses
// its memory (below).
void give_up_reading_refused_memory() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  ASSERT_EQ(::syscall(SYS_capget, &header, caps), 0);
  const unsigned word = CAP_SYS_PTRACE / 32, bit = 1u << (CAP_SYS_PTRACE % 32);
  caps[word].effective &= ~bit;
  caps[word].permitted &= ~bit;
  ASSERT_EQ(::syscall(SYS_capset, &header, caps), 0);
}

// The kernel then refuses this process's memory to a reader without
// CAP_SYS_PTRACE, and this process's reads of others' if it lacks it.
void refuse_reading_memory() {
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0), 0);
  give_up_reading_refused_memory();
}

// The ranks in `refusing` refuse their memory to readers, and no rank may
// read such memory, once the ranks have proved to each other that they
// could read; the others' memory stays readable.
void refuse_reading_on(c10d::Store& store, const RankEnv& env, const std::vector<int>& refusing) {
  if (std::find(refusing.begin(), refusing.end(), env.rank) != refusing.end()) {
    refuse_reading_memory();
  } else {
    give_up_reading_refused_memory();
  }
  store.add("refused", 1);
  while (store.add("refused", 0) < env.world_size) std::this_thread::sleep_for(5ms);
}

void refuse_reading_everywhere(c10d::Store& store, const RankEnv& env) {
  std::vector<int> everyone(env.world_size);
  std::iota(everyone.begin(), everyone.end(), 0);
  refuse_reading_on(store, env, everyone);
}

// With `root`'s memory refused, its broadcast of 1 MiB, which goes as
// offers, fails on its readers: the refusal holds.
void expect_offers_refused(ProcessGroupUCX& pg, const RankEnv& env, int root) {
  std::vector<at::Tensor> t{testing::filled(1 << 20, 3)};
  c10d::BroadcastOptions options;
  options.rootRank = root;
  if (env.rank != root) {
    expect_throw<std::runtime_error>(
        [&] { pg.broadcast(t, options)->wait(kHangGuard); },
        "reading the message of rank " + std::to_string(root) + " out of its memory");
    return;
  }
  try {
    pg.broadcast(t, options)->wait(kHangGuard);
  } catch (const std::runtime_error&) {
    // Failed by a reader's news, or done once they answered.
  }
}

// Every size around the bounds of the one-copy path, on 3 ranks: the
// broadcast's relays, the all-gather's and all-to-all's pairs and the
// all-reduce's pieces all arrive byte-exact.
TEST(OneCopy, CollectivesAroundItsBoundsArriveWhole) {
  const std::vector<int64_t> sizes{
      int64_t(ucx::kPullThreshold) - 1, int64_t(ucx::kPullThreshold),
      int64_t(ucx::kPullThreshold) + 1, (int64_t{1} << 20) + 3,
      int64_t(ucx::kPullLimit),         int64_t(ucx::kPullLimit) + 1};
  run_ranks(3, [&](const RankEnv& env) {
    auto store = env.connect_store();
    auto pg = make_group(env, store);
    for (int64_t size : sizes) {
      SCOPED_TRACE(size);
      at::Tensor sent = testing::filled(size, 7);
      std::vector<at::Tensor> b{env.rank == 1 ? sent.clone() : torch::zeros({size}, torch::kByte)};
      c10d::BroadcastOptions from1;
      from1.rootRank = 1;
      pg->broadcast(b, from1)->wait(kHangGuard);
      EXPECT_TRUE(b[0].equal(sent));

      at::Tensor mine = testing::filled(size, env.rank);
      at::Tensor all = torch::zeros({3 * size}, torch::kByte);
      pg->_allgather_base(all, mine)->wait(kHangGuard);
      for (int r = 0; r < 3; ++r) {
        EXPECT_TRUE(all.narrow(0, r * size, size).equal(testing::filled(size, r)));
      }

      // Row r of rank s holds r * 10 + s: each rank gets its row from all.
      at::Tensor rows = torch::empty({3 * size}, torch::kByte);
      for (int r = 0; r < 3; ++r) rows.narrow(0, r * size, size).fill_(r * 10 + env.rank);
      at::Tensor got = torch::zeros({3 * size}, torch::kByte);
      std::vector<int64_t> even;
      pg->alltoall_base(got, rows, even, even)->wait(kHangGuard);
      for (int s = 0; s < 3; ++s) {
        EXPECT_TRUE(got.narrow(0, s * size, size).eq(env.rank * 10 + s).all().item<bool>());
      }

      const int64_t ints = std::max<int64_t>(size / 4, 1);
      std::vector<at::Tensor> sum{torch::arange(ints, torch::kInt32).add_(env.rank)};
      pg->allreduce(sum)->wait(kHangGuard);
      EXPECT_TRUE(sum[0].equal(torch::arange(ints, torch::kInt32).mul_(3).add_(3)));
    }
    testing::finish_together(*store, env.rank, env.world_size);
  });
}

// Bytes that differ from every 4 KiB block to the next, so that a chunk
// copied to the wrong place shows.
at::Tensor ramp(int64_t size, int seed) {
  at::Tensor t = torch::empty({size}, torch::kByte);
  auto* p = t.data_ptr<uint8_t>();
  for (int64_t i = 0; i < size; ++i) {
    p[i] = static_cast<uint8_t>((i * 31 + (i >> 12) * 13 + seed * 97) & 0xFF);
  }
  return t;
}

// The calls whose senders copy with their receivers (a root's broadcast
// in turn to each child, a gather's sender, a scatter's root beside its own
// part, a reduce's leaves), at sizes around where that starts and past the
// one-copy limit, at two ranks and four: byte-exact.
TEST(OneCopy, CopiesThatSenderAndReceiverShareArriveWhole) {
  // Around the smallest shared, chunks of a partial last one, and around
  // the smallest a scatter's root shares.
  const std::vector<int64_t> sizes{int64_t(ucx::kShareFrom) - 1,
                                   int64_t(ucx::kShareFrom),
                                   int64_t(ucx::kShareFrom) + 3,
                                   300 * 1024 + 7,
                                   int64_t(ucx::kShareBesideStepFrom) - 1,
                                   int64_t(ucx::kShareBesideStepFrom) + 3,
                                   int64_t(ucx::kPullLimit) * 2 + 12345};
  for (const int world : {2, 4}) {
    SCOPED_TRACE(::testing::Message() << world << " ranks");
    run_ranks(world, [&](const RankEnv& env) {
      auto store = env.connect_store();
      auto pg = make_group(env, store);
      for (int64_t size : sizes) {
        SCOPED_TRACE(size);
        for (const int root : {0, world - 1}) {
          at::Tensor sent = ramp(size, root);
          std::vector<at::Tensor> b{env.rank == root ? sent.clone()
                                                     : torch::zeros({size}, torch::kByte)};
          c10d::BroadcastOptions from;
          from.rootRank = root;
          pg->broadcast(b, from)->wait(kHangGuard);
          EXPECT_TRUE(b[0].equal(sent)) << "broadcast from " << root;
        }

        std::vector<at::Tensor> mine{ramp(size, env.rank + 1)};
        std::vector<std::vector<at::Tensor>> parts(1);
        if (env.rank == 1) {
          for (int r = 0; r < world; ++r) parts[0].push_back(torch::zeros({size}, torch::kByte));
        }
        c10d::GatherOptions to1;
        to1.rootRank = 1;
        pg->gather(parts, mine, to1)->wait(kHangGuard);
        for (int r = 0; env.rank == 1 && r < world; ++r) {
          EXPECT_TRUE(parts[0][r].equal(ramp(size, r + 1))) << "gathered part of " << r;
        }

        std::vector<at::Tensor> out{torch::zeros({size}, torch::kByte)};
        std::vector<std::vector<at::Tensor>> in(1);
        if (env.rank == 0) {
          for (int r = 0; r < world; ++r) in[0].push_back(ramp(size, 10 + r));
        } else {
          in.clear();
        }
        pg->scatter(out, in)->wait(kHangGuard);
        EXPECT_TRUE(out[0].equal(ramp(size, 10 + env.rank))) << "scattered part";

        const int64_t ints = std::max<int64_t>(size / 4, 1);
        std::vector<at::Tensor> sum{torch::arange(ints, torch::kInt32).add_(env.rank)};
        pg->reduce(sum)->wait(kHangGuard);
        if (env.rank == 0) {
          EXPECT_TRUE(sum[0].equal(
              torch::arange(ints, torch::kInt32).mul_(world).add_(world * (world - 1) / 2)));
        }
      }
      testing::finish_together(*store, env.rank, env.world_size);
    });
  }
}

// The root is killed while it and its receiver copy a large broadcast
// together, perhaps while it writes into the receiver's memory: the
// receiver fails naming it, and does not wait for the rest. A copy fast
// enough to finish before the kill lands must have arrived whole.
TEST(OneCopy, ASenderKilledWhileItSharesTheCopyFailsTheReceiver) {
  testing::RunOptions options;
  options.may_die = {0};
  run_ranks(
      2,
      [&](const RankEnv& env) {
        auto store = env.connect_store();
        auto pg = make_group(env, store);
        const int64_t size = int64_t{64} << 20;
        std::vector<at::Tensor> t{env.rank == 0 ? ramp(size, 1)
                                                : torch::zeros({size}, torch::kByte)};
        // Once whole, so that both have touched every page.
        pg->broadcast(t)->wait(kHangGuard);
        if (env.rank == 0) {
          store->wait({"ready"});
          // Killed from beside the call, which meanwhile makes progress.
          std::thread([] {
            std::this_thread::sleep_for(2ms);
            ::raise(SIGKILL);
          }).detach();
          pg->broadcast(t)->wait(kHangGuard);
          std::this_thread::sleep_for(kHangGuard);
        }
        t[0].zero_();
        store->set("ready", std::string("1"));
        try {
          pg->broadcast(t)->wait(kHangGuard);
          EXPECT_TRUE(t[0].equal(ramp(size, 1))) << "a broadcast that completed is not whole";
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find("rank 0"), std::string::npos) << e.what();
        }
      },
      options);
}

// Neither rank may read the other: the group never offers, and large
// messages still arrive, through UCX.
TEST(OneCopy, RanksThatMayNotReadEachOtherSendTheBytesThemselves) {
  run_ranks(2, [&](const RankEnv& env) {
    refuse_reading_memory();
    auto store = env.connect_store();
    auto pg = make_group(env, store);
    for (int root : {0, 1}) {
      at::Tensor sent = testing::filled(1 << 20, root);
      std::vector<at::Tensor> t{env.rank == root ? sent.clone()
                                                 : torch::zeros({1 << 20}, torch::kByte)};
      c10d::BroadcastOptions options;
      options.rootRank = root;
      pg->broadcast(t, options)->wait(kHangGuard);
      EXPECT_TRUE(t[0].equal(sent)) << "from rank " << root;
    }
    testing::finish_together(*store, env.rank, env.world_size);
  });
}

// The receiver proved it could read the sender, then lost the right: the
// broadcast fails on it naming the sender and the kernel's answer, and
// the sender, whose offer was answered, hears of it with the group.
TEST(OneCopy, AReadTheKernelRefusesFailsTheCollectiveNamingTheCause) {
  run_ranks(2, [&](const RankEnv& env) {
    auto store = env.connect_store();
    auto pg = make_group(env, store);
    const int64_t size = 1 << 20;
    at::Tensor sent = testing::filled(size, 3);
    std::vector<at::Tensor> t{env.rank == 0 ? sent.clone() : torch::zeros({size}, torch::kByte)};
    pg->broadcast(t)->wait(kHangGuard);  // #3
    EXPECT_TRUE(t[0].equal(sent));

    refuse_reading_everywhere(*store, env);
    // Where the ranks have rings between them (not over TCP alone), a
    // message this large is read a chunk at a time, the sender writing
    // chunks too: the first read fails.
    const char* tls = std::getenv("UCX_TLS");
    const bool shared = tls == nullptr || std::string(tls).find("tcp,self") == std::string::npos;
    const std::string cause = "broadcast #4 failed: reading the message of rank 0 out of its "
                              "memory: process_vm_readv of " +
                              std::to_string(shared ? int64_t(ucx::share_chunk(size)) : size) +
                              " bytes from process ";
    if (env.rank == 1) {
      expect_throw<std::runtime_error>([&] { pg->broadcast(t)->wait(kHangGuard); }, cause);
      expect_throw<std::runtime_error>([&] { pg->broadcast(t)->wait(kHangGuard); },
                                       "Operation not permitted");
    } else {
      // Done once its offer is answered, or failed by the news: either way
      // it returns, and the group is broken.
      try {
        pg->broadcast(t)->wait(kHangGuard);
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("failed on rank 1: reading the message of rank 0"),
                  std::string::npos)
            << e.what();
      }
      expect_throw<std::runtime_error>([&] { pg->barrier()->wait(kHangGuard); },
                                       "the group is broken (broadcast #4 failed on rank 1: "
                                       "reading the message of rank 0 out of its memory");
    }
    testing::finish_together(*store, env.rank, env.world_size);
  });
}

// Sends that go through UCX whoever could read them: with the memory of
// their senders refused by the kernel, these calls still give every byte,
// where a broadcast's offers from the first of those senders then fail.
// A two-rank all-reduce's sends come back folded into the same bytes, by
// recursive doubling (64 KiB) and by the scatter-gather (1 MiB); a
// gather's root among three ranks would make every copy on its own core;
// the inner ranks of a broadcast's and a reduce's trees, and the ranks of
// a broadcast's all-gather step, pass on what their next call writes
// again (rank 2 at four ranks: 0 sends to 1 and 2, 2 to 3, and back).
TEST(OneCopy, SendsThatGoThroughUcxNeedNoRead) {
  struct Case {
    const char* what;
    int world_size;
    std::vector<int> refusing;
    std::function<void(ProcessGroupUCX&, const RankEnv&)> run;
  };
  const auto broadcast_arrives = [](ProcessGroupUCX& pg, const RankEnv& env, int64_t size) {
    const at::Tensor sent = testing::filled(size, 7);
    std::vector<at::Tensor> t{env.rank == 0 ? sent.clone() : torch::zeros({size}, torch::kByte)};
    pg.broadcast(t)->wait(kHangGuard);
    EXPECT_TRUE(t[0].equal(sent)) << size << " bytes";
  };
  const std::vector<Case> cases{
      {"all-reduce at two ranks", 2, {0, 1},
       [](ProcessGroupUCX& pg, const RankEnv& env) {
         for (int64_t bytes : {int64_t(ucx::kPullThreshold), int64_t{1} << 20}) {
           SCOPED_TRACE(bytes);
           const int64_t ints = bytes / 4;
           std::vector<at::Tensor> sum{torch::arange(ints, torch::kInt32).add_(env.rank)};
           pg.allreduce(sum)->wait(kHangGuard);
           EXPECT_TRUE(sum[0].equal(torch::arange(ints, torch::kInt32).mul_(2).add_(1)));
         }
       }},
      {"gather at three ranks", 3, {1, 2},
       [](ProcessGroupUCX& pg, const RankEnv& env) {
         const int64_t size = 1 << 20;
         std::vector<at::Tensor> in{testing::filled(size, env.rank + 1)};
         std::vector<std::vector<at::Tensor>> out;
         if (env.rank == 0) {
           out.resize(1);
           for (int r = 0; r < 3; ++r) out[0].push_back(torch::zeros({size}, torch::kByte));
         }
         pg.gather(out, in)->wait(kHangGuard);
         for (size_t r = 0; env.rank == 0 && r < 3; ++r) {
           EXPECT_TRUE(out[0][r].equal(testing::filled(size, static_cast<int>(r) + 1)));
         }
       }},
      {"broadcast's tree at four ranks", 4, {2},
       [&](ProcessGroupUCX& pg, const RankEnv& env) {
         for (int64_t size : {int64_t(ucx::kPullThreshold), int64_t{256} << 10}) {
           broadcast_arrives(pg, env, size);
         }
       }},
      {"broadcast's all-gather step at three ranks", 3, {1, 2},
       [&](ProcessGroupUCX& pg, const RankEnv& env) { broadcast_arrives(pg, env, 1 << 20); }},
      {"reduce's tree at four ranks", 4, {2},
       [](ProcessGroupUCX& pg, const RankEnv& env) {
         const int64_t ints = ucx::kPullThreshold / 4;
         std::vector<at::Tensor> sum{torch::arange(ints, torch::kInt32).add_(env.rank)};
         pg.reduce(sum)->wait(kHangGuard);
         if (env.rank == 0) {
           EXPECT_TRUE(sum[0].equal(torch::arange(ints, torch::kInt32).mul_(4).add_(6)));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_ranks(c.world_size, [&](const RankEnv& env) {
      auto store = env.connect_store();
      auto pg = make_group(env, store);
      refuse_reading_on(*store, env, c.refusing);
      c.run(*pg, env);
      expect_offers_refused(*pg, env, c.refusing.front());
      testing::finish_together(*store, env.rank, env.world_size);
    });
  }
}

// The receiver dies with an offer unanswered: the sender's collective
// fails naming it, instead of holding its bytes for an answer forever.
TEST(OneCopy, AnOfferToARankThatDiesFailsNamingIt) {
  testing::RunOptions options;
  options.may_die = {1};
  run_ranks(
      2,
      [&](const RankEnv& env) {
        auto store = env.connect_store();
        auto pg = make_group(env, store);
        if (env.rank == 1) {
          store->wait({"offered"});
          ::raise(SIGKILL);
        }
        std::vector<at::Tensor> t{testing::filled(1 << 20, 5)};
        auto work = pg->broadcast(t);
        store->set("offered", std::string("1"));
        expect_throw<std::runtime_error>([&] { work->wait(kHangGuard); },
                                         "broadcast #3 failed: rank 1 ");
      },
      options);
}

// A root whose tensor differs in size from the receiver's, with an offer
// in place of the message: the receiver fails naming the sizes, as it
// does for a message sent whole.
TEST(OneCopy, AnOfferOfTheWrongSizeFailsTheReceiverNamingBoth) {
  struct Case {
    int64_t root_size;
    int64_t receiver_size;
    std::string cause;
  };
  const int64_t big = 1 << 20;
  const std::vector<Case> cases{
      {big, big + 8, "the message from rank 0 holds 1048576 bytes, the receive expects 1048584"},
      {big, big - 8, "the message from rank 0 holds 1048576 bytes, the receive expects 1048568"},
      {big, 8, "the message from rank 0 is longer than the 8 bytes the receive expects"},
      // Too small for an offer: the receive waits for its own message only.
      {big, 4096, "the message from rank 0 holds 1048576 bytes, the receive expects 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receiver_size);
    run_ranks(2, [&](const RankEnv& env) {
      auto store = env.connect_store();
      auto pg = make_group(env, store);
      std::vector<at::Tensor> t{
          torch::zeros({env.rank == 0 ? c.root_size : c.receiver_size}, torch::kByte)};
      if (env.rank == 1) {
        expect_throw<std::runtime_error>([&] { pg->broadcast(t)->wait(kHangGuard); },
                                         "broadcast #3 failed: " + c.cause);
      } else {
        try {
          pg->broadcast(t)->wait(kHangGuard);
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
        }
      }
      expect_throw<std::runtime_error>([&] { pg->barrier()->wait(kHangGuard); },
                                       "the group is broken (broadcast #3 failed");
      testing::finish_together(*store, env.rank, env.world_size);
    });
  }
}

}  // namespace
}  // namespace orbel
