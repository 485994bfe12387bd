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

// How a rank passes the tensors it sends from: as they are, as views of
// every other element of longer ones, or as conjugate views (whose bytes
// are not their values). Both must be resolved before sending, so either
// goes through the operation, which stages them.
enum class Layout { plain, strided, conjugate };

// `n` values made from `seed`; complex for a conjugate layout.
at::Tensor values(int64_t n, int seed, Layout layout = Layout::plain) {
  const at::Tensor steps = torch::arange(1, n + 1, torch::kFloat);
  at::Tensor base = steps * (seed + 1);
  if (layout == Layout::conjugate) base = torch::complex(base, steps * -(seed + 2));
  return base;
}

// `v` as a rank sends from it, laid out as `layout` says.
at::Tensor laid_out(const at::Tensor& v, Layout layout) {
  if (layout == Layout::strided) {
    const int64_t n = v.numel();
    at::Tensor wide = torch::zeros({2 * n}, v.options());
    wide.slice(0, 0, 2 * n, 2).copy_(v);
    return wide.slice(0, 0, 2 * n, 2);
  }
  if (layout == Layout::conjugate) return v.conj().resolve_conj().conj();
  return v;
}

at::Tensor input(int64_t n, int seed, Layout layout) {
  return laid_out(values(n, seed, layout), layout);
}

// What a rank receives into: plain, or strided for a strided layout.
at::Tensor output(int64_t n, Layout layout, at::ScalarType type) {
  if (layout != Layout::strided) return torch::zeros({n}, type);
  return torch::zeros({2 * n}, type).slice(0, 0, 2 * n, 2);
}

void wait(const c10::intrusive_ptr<c10d::Work>& work) { work->wait(kHangGuard); }

