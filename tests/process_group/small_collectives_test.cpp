// Small collectives of two ranks finish inside the call when the peer's
// message is already there, and otherwise as operations. Which way each
// rank goes depends on who calls first; every mix must give the right
// bytes, and a length that differs between the ranks must fail naming the
// peer, whichever way the receiving rank went.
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

constexpr auto kHangGuard = 20s;

// A tensor of `n` elements that rank `rank` owns, or a view of every other
// element of a longer one (which the group must stage).
at::Tensor values(int64_t n, int rank, bool strided, at::ScalarType type = at::kFloat) {
  at::Tensor base = torch::arange(1, n + 1, torch::TensorOptions().dtype(type)) * (rank + 1);
  if (!strided) return base;
  at::Tensor wide = torch::zeros({2 * n}, torch::TensorOptions().dtype(type));
  wide.slice(0, 0, 2 * n, 2).copy_(base);
  return wide.slice(0, 0, 2 * n, 2);
}

void wait(const c10::intrusive_ptr<c10d::Work>& work) { work->wait(kHangGuard); }

// One round of every small collective that may finish inside the call.
void run_each_collective(ProcessGroupUCX& pg, int rank, bool strided, int late_rank) {
  constexpr int64_t n = 5;
  const auto arrive = [&] {
    if (rank == late_rank) std::this_thread::sleep_for(5ms);
  };
  {
    SCOPED_TRACE("allreduce sum");
    std::vector<at::Tensor> t{values(n, rank, strided)};
    arrive();
    wait(pg.allreduce(t));
    EXPECT_TRUE(torch::equal(t[0], values(n, 0, false) * 3));
  }
  {
    SCOPED_TRACE("allreduce max");
    std::vector<at::Tensor> t{values(n, rank, strided, at::kLong)};
    c10d::AllreduceOptions opts;
    opts.reduceOp = c10d::ReduceOp::MAX;
    arrive();
    wait(pg.allreduce(t, opts));
    EXPECT_TRUE(torch::equal(t[0], values(n, 1, false, at::kLong)));
  }
  {
    SCOPED_TRACE("barrier");
    arrive();
    wait(pg.barrier());
  }
  for (int root = 0; root < 2; ++root) {
    SCOPED_TRACE("broadcast from " + std::to_string(root));
    std::vector<at::Tensor> t{rank == root ? values(n, 7, strided) : values(n, rank, strided)};
    c10d::BroadcastOptions opts;
    opts.rootRank = root;
    arrive();
    wait(pg.broadcast(t, opts));
    EXPECT_TRUE(torch::equal(t[0], values(n, 7, false)));
  }
  for (int root = 0; root < 2; ++root) {
    SCOPED_TRACE("scatter from " + std::to_string(root));
    std::vector<at::Tensor> out{values(n, 9, strided)};
    std::vector<std::vector<at::Tensor>> in;
    if (rank == root) in.push_back({values(n, 20, strided), values(n, 21, strided)});
    c10d::ScatterOptions opts;
    opts.rootRank = root;
    arrive();
    wait(pg.scatter(out, in, opts));
    EXPECT_TRUE(torch::equal(out[0], values(n, 20 + rank, false)));
  }
  for (int root = 0; root < 2; ++root) {
    SCOPED_TRACE("gather to " + std::to_string(root));
    std::vector<at::Tensor> in{values(n, rank + 30, strided)};
    std::vector<std::vector<at::Tensor>> out;
    if (rank == root) out.push_back({values(n, 9, strided), values(n, 9, strided)});
    c10d::GatherOptions opts;
    opts.rootRank = root;
    arrive();
    wait(pg.gather(out, in, opts));
    if (rank == root) {
      EXPECT_TRUE(torch::equal(out[0][0], values(n, 30, false)));
      EXPECT_TRUE(torch::equal(out[0][1], values(n, 31, false)));
    }
  }
}

