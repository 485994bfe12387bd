// The collective schedules run against a simulated network of 1 to 9 ranks
// in one process: every interleaving of progress and delivery the seeds
// pick must end with every rank done, the right result, and no stray
// message; an absent peer must fail the collective, naming the rank.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include "support/fake_port.hpp"
#include "ucx_process_group/allreduce_op.hpp"
#include "ucx_process_group/barrier_op.hpp"
#include "ucx_process_group/bruck_allgather.hpp"
#include "ucx_process_group/collective.hpp"
#include "ucx_process_group/data_movement_ops.hpp"
#include "ucx_process_group/lone_transfer.hpp"
#include "ucx_process_group/reduction_ops.hpp"
#include "ucx_process_group/scatter_allgather_broadcast.hpp"
#include "ucx_process_group/tree_broadcast.hpp"
#include "ucx_process_group/tree_reduce.hpp"
#include "ucx_process_group/two_rank_exchange.hpp"

namespace orbel::ucx {
namespace {

using testing::FakeNetwork;
using RedOp = c10d::ReduceOp::RedOpType;

constexpr uint32_t kSequence = 5;
constexpr int kMaxRanks = 9;
constexpr int kSeeds = 12;

std::string message_of(const Operation& op) {
  try {
    if (op.error()) std::rethrow_exception(op.error());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// One collective on every rank of a fake network, moved on in an order
// drawn from a seed.
class Job {
 public:
  using Factory = std::function<std::shared_ptr<Operation>(int rank, int size)>;

  Job(int size, unsigned seed, Factory make)
      : net_(size), ops_(size), gone_(size, false), rng_(seed), make_(std::move(make)) {}

  int size() const { return net_.size(); }
  FakeNetwork& net() { return net_; }
  Operation* op(int rank) { return ops_[rank].get(); }

  void start(int rank) {
    ops_[rank] = make_(rank, size());
    ops_[rank]->advance(net_.port(rank));
  }

  // Ranks in a random order.
  std::vector<int> shuffled_ranks() {
    std::vector<int> ranks(size());
    std::iota(ranks.begin(), ranks.end(), 0);
    std::shuffle(ranks.begin(), ranks.end(), rng_);
    return ranks;
  }

  // Delivers messages and advances operations in random order until nothing
  // can move any more, or until `stop` holds.
  void settle(const std::function<bool()>& stop = {}) {
    for (;;) {
      if (stop && stop()) return;
      const auto links = net_.links_in_flight();
      std::vector<int> live;
      for (int r = 0; r < size(); ++r) {
        if (ops_[r] && !ops_[r]->finished() && !gone_[r]) live.push_back(r);
      }
      if (links.empty()) {
        // Only a message can unblock an operation, so one pass that sends
        // none leaves everything as it is.
        std::shuffle(live.begin(), live.end(), rng_);
        for (int r : live) ops_[r]->advance(net_.port(r));
        if (net_.links_in_flight().empty()) return;
        continue;
      }
      const size_t pick = rng_() % (links.size() + live.size());
      if (pick < links.size()) {
        net_.deliver(links[pick].first, links[pick].second);
      } else {
        const int r = live[pick - links.size()];
        ops_[r]->advance(net_.port(r));
      }
    }
  }

  // Starts the ranks one by one in a random order, each time settling the
  // started ones: none may finish before the last has started.
  void run_staggered() {
    const auto order = shuffled_ranks();
    for (size_t i = 0; i < order.size(); ++i) {
      start(order[i]);
      settle();
      if (i + 1 == order.size()) break;
      for (int r = 0; r < size(); ++r) {
        if (ops_[r]) {
          EXPECT_FALSE(ops_[r]->finished())
              << "rank " << r << " finished before rank " << order.back() << " started";
        }
      }
    }
  }

  void expect_all_succeeded_cleanly() {
    for (int r = 0; r < size(); ++r) {
      if (gone_[r]) continue;
      ASSERT_TRUE(ops_[r]) << "rank " << r;
      EXPECT_TRUE(ops_[r]->succeeded()) << "rank " << r << ": " << message_of(*ops_[r]);
      EXPECT_FALSE(ops_[r]->in_flight()) << "rank " << r;
      EXPECT_EQ(net_.unmatched(r), 0u) << "rank " << r << " has messages nobody received";
      EXPECT_EQ(net_.receives_pending(r), 0u) << "rank " << r;
    }
  }

  // The rank is no longer moved on, and every other rank sees it absent.
  void make_absent(int rank, const PeerState& state) { make_absent({{rank, state}}); }

  // Several ranks gone, learnt by every other rank in one go, in this order.
  void make_absent(const std::vector<std::pair<int, PeerState>>& absences) {
    std::vector<int> ranks;
    for (const auto& [rank, state] : absences) {
      gone_[rank] = true;
      net_.make_absent(rank, state);
      ranks.push_back(rank);
    }
    for (int r = 0; r < size(); ++r) {
      if (!gone_[r] && ops_[r]) ops_[r]->on_peers_absent(net_.port(r), ranks);
    }
  }

 private:
  FakeNetwork net_;
  std::vector<std::shared_ptr<Operation>> ops_;
  std::vector<bool> gone_;
  std::mt19937 rng_;
  Factory make_;
};

Job::Factory barrier() {
  return [](int rank, int size) { return make_barrier(rank, size, kSequence); };
}

TEST(Schedule, BarrierWaitsForEveryRankAndLeavesNoMessage) {
  for (int size = 1; size <= kMaxRanks; ++size) {
    for (unsigned seed = 0; seed < kSeeds; ++seed) {
      SCOPED_TRACE("size " + std::to_string(size) + ", seed " + std::to_string(seed));
      Job job(size, seed, barrier());
      job.run_staggered();
      job.expect_all_succeeded_cleanly();
    }
  }
}

// Every rank's input tensor for one allreduce, and the factory that reduces
// them in place.
struct AllreduceInputs {
  std::vector<at::Tensor> tensors;

  AllreduceInputs(int size, at::ScalarType type, int64_t length, bool fractional) {
    for (int r = 0; r < size; ++r) {
      // Small integers in -2..2 keep sums and products exact in every type.
      at::Tensor t = (at::arange(length, at::kLong) * 3 + r * 7).remainder(5) - 2;
      at::Tensor v = t.to(type);
      if (fractional) v = v + 0.1 * (r + 1);
      tensors.push_back(v.contiguous());
    }
  }

  at::Tensor expected(RedOp op) const {
    const at::Tensor all = at::stack(tensors);
    switch (op) {
      case RedOp::SUM: return all.sum(0).to(all.scalar_type());
      case RedOp::PRODUCT: return all.prod(0).to(all.scalar_type());
      case RedOp::MIN: return std::get<0>(all.min(0));
      default: return std::get<0>(all.max(0));
    }
  }

  Job::Factory factory(RedOp op) {
    return [this, op](int rank, int size) {
      at::Tensor& t = tensors[rank];
      return make_allreduce(rank, size, kSequence, op,
                            {t.data_ptr(), static_cast<size_t>(t.numel()), t.nbytes(),
                             t.scalar_type()});
    };
  }
};

TEST(Schedule, AllreduceGivesEveryRankTheReduction) {
  const RedOp ops[] = {RedOp::SUM, RedOp::PRODUCT, RedOp::MIN, RedOp::MAX};
  const at::ScalarType types[] = {at::kInt, at::kLong, at::kFloat, at::kDouble};
  const int64_t lengths[] = {0, 1, 5, 33};
  for (int size = 1; size <= kMaxRanks; ++size) {
    for (RedOp op : ops) {
      for (at::ScalarType type : types) {
        for (int64_t length : lengths) {
          const unsigned seed = static_cast<unsigned>(size * 1000 + length);
          SCOPED_TRACE("size " + std::to_string(size) + ", op " +
                       std::to_string(static_cast<int>(op)) + ", " + c10::toString(type) +
                       ", " + std::to_string(length) + " elements");
          AllreduceInputs inputs(size, type, length, false);
          const at::Tensor expected = inputs.expected(op);
          Job job(size, seed, inputs.factory(op));
          job.run_staggered();
          job.expect_all_succeeded_cleanly();
          for (int r = 0; r < size; ++r) {
            // The values are exact in every type, so the bytes must agree.
            EXPECT_TRUE(at::equal(inputs.tensors[r], expected)) << "rank " << r;
          }
        }
      }
    }
  }
}

TEST(Schedule, AllreduceOfFractionsIsTheSameBitsOnEveryRank) {
  for (int size = 2; size <= kMaxRanks; ++size) {
    for (at::ScalarType type : {at::kFloat, at::kDouble}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", " + c10::toString(type));
      AllreduceInputs inputs(size, type, 17, true);
      const at::Tensor expected = inputs.expected(RedOp::SUM);
      Job job(size, static_cast<unsigned>(size), inputs.factory(RedOp::SUM));
      job.run_staggered();
      job.expect_all_succeeded_cleanly();
      for (int r = 0; r < size; ++r) {
        EXPECT_TRUE(at::allclose(inputs.tensors[r], expected, 1e-5, 1e-5)) << "rank " << r;
        const at::Tensor& first = inputs.tensors[0];
        EXPECT_EQ(std::memcmp(inputs.tensors[r].data_ptr(), first.data_ptr(), first.nbytes()), 0)
            << "rank " << r << " differs from rank 0";
      }
    }
  }
}

TEST(Schedule, AllreduceOfDifferentLengthsFailsNamingThePeer) {
  // Rank 0 passes 4 elements, rank 1 passes 3.
  std::vector<at::Tensor> tensors = {at::ones({4}, at::kInt), at::ones({3}, at::kInt)};
  Job job(2, 1, [&](int rank, int size) {
    at::Tensor& t = tensors[rank];
    return make_allreduce(rank, size, kSequence, RedOp::SUM,
                          {t.data_ptr(), static_cast<size_t>(t.numel()), t.nbytes(),
                           t.scalar_type()});
  });
  job.start(0);
  job.start(1);
  job.settle();
  const std::string texts[] = {
      "all_reduce #5 failed: the message from rank 1 holds 12 bytes, the receive expects 16",
      "all_reduce #5 failed: the message from rank 0 is longer than the 12 bytes the receive "
      "expects"};
  for (int r = 0; r < 2; ++r) {
    ASSERT_TRUE(job.op(r)->finished()) << "rank " << r;
    EXPECT_FALSE(job.op(r)->succeeded()) << "rank " << r;
    EXPECT_NE(message_of(*job.op(r)).find(texts[r]), std::string::npos)
        << "rank " << r << ": " << message_of(*job.op(r));
  }
}

TEST(Schedule, LargeAllreduceScattersThenGathersTheSameBitsEverywhere) {
  // Large enough for the scatter-gather schedule, then for parts of several
  // pieces; lengths one element more than a multiple of every size, so that
  // parts and pieces are uneven. The last case has more pieces than a
  // collective has steps, so the steps wrap.
  struct Case {
    int size;
    int64_t length;
    std::vector<RedOp> ops;
  };
  std::vector<Case> cases;
  for (int size = 1; size <= kMaxRanks; ++size) {
    cases.push_back({size, 65'536 + 2'521, {RedOp::SUM, RedOp::MAX}});
  }
  for (int size : {2, 3, 5}) cases.push_back({size, 600'000 + 2'521, {RedOp::SUM, RedOp::MAX}});
  cases.push_back({2, 2 * 65 * 65'536 + 1, {RedOp::SUM}});
  // Tensors this large would make ATen's checks run on its own threads,
  // which ThreadSanitizer cannot see into; the schedules are single-threaded.
  at::set_num_threads(1);
  for (const Case& c : cases) {
    for (RedOp op : c.ops) {
      for (bool fractional : {false, true}) {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", length " + std::to_string(c.length) +
                     ", op " + std::to_string(static_cast<int>(op)) +
                     (fractional ? ", fractions" : ""));
        AllreduceInputs inputs(c.size, at::kFloat, c.length, fractional);
        const at::Tensor expected = inputs.expected(op);
        Job job(c.size, static_cast<unsigned>(c.size * 7 + fractional), inputs.factory(op));
        job.run_staggered();
        job.expect_all_succeeded_cleanly();
        for (int r = 0; r < c.size; ++r) {
          EXPECT_TRUE(at::allclose(inputs.tensors[r], expected, 1e-5, 1e-5)) << "rank " << r;
          EXPECT_EQ(std::memcmp(inputs.tensors[r].data_ptr(), inputs.tensors[0].data_ptr(),
                                inputs.tensors[0].nbytes()),
                    0)
              << "rank " << r << " differs from rank 0";
        }
      }
    }
  }
}

TEST(Schedule, TreesReachEveryRankFromEveryRoot) {
  for (int size = 1; size <= kMaxRanks; ++size) {
    for (int root = 0; root < size; ++root) {
      SCOPED_TRACE("size " + std::to_string(size) + ", root " + std::to_string(root));
      std::vector<at::Tensor> data;
      for (int r = 0; r < size; ++r) data.push_back(at::full({5}, r == root ? 42 : -1, at::kLong));
      Job bcast(size, static_cast<unsigned>(size * 31 + root), [&](int rank, int n) {
        auto c = std::make_shared<Collective>(OperationLabel::Kind::broadcast, rank, n, kSequence);
        schedule_tree_broadcast(*c, root, {data[rank].data_ptr(), data[rank].nbytes()});
        return c;
      });
      // A root or a leaf may finish before others start: all start, then settle.
      for (int r : bcast.shuffled_ranks()) bcast.start(r);
      bcast.settle();
      bcast.expect_all_succeeded_cleanly();
      for (int r = 0; r < size; ++r) {
        EXPECT_TRUE(at::equal(data[r], at::full({5}, 42, at::kLong))) << "rank " << r;
      }

      std::vector<at::Tensor> inputs;
      for (int r = 0; r < size; ++r) inputs.push_back(at::full({3}, int64_t{1} << r, at::kLong));
      const std::vector<at::Tensor> before = [&] {
        std::vector<at::Tensor> copies;
        for (const at::Tensor& t : inputs) copies.push_back(t.clone());
        return copies;
      }();
      at::Tensor result = at::zeros({3}, at::kLong);
      Job reduce(size, static_cast<unsigned>(size * 37 + root), [&](int rank, int n) {
        auto c = std::make_shared<Collective>(OperationLabel::Kind::reduce, rank, n, kSequence);
        schedule_tree_reduce(*c, root, inputs[rank].data_ptr(),
                             rank == root ? result.data_ptr() : nullptr, inputs[rank].nbytes(),
                             {RedOp::SUM, at::kLong, 3});
        return c;
      });
      for (int r : reduce.shuffled_ranks()) reduce.start(r);
      reduce.settle();
      reduce.expect_all_succeeded_cleanly();
      // One bit per rank: each rank's part counted exactly once.
      EXPECT_TRUE(at::equal(result, at::full({3}, (int64_t{1} << size) - 1, at::kLong)));
      for (int r = 0; r < size; ++r) {
        EXPECT_TRUE(at::equal(inputs[r], before[r])) << "rank " << r << "'s input changed";
      }
    }
  }
}

// The large broadcast cuts the data into one part per rank: sizes that do
// not divide, parts of one byte and empty parts must still add up to every
// byte on every rank, from every root.
TEST(Schedule, ScatterAllgatherBroadcastDeliversEveryByteFromEveryRoot) {
  for (int size = 1; size <= kMaxRanks; ++size) {
    for (const int64_t bytes : {int64_t{0}, int64_t{3}, int64_t{size}, int64_t{65536 * 3 + 7}}) {
      for (int root = 0; root < size; ++root) {
        SCOPED_TRACE("size " + std::to_string(size) + ", bytes " + std::to_string(bytes) +
                     ", root " + std::to_string(root));
        const at::Tensor expected =
            at::randint(0, 256, {bytes}, at::TensorOptions().dtype(at::kByte));
        std::vector<at::Tensor> data;
        for (int r = 0; r < size; ++r) {
          data.push_back(r == root ? expected.clone() : at::full({bytes}, 0xEE, at::kByte));
        }
        Job bcast(size, static_cast<unsigned>(size * 41 + root), [&](int rank, int n) {
          auto c =
              std::make_shared<Collective>(OperationLabel::Kind::broadcast, rank, n, kSequence);
          schedule_scatter_allgather_broadcast(*c, root,
                                               {data[rank].data_ptr(), data[rank].nbytes()});
          return c;
        });
        for (int r : bcast.shuffled_ranks()) bcast.start(r);
        bcast.settle();
        bcast.expect_all_succeeded_cleanly();
        for (int r = 0; r < size; ++r) {
          EXPECT_TRUE(at::equal(data[r], expected)) << "rank " << r;
        }
      }
    }
  }
}

// Small reduce-scatters among four, eight ranks run as an all-reduce of the
// whole input, larger ones and other sizes as an exchange with every peer:
// both must leave each rank exactly its part of the reduction, named as a
// reduce-scatter.
TEST(Schedule, ReduceScatterLeavesEachRankItsPartOfTheReduction) {
  // The expected sums of the larger inputs would run on ATen's own
  // threads, which ThreadSanitizer cannot see into.
  at::set_num_threads(1);
  for (int size = 1; size <= kMaxRanks; ++size) {
    for (const RedOp op : {RedOp::SUM, RedOp::MAX}) {
      for (const int64_t part : {int64_t{0}, int64_t{1}, int64_t{3}, int64_t{5000}}) {
        SCOPED_TRACE("size " + std::to_string(size) + ", op " +
                     std::to_string(static_cast<int>(op)) + ", part " + std::to_string(part));
        std::vector<at::Tensor> inputs, outputs;
        for (int r = 0; r < size; ++r) {
          inputs.push_back(at::randint(-1000, 1000, {size * part}, at::kInt));
          outputs.push_back(at::full({part}, -7, at::kInt));
        }
        const at::Tensor all = at::stack(inputs);
        const at::Tensor expected =
            op == RedOp::SUM ? all.sum(0, false, at::kInt) : std::get<0>(all.max(0));
        Job job(size, static_cast<unsigned>(size * 31 + part), [&](int rank, int n) {
          auto c = make_reduce_scatter_flat(rank, n, kSequence, op, inputs[rank], outputs[rank]);
          EXPECT_EQ(c->description(), "reduce_scatter #" + std::to_string(kSequence));
          return c;
        });
        job.run_staggered();
        job.expect_all_succeeded_cleanly();
        for (int r = 0; r < size; ++r) {
          EXPECT_TRUE(at::equal(outputs[r], expected.narrow(0, r * part, part))) << "rank " << r;
        }
      }
    }
  }
}

// Bruck's rounds forward parts gathered from others: every rank must end
// with every part in its place, whatever the group size (powers of two or
// not) and however the deliveries interleave.
TEST(Schedule, BruckAllgatherPutsEveryPartInItsPlace) {
  for (int size = 1; size <= kMaxRanks; ++size) {
    for (const int64_t part : {int64_t{0}, int64_t{1}, int64_t{7}}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", part " + std::to_string(part));
      std::vector<at::Tensor> mine, gathered;
      for (int r = 0; r < size; ++r) {
        mine.push_back(at::randint(0, 256, {part}, at::TensorOptions().dtype(at::kByte)));
        gathered.push_back(at::full({size * part}, 0xEE, at::kByte));
      }
      Job allgather(size, static_cast<unsigned>(size * 13 + part), [&](int rank, int n) {
        auto c = std::make_shared<Collective>(OperationLabel::Kind::allgather, rank, n, kSequence);
        auto* base = static_cast<unsigned char*>(gathered[rank].data_ptr());
        std::vector<ByteSpan> parts;
        for (int r = 0; r < n; ++r) parts.push_back({base + r * part, static_cast<size_t>(part)});
        schedule_bruck_allgather(*c, mine[rank].data_ptr(), part, parts);
        return c;
      });
      for (int r : allgather.shuffled_ranks()) allgather.start(r);
      allgather.settle();
      allgather.expect_all_succeeded_cleanly();
      for (int r = 0; r < size; ++r) {
        for (int from = 0; from < size; ++from) {
          if (from == r) continue;  // a rank's own part is its caller's to place
          EXPECT_TRUE(at::equal(gathered[r].narrow(0, from * part, part), mine[from]))
              << "rank " << r << ", part of rank " << from;
        }
      }
    }
  }
}

// A small rooted collective whose rank makes one transfer may complete
// it alone, outside the schedule; its peers still run the schedule. So the
// lone transfer must be the schedule's only transfer to the byte: kind,
// peer, tag, buffer and length, for every size, root and rank; and there
// must be none where the schedule makes more than one, or where a tensor
// is too large or not contiguous.
TEST(Schedule, ALoneTransferIsExactlyTheSchedulesOnlyTransfer) {
  struct Shape {
    const char* what;
    int64_t bytes;
    bool contiguous;
  };
  const Shape shapes[] = {{"8 bytes", 8, true},
                          {"empty", 0, true},
                          {"at the limit", int64_t{kImmediateLimit}, true},
                          {"over the limit", int64_t{kImmediateLimit} + 1, true},
                          {"not contiguous", 8, false}};
  const auto tensor = [](const Shape& shape, int fill) {
    if (shape.contiguous) return at::full({shape.bytes}, fill, at::kByte);
    return at::full({shape.bytes * 2}, fill, at::kByte).slice(0, 0, shape.bytes * 2, 2);
  };
  using Lone = std::optional<LoneTransfer>;
  for (const Shape& shape : shapes) {
    for (int size = 1; size <= kMaxRanks; ++size) {
      for (int root = 0; root < size; ++root) {
        for (int rank = 0; rank < size; ++rank) {
          SCOPED_TRACE(std::string(shape.what) + ", size " + std::to_string(size) + ", root " +
                       std::to_string(root) + ", rank " + std::to_string(rank));
          std::vector<at::Tensor> parts;
          for (int r = 0; r < size; ++r) parts.push_back(tensor(shape, r + 1));
          const at::Tensor mine = tensor(shape, 0);
          const std::vector<at::Tensor> none;
          const c10::ArrayRef<at::Tensor> root_parts =
              rank == root ? c10::ArrayRef<at::Tensor>(parts) : c10::ArrayRef<at::Tensor>(none);
          struct Case {
            const char* op;
            std::shared_ptr<Operation> schedule;
            Lone lone;
            const void* tensor_data;  // what the lone transfer reads or fills
          };
          const int other = rank == root ? 1 - rank : rank;  // at two ranks
          const Case cases[] = {
              {"broadcast", make_broadcast(rank, size, kSequence, root, mine),
               lone_broadcast_transfer(rank, size, kSequence, root, mine), mine.data_ptr()},
              {"scatter", make_scatter(rank, size, kSequence, root, root_parts, mine),
               lone_scatter_transfer(rank, size, kSequence, root, root_parts, mine),
               rank == root && size == 2 ? parts[other].data_ptr() : mine.data_ptr()},
              {"gather", make_gather(rank, size, kSequence, root, mine, root_parts),
               lone_gather_transfer(rank, size, kSequence, root, mine, root_parts),
               rank == root && size == 2 ? parts[other].data_ptr() : mine.data_ptr()},
          };
          for (const Case& c : cases) {
            SCOPED_TRACE(c.op);
            const auto transfers = c.schedule->transfers();
            const bool eligible = shape.contiguous && shape.bytes <= int64_t{kImmediateLimit};
            ASSERT_EQ(c.lone.has_value(), eligible && transfers.size() == 1);
            if (!c.lone) continue;
            const ImmediateTransfer& lone = c.lone->transfer;
            const Transfer& t = transfers[0];
            EXPECT_EQ(lone.kind, t.kind);
            EXPECT_EQ(lone.peer, t.peer);
            EXPECT_EQ(lone.tag, t.tag);
            EXPECT_EQ(lone.length, t.length);
            EXPECT_EQ(lone.buffer, c.tensor_data);
          }
        }
      }
    }
  }
}

// The root of two ranks copies its own part itself, as its schedule does.
TEST(Schedule, ALoneTransfersRootCopiesItsOwnPart) {
  const std::vector<at::Tensor> none;
  for (int root = 0; root < 2; ++root) {
    SCOPED_TRACE("root " + std::to_string(root));
    std::vector<at::Tensor> inputs{at::full({4}, 10, at::kInt), at::full({4}, 11, at::kInt)};
    at::Tensor out = at::zeros({4}, at::kInt);
    const auto scatter = lone_scatter_transfer(root, 2, kSequence, root, inputs, out);
    ASSERT_TRUE(scatter);
    scatter->own.copy();
    EXPECT_TRUE(at::equal(out, inputs[root]));

    std::vector<at::Tensor> outputs{at::zeros({4}, at::kInt), at::zeros({4}, at::kInt)};
    const at::Tensor in = at::full({4}, 7, at::kInt);
    const auto gather = lone_gather_transfer(root, 2, kSequence, root, in, outputs);
    ASSERT_TRUE(gather);
    gather->own.copy();
    EXPECT_TRUE(at::equal(outputs[root], in));
    EXPECT_TRUE(at::equal(outputs[1 - root], at::zeros({4}, at::kInt)));
  }
}

// At two ranks an all-reduce, a reduce-scatter, a barrier, an all-gather
// and an all-to-all are one exchange, which a rank may run outside the schedule while its
// peer runs the schedule; and when only its send went, an operation of the
// receive alone finishes it. So the exchange's send and receive must be the
// schedule's to the byte, and the rest's receive the schedule's receive.
// Over the limit or with a tensor to stage, there is no exchange (a
// barrier has none to stage); nor at other sizes.
TEST(Schedule, ATwoRankExchangeIsExactlyTheSchedulesExchange) {
  struct Shape {
    const char* what;
    int64_t elements;  // int32 each
    bool plain;
  };
  const Shape shapes[] = {{"2 elements", 2, true},
                          {"empty", 0, true},
                          {"at the limit", int64_t{kImmediateLimit} / 4, true},
                          {"over the limit", int64_t{kImmediateLimit} / 4 + 1, true},
                          {"strided", 2, false}};
  using Kind = OperationLabel::Kind;
  const auto ints = [](int64_t n, bool plain) {
    if (plain) return at::arange(n, at::kInt);
    return at::arange(2 * n, at::kInt).slice(0, 0, 2 * n, 2);
  };
  for (const Shape& shape : shapes) {
    for (int size = 1; size <= 3; ++size) {
      for (int rank = 0; rank < size; ++rank) {
        SCOPED_TRACE(std::string(shape.what) + ", size " + std::to_string(size) + ", rank " +
                     std::to_string(rank));
        const int64_t n = shape.elements;
        at::Tensor mine = ints(n, shape.plain);
        std::vector<int64_t> rows(size, n);
        at::Tensor flat_in = ints(n * size, shape.plain);
        at::Tensor flat_out = at::zeros({n * size}, at::kInt);
        std::vector<at::Tensor> list_out;
        for (int r = 0; r < size; ++r) list_out.push_back(at::zeros({n}, at::kInt));
        unsigned char theirs[kImmediateLimit];
        struct Case {
          const char* op;
          Kind kind;
          std::shared_ptr<Operation> schedule;
          std::optional<Exchange> exchange;
          bool received_in_place;  // into the output, not a scratch buffer
        };
        const Case cases[] = {
            {"allreduce", Kind::allreduce,
             make_allreduce(rank, size, kSequence, RedOp::SUM,
                            {mine.data_ptr(), static_cast<size_t>(n), mine.nbytes(), at::kInt}),
             allreduce_exchange(rank, size, kSequence, mine, theirs), false},
            {"reduce_scatter", Kind::reduce_scatter,
             make_reduce_scatter_flat(rank, size, kSequence, RedOp::SUM, flat_in, mine),
             reduce_scatter_exchange(rank, size, kSequence, flat_in, mine, theirs), false},
            {"barrier", Kind::barrier, make_barrier(rank, size, kSequence),
             barrier_exchange(rank, size, kSequence), true},
            {"allgather into", Kind::allgather,
             make_allgather_into(rank, size, kSequence, mine, flat_out),
             allgather_into_exchange(rank, size, kSequence, mine, flat_out), true},
            {"allgather", Kind::allgather,
             make_allgather(rank, size, kSequence, {mine}, {list_out}),
             allgather_exchange(rank, size, kSequence, mine, list_out), true},
            {"alltoall", Kind::alltoall,
             make_alltoall_rows(rank, size, kSequence, flat_in, flat_out, rows, rows),
             alltoall_rows_exchange(rank, size, kSequence, flat_in, flat_out, rows, rows), true},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.op);
          const bool barrier = std::string(c.op) == "barrier";
          const bool eligible =
              size == 2 && (barrier || (shape.plain && n * 4 <= int64_t{kImmediateLimit}));
          ASSERT_EQ(c.exchange.has_value(), eligible);
          if (!c.exchange) continue;
          const auto transfers = c.schedule->transfers();
          ASSERT_EQ(transfers.size(), 2u);
          const Transfer& send = transfers[0];
          const Transfer& recv = transfers[1];
          ASSERT_EQ(send.kind, Transfer::Kind::send);
          ASSERT_EQ(recv.kind, Transfer::Kind::recv);
          const Exchange& x = *c.exchange;
          EXPECT_EQ(x.send.kind, Transfer::Kind::send);
          EXPECT_EQ(x.recv.kind, Transfer::Kind::recv);
          EXPECT_EQ(x.send.peer, send.peer);
          EXPECT_EQ(x.send.tag, send.tag);
          EXPECT_EQ(x.send.length, send.length);
          EXPECT_EQ(x.send.buffer, send.buffer);
          EXPECT_EQ(x.recv.peer, recv.peer);
          EXPECT_EQ(x.recv.tag, recv.tag);
          EXPECT_EQ(x.recv.length, recv.length);
          if (c.received_in_place) {
            EXPECT_EQ(x.recv.buffer, recv.buffer);
          }
          // What finishes it after the send went: the schedule's receive.
          const std::string op = c.op;
          const auto rest =
              barrier                   ? barrier_exchange_rest(rank, kSequence)
              : op == "allreduce"       ? allreduce_exchange_rest(rank, kSequence, RedOp::SUM, mine)
              : op == "reduce_scatter"  ? reduce_scatter_exchange_rest(rank, kSequence, RedOp::SUM,
                                                                       mine)
                                        : bytes_exchange_rest(c.kind, rank, kSequence, x, {flat_out});
          ASSERT_EQ(rest->transfers().size(), 1u);
          const Transfer& rest_recv = rest->transfers()[0];
          EXPECT_EQ(rest_recv.kind, Transfer::Kind::recv);
          EXPECT_EQ(rest_recv.peer, recv.peer);
          EXPECT_EQ(rest_recv.tag, recv.tag);
          EXPECT_EQ(rest_recv.length, recv.length);
          if (c.received_in_place) {
            EXPECT_EQ(rest_recv.buffer, recv.buffer);
          }
          EXPECT_EQ(rest->description(), c.schedule->description());
        }
      }
    }
  }
}

// A peer lost or gone: when it happens relative to the collective, how
// the others see it, and what they must then say.
struct AbsenceCase {
  const char* what;
  enum class When { before_start, while_waiting, after_its_part } when;
  PeerState state;
  std::string text;  // with "{r}" for the absent rank; empty: the others succeed
};

PeerState lost(ucs_status_t status) {
  PeerState s;
  s.failure = status;
  return s;
}

PeerState departed(int64_t completed_through) {
  PeerState s;
  s.departed = true;
  s.completed_through = completed_through;
  return s;
}

std::string with_rank(std::string text, int rank) {
  const auto at = text.find("{r}");
  if (at != std::string::npos) text.replace(at, 3, std::to_string(rank));
  return text;
}

TEST(Schedule, AnAbsentPeerFailsTheCollectiveNamingIt) {
  using When = AbsenceCase::When;
  const AbsenceCase cases[] = {
      {"lost before anyone started", When::before_start, lost(UCS_ERR_ENDPOINT_TIMEOUT),
       "failed: rank {r} is unreachable: "},
      {"lost while the others wait for it", When::while_waiting,
       lost(UCS_ERR_CONNECTION_RESET), "failed: rank {r} is unreachable: "},
      {"left before this collective", When::before_start, departed(kSequence - 1),
       "failed: rank {r} has left the group after collective #4"},
      {"left without ever joining", When::while_waiting, departed(-1),
       "failed: rank {r} has left the group"},
      {"left once its part was done", When::after_its_part, departed(kSequence), ""},
  };
  for (const AbsenceCase& c : cases) {
    for (int size = 2; size <= kMaxRanks; ++size) {
      for (bool is_barrier : {true, false}) {
        for (unsigned seed = 0; seed < 3; ++seed) {
          const int victim = static_cast<int>((seed * 5 + size) % size);
          SCOPED_TRACE(std::string(c.what) + ", " + (is_barrier ? "barrier" : "allreduce") +
                       ", size " + std::to_string(size) + ", rank " + std::to_string(victim) +
                       " absent, seed " + std::to_string(seed));
          AllreduceInputs inputs(size, at::kLong, 3, false);
          const at::Tensor expected = inputs.expected(RedOp::SUM);
          Job job(size, seed, is_barrier ? barrier() : inputs.factory(RedOp::SUM));
          if (c.when == When::before_start) job.make_absent(victim, c.state);
          for (int r : job.shuffled_ranks()) {
            if (r != victim || c.when == When::after_its_part) job.start(r);
          }
          if (c.when == When::after_its_part) {
            job.settle([&] { return job.op(victim)->finished(); });
            ASSERT_TRUE(job.op(victim)->succeeded());
          } else {
            job.settle();
          }
          if (c.when != When::before_start) job.make_absent(victim, c.state);
          job.settle();
          for (int r = 0; r < size; ++r) {
            if (r == victim) continue;
            Operation& op = *job.op(r);
            ASSERT_TRUE(op.finished()) << "rank " << r;
            EXPECT_FALSE(op.in_flight()) << "rank " << r;
            if (c.text.empty()) {
              EXPECT_TRUE(op.succeeded()) << "rank " << r << ": " << message_of(op);
              if (!is_barrier) {
                EXPECT_TRUE(at::equal(inputs.tensors[r], expected)) << "rank " << r;
              }
              continue;
            }
            EXPECT_FALSE(op.succeeded()) << "rank " << r;
            const std::string text = (is_barrier ? "barrier #5 " : "all_reduce #5 ") +
                                     with_rank(c.text, victim);
            EXPECT_NE(message_of(op).find(text), std::string::npos)
                << "rank " << r << ": " << message_of(op) << "\nexpected: " << text;
          }
        }
      }
    }
  }
}

TEST(Schedule, APeerLostIsNamedBeforeOneThatLeftInTheMiddle) {
  // One rank is lost; another fails because of it and leaves, and its
  // goodbye comes in with (or before) the news of the loss. The loss is
  // the cause, whichever was learnt first.
  using When = AbsenceCase::When;
  for (const When when : {When::before_start, When::while_waiting}) {
    for (int size = 3; size <= kMaxRanks; ++size) {
      for (bool is_barrier : {true, false}) {
        for (unsigned seed = 0; seed < 3; ++seed) {
          const int lost_rank = static_cast<int>((seed * 5 + size) % size);
          const int leaver = (lost_rank + 1 + static_cast<int>(seed) % (size - 1)) % size;
          SCOPED_TRACE(std::string(when == When::before_start ? "before start" : "while waiting") +
                       ", " + (is_barrier ? "barrier" : "allreduce") + ", size " +
                       std::to_string(size) + ", rank " + std::to_string(lost_rank) +
                       " lost, rank " + std::to_string(leaver) + " left");
          AllreduceInputs inputs(size, at::kLong, 3, false);
          Job job(size, seed, is_barrier ? barrier() : inputs.factory(RedOp::SUM));
          const std::vector<std::pair<int, PeerState>> absences = {
              {leaver, departed(kSequence - 1)}, {lost_rank, lost(UCS_ERR_CONNECTION_RESET)}};
          if (when == When::before_start) job.make_absent(absences);
          for (int r : job.shuffled_ranks()) {
            if (r != lost_rank && r != leaver) job.start(r);
          }
          job.settle();
          if (when == When::while_waiting) job.make_absent(absences);
          job.settle();
          const std::string text = (is_barrier ? "barrier #5 failed: rank " : "all_reduce #5 failed: rank ") +
                                   std::to_string(lost_rank) + " is unreachable: ";
          for (int r = 0; r < size; ++r) {
            if (r == lost_rank || r == leaver) continue;
            const Operation& op = *job.op(r);
            ASSERT_TRUE(op.finished()) << "rank " << r;
            EXPECT_NE(message_of(op).find(text), std::string::npos)
                << "rank " << r << ": " << message_of(op) << "\nexpected: " << text;
            EXPECT_EQ(op.failed_for_absent_peer(), lost_rank) << "rank " << r;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace orbel::ucx