// One round of every small collective that may finish inside the call.
void run_each_collective(ProcessGroupUCX& pg, int rank, Layout layout, int late_rank) {
  constexpr int64_t n = 5;
  const at::ScalarType type = layout == Layout::conjugate ? at::kComplexFloat : at::kFloat;
  const auto arrive = [&] {
    if (rank == late_rank) std::this_thread::sleep_for(5ms);
  };
  const auto expect_equal = [](const at::Tensor& got, const at::Tensor& want) {
    EXPECT_TRUE(torch::equal(got, want)) << "got " << got << "\nwant " << want;
  };
  // Complex values are not reduced.
  if (layout != Layout::conjugate) {
    SCOPED_TRACE("allreduce sum");
    std::vector<at::Tensor> t{input(n, rank, layout)};
    arrive();
    wait(pg.allreduce(t));
    expect_equal(t[0], values(n, 0, layout) + values(n, 1, layout));
  }
  if (layout != Layout::conjugate) {
    SCOPED_TRACE("allreduce max");
    std::vector<at::Tensor> t{input(n, rank, layout).to(at::kLong)};
    c10d::AllreduceOptions opts;
    opts.reduceOp = c10d::ReduceOp::MAX;
    arrive();
    wait(pg.allreduce(t, opts));
    expect_equal(t[0], values(n, 1).to(at::kLong));
  }
  if (layout != Layout::conjugate) {
    SCOPED_TRACE("reduce_scatter_tensor sum");
    // Rank r's part p comes from seed 70 + 10 * r + p.
    at::Tensor in = laid_out(
        torch::cat({values(n, 70 + 10 * rank, layout), values(n, 71 + 10 * rank, layout)}),
        layout);
    at::Tensor out = output(n, layout, type);
    arrive();
    wait(pg._reduce_scatter_base(out, in));
    expect_equal(out, values(n, 70 + rank, layout) + values(n, 80 + rank, layout));
  }
  {
    SCOPED_TRACE("barrier");
    arrive();
    wait(pg.barrier());
  }
  for (int root = 0; root < 2; ++root) {
    SCOPED_TRACE("broadcast from " + std::to_string(root));
    std::vector<at::Tensor> t{rank == root ? input(n, 7, layout) : output(n, layout, type)};
    c10d::BroadcastOptions opts;
    opts.rootRank = root;
    arrive();
    wait(pg.broadcast(t, opts));
    expect_equal(t[0], values(n, 7, layout));
  }
  for (int root = 0; root < 2; ++root) {
    SCOPED_TRACE("scatter from " + std::to_string(root));
    std::vector<at::Tensor> out{output(n, layout, type)};
    std::vector<std::vector<at::Tensor>> in;
    if (rank == root) in.push_back({input(n, 20, layout), input(n, 21, layout)});
    c10d::ScatterOptions opts;
    opts.rootRank = root;
    arrive();
    wait(pg.scatter(out, in, opts));
    expect_equal(out[0], values(n, 20 + rank, layout));
  }
  for (int root = 0; root < 2; ++root) {
    SCOPED_TRACE("gather to " + std::to_string(root));
    std::vector<at::Tensor> in{input(n, rank + 30, layout)};
    std::vector<std::vector<at::Tensor>> out;
    if (rank == root) out.push_back({output(n, layout, type), output(n, layout, type)});
    c10d::GatherOptions opts;
    opts.rootRank = root;
    arrive();
    wait(pg.gather(out, in, opts));
    if (rank == root) {
      expect_equal(out[0][0], values(n, 30, layout));
      expect_equal(out[0][1], values(n, 31, layout));
    }
  }
  {
    SCOPED_TRACE("allgather");
    std::vector<at::Tensor> in{input(n, rank + 40, layout)};
    std::vector<std::vector<at::Tensor>> out{{output(n, layout, type), output(n, layout, type)}};
    arrive();
    wait(pg.allgather(out, in));
    expect_equal(out[0][0], values(n, 40, layout));
    expect_equal(out[0][1], values(n, 41, layout));
  }
  const at::Tensor both_gathered = torch::cat({values(n, 40, layout), values(n, 41, layout)});
  {
    SCOPED_TRACE("allgather into tensor");
    at::Tensor in = input(n, rank + 40, layout);
    at::Tensor out = torch::zeros({2 * n}, type);
    arrive();
    wait(pg._allgather_base(out, in));
    expect_equal(out, both_gathered);
  }
  {
    SCOPED_TRACE("allgather into tensor from its own slot");
    at::Tensor out = torch::zeros({2 * n}, type);
    at::Tensor in = out.slice(0, rank * n, (rank + 1) * n);
    in.copy_(values(n, rank + 40, layout));
    arrive();
    wait(pg._allgather_base(out, in));
    expect_equal(out, both_gathered);
  }
  {
    SCOPED_TRACE("alltoall");
    // Rank r sends part p (for rank p) made from seed 50 + 10 * r + p.
    at::Tensor in = laid_out(
        torch::cat({values(n, 50 + 10 * rank, layout), values(n, 51 + 10 * rank, layout)}),
        layout);
    at::Tensor out = torch::zeros({2 * n}, type);
    std::vector<int64_t> splits{n, n};
    arrive();
    wait(pg.alltoall_base(out, in, splits, splits));
    expect_equal(out, torch::cat({values(n, 50 + rank, layout), values(n, 60 + rank, layout)}));
  }
}

TEST(SmallCollectives, AgreeWhicheverRankCallsFirst) {
  struct Case {
    const char* what;
    int late_rank;       // sleeps before each call; -1: neither
    Layout rank1;        // how rank 1 passes its tensors; rank 0's are plain
  };
  const Case cases[] = {{"together", -1, Layout::plain},
                        {"rank 0 late", 0, Layout::plain},
                        {"rank 1 late", 1, Layout::plain},
                        {"together, rank 1 strided", -1, Layout::strided},
                        {"rank 0 late, rank 1 strided", 0, Layout::strided},
                        {"rank 1 late, rank 1 strided", 1, Layout::strided},
                        {"together, rank 1 conjugate", -1, Layout::conjugate},
                        {"rank 0 late, rank 1 conjugate", 0, Layout::conjugate}};
  run_ranks(2, [&](const RankEnv& env) {
    auto store = env.connect_store();
    auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // A conjugate layout needs complex values on both ranks.
      const Layout mine = env.rank == 1                    ? c.rank1
                          : c.rank1 == Layout::conjugate ? Layout::conjugate
                                                         : Layout::plain;
      // Several rounds: later calls find earlier messages' successors queued.
      for (int round = 0; round < 3; ++round) {
        run_each_collective(*pg, env.rank, mine, c.late_rank);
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
       {{"all_reduce #1 failed", "rank 1"}, {"all_reduce #1 failed", "rank 0"}}},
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