TEST(SmallCollectives, AgreeWhicheverRankCallsFirst) {
  struct Case {
    const char* what;
    int late_rank;  // sleeps before each call; -1: neither
    bool strided_rank1;  // rank 1 passes views that must be staged
  };
  const Case cases[] = {{"together", -1, false},
                        {"rank 0 late", 0, false},
                        {"rank 1 late", 1, false},
                        {"together, rank 1 staged", -1, true},
                        {"rank 0 late, rank 1 staged", 0, true},
                        {"rank 1 late, rank 1 staged", 1, true}};
  run_ranks(2, [&](const RankEnv& env) {
    auto store = env.connect_store();
    auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Several rounds: later calls find earlier messages' successors queued.
      for (int round = 0; round < 3; ++round) {
        run_each_collective(*pg, env.rank, env.rank == 1 && c.strided_rank1, c.late_rank);
      }
    }
    testing::finish_together(*store, env.rank, env.world_size);
  });
}

// Rank 1 passes 4 elements where rank 0 passes 3. The ranks that receive
// fail, naming the sender; every rank then finds the group broken.
TEST(SmallCollectives, ALengthThatDiffersFailsNamingThePeer) {
  struct Case {
    const char* what;
    std::function<c10::intrusive_ptr<c10d::Work>(ProcessGroupUCX&, at::Tensor&)> call;
    // Per rank, what its error says, in parts (none: its call succeeds).
    std::vector<std::vector<std::string>> failure;
  };
  const auto rooted_at_zero = [](auto opts) {
    opts.rootRank = 0;
    return opts;
  };
  const std::string longer = "the message from rank 1 is longer than the 24 bytes the receive "
                             "expects";
  const std::string shorter = "the message from rank 0 holds 24 bytes, the receive expects 32";
  const Case cases[] = {
      // Both ranks receive: each fails on its own receive, or first hears
      // that the other's failed, and either way names the other.
      {"allreduce",
       [](ProcessGroupUCX& pg, at::Tensor& t) {
         std::vector<at::Tensor> ts{t};
         return pg.allreduce(ts);
       },
       {{"allreduce #1 failed", "rank 1"}, {"allreduce #1 failed", "rank 0"}}},
      {"broadcast",
       [&](ProcessGroupUCX& pg, at::Tensor& t) {
         std::vector<at::Tensor> ts{t};
         return pg.broadcast(ts, rooted_at_zero(c10d::BroadcastOptions()));
       },
       {{}, {"broadcast #1 failed: " + shorter}}},
      {"gather",
       [&](ProcessGroupUCX& pg, at::Tensor& t) {
         std::vector<at::Tensor> in{t};
         std::vector<std::vector<at::Tensor>> out;
         if (pg.getRank() == 0) out.push_back({torch::zeros_like(t), torch::zeros_like(t)});
         return pg.gather(out, in, rooted_at_zero(c10d::GatherOptions()));
       },
       {{"gather #1 failed: " + longer}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_ranks(2, [&](const RankEnv& env) {
      auto store = env.connect_store();
      auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
      at::Tensor t = torch::ones({env.rank == 1 ? 4 : 3}, torch::kLong);
      const std::vector<std::string>& failure = c.failure[env.rank];
      if (failure.empty()) {
        c.call(*pg, t)->wait(kHangGuard);
      } else {
        std::string message;
        try {
          c.call(*pg, t)->wait(kHangGuard);
          ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
          message = e.what();
        }
        for (const std::string& part : failure) {
          EXPECT_NE(message.find(part), std::string::npos)
              << "message: " << message << "; wanted: " << part;
        }
      }
      expect_throw<std::runtime_error>([&] { pg->barrier()->wait(kHangGuard); },
                                       "barrier #2 failed: the group is broken");
      testing::finish_together(*store, env.rank, env.world_size);
    });
  }
}

}  // namespace
}  // namespace orbel
