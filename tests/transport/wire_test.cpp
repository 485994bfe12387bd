// broadcast_bytes and gather_bytes as seen on the wire: ranks that run the
// bare process group speak the protocol themselves, beside context ranks,
// so a context that sends or expects anything else (another tag, another
// size encoding, another order, a skipped empty payload, a missing closing
// barrier) fails here or stops the job at its deadline.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <torch/csrc/distributed/c10d/Work.hpp>

#include <orbel/io_context.hpp>

#include "support/expect_throw.hpp"
#include "support/io_helpers.hpp"
#include "support/multi_process.hpp"

namespace orbel {
namespace {

using testing::expect_throw;
using testing::pattern_bytes;
using testing::RankEnv;
using testing::run_ranks;

constexpr int kBroadcastSize = 0x7100;
constexpr int kBroadcastPayload = 0x7101;
constexpr int kGatherSize = 0x7200;
constexpr int kGatherPayload = 0x7201;

// A rank that speaks the protocol through the bare process group.
class BareRank {
 public:
  explicit BareRank(const RankEnv& env)
      : store_(env.connect_store()), pg_(store_, env.rank, env.world_size) {}

  c10d::Store& store() { return *store_; }

  // A size message as a context sends it: int64, shape [1].
  void send_size(int64_t value, int dst, int tag) {
    std::vector<at::Tensor> list{at::full({1}, value, at::kLong)};
    pg_.send(list, dst, tag)->wait();
  }

  // Takes exactly eight bytes, so a size of any other width fails the
  // receive, and reads them as the int64 they must hold.
  int64_t recv_size(int src, int tag) {
    at::Tensor raw = at::zeros({8}, at::kByte);
    std::vector<at::Tensor> list{raw};
    pg_.recv(list, src, tag)->wait();
    int64_t value = 0;
    std::memcpy(&value, raw.data_ptr(), sizeof(value));
    return value;
  }

  void send_payload(const std::vector<unsigned char>& bytes, int dst, int tag) {
    at::Tensor t = at::empty({static_cast<int64_t>(bytes.size())}, at::kByte);
    if (!bytes.empty()) std::memcpy(t.data_ptr(), bytes.data(), bytes.size());
    std::vector<at::Tensor> list{t};
    pg_.send(list, dst, tag)->wait();
  }

  std::vector<unsigned char> recv_payload(int64_t size, int src, int tag) {
    at::Tensor t = at::empty({size}, at::kByte);
    std::vector<at::Tensor> list{t};
    pg_.recv(list, src, tag)->wait();
    const auto* p = static_cast<const unsigned char*>(t.data_ptr());
    return std::vector<unsigned char>(p, p + size);
  }

  void barrier() { pg_.barrier()->wait(); }

 private:
  c10::intrusive_ptr<c10d::Store> store_;
  ProcessGroupUCX pg_;
};

// Bare ranks of one job take turns in rank order through the store: each
// waits for the one before it to finish. The payloads are large enough to
// go by rendezvous, so a transfer ends only once both sides have met; a
// context that served or took the ranks in another order would wait on a
// rank that is itself still waiting, and the job would not finish.
class Turns {
 public:
  Turns(c10d::Store& store, const std::set<int>& bare, int root, std::string round)
      : store_(store), bare_(bare), root_(root), round_(std::move(round)) {}

  void wait_mine(int rank) {
    int before = -1;
    for (int r : bare_) {
      if (r == rank) break;
      if (r != root_) before = r;
    }
    if (before >= 0) store_.wait({key(before)});
  }
  void done(int rank) { store_.set(key(rank), std::vector<uint8_t>{1}); }

 private:
  std::string key(int rank) const { return "wire-test/" + round_ + "/" + std::to_string(rank); }
  c10d::Store& store_;
  std::set<int> bare_;
  int root_;
  std::string round_;
};

struct WireCase {
  int world;
  int root;
  std::set<int> bare;  // ranks that run the bare process group
  std::string name;
};

std::string case_name(const ::testing::TestParamInfo<WireCase>& info) { return info.param.name; }
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

const std::vector<WireCase> kWireCases = {
    {2, 0, {0}, "BareRootOf2"},
    {2, 0, {1}, "BareNonRootOf2"},
    {4, 2, {2}, "BareRoot2Of4"},
    {4, 2, {3}, "BareRank3BesideRoot2Of4"},
    {4, 2, {0, 1, 3}, "ContextRoot2Of4AmongBareRanks"},
};

testing::RunOptions wire_deadline() {
  testing::RunOptions options;
  options.timeout = std::chrono::seconds(60);
  return options;
}

// Round 0 carries nothing, round 1 enough to go by rendezvous. An empty
// payload that did not travel would be taken by round 1's receive, whose
// length it does not match.
std::vector<unsigned char> broadcast_payload(int round, int root) {
  return round == 0 ? std::vector<unsigned char>{} : pattern_bytes(size_t{8} << 20, 40 + root);
}

class BroadcastWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(BroadcastWire, SizeThenPayloadToEachRankInOrderThenABarrier) {
  const WireCase c = GetParam();
  run_ranks(c.world, [&](const RankEnv& env) {
    if (c.bare.count(env.rank) != 0) {
      BareRank bare(env);
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::vector<unsigned char> payload = broadcast_payload(round, c.root);
        if (env.rank == c.root) {
          for (int r = 0; r < env.world_size; ++r) {
            if (r == c.root) continue;
            bare.send_size(static_cast<int64_t>(payload.size()), r, kBroadcastSize);
            bare.send_payload(payload, r, kBroadcastPayload);
          }
        } else {
          Turns turns(bare.store(), c.bare, c.root, "broadcast" + std::to_string(round));
          turns.wait_mine(env.rank);
          const int64_t size = bare.recv_size(c.root, kBroadcastSize);
          EXPECT_EQ(size, static_cast<int64_t>(payload.size()));
          EXPECT_TRUE(bare.recv_payload(size, c.root, kBroadcastPayload) == payload);
          turns.done(env.rank);
        }
        bare.barrier();  // the closing barrier
      }
      bare.barrier();  // one more, which a missing closing barrier would leave unmatched
    } else {
      IOContext ctx(env.connect_store(), env.rank, env.world_size);
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::vector<unsigned char> payload = broadcast_payload(round, c.root);
        std::vector<unsigned char> data =
            env.rank == c.root ? payload : pattern_bytes(50, env.rank);
        ctx.broadcast_bytes(data, c.root);
        EXPECT_TRUE(data == payload);
      }
      ctx.barrier();
    }
  }, wire_deadline());
}

INSTANTIATE_TEST_SUITE_P(Cases, BroadcastWire, ::testing::ValuesIn(kWireCases), case_name);

// Round 0: every rank empty. Round 1: every rank large, each of its own
// length.
std::vector<unsigned char> contribution(int round, int rank) {
  if (round == 0) return {};
  return pattern_bytes((size_t{4} << 20) + 1000 * static_cast<size_t>(rank), 60 + rank);
}

class GatherWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(GatherWire, SizeThenPayloadFromEachRankInOrderThenABarrier) {
  const WireCase c = GetParam();
  run_ranks(c.world, [&](const RankEnv& env) {
    std::vector<unsigned char> expected_at_root[2];
    for (int round = 0; round < 2; ++round) {
      for (int r = 0; r < env.world_size; ++r) {
        const auto part = contribution(round, r);
        expected_at_root[round].insert(expected_at_root[round].end(), part.begin(), part.end());
      }
    }
    if (c.bare.count(env.rank) != 0) {
      BareRank bare(env);
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (env.rank == c.root) {
          std::vector<unsigned char> joined;
          for (int r = 0; r < env.world_size; ++r) {
            if (r == c.root) {
              const auto mine = contribution(round, r);
              joined.insert(joined.end(), mine.begin(), mine.end());
              continue;
            }
            const int64_t size = bare.recv_size(r, kGatherSize);
            EXPECT_EQ(size, static_cast<int64_t>(contribution(round, r).size())) << "from " << r;
            const auto part = bare.recv_payload(size, r, kGatherPayload);
            joined.insert(joined.end(), part.begin(), part.end());
          }
          EXPECT_TRUE(joined == expected_at_root[round]);
        } else {
          Turns turns(bare.store(), c.bare, c.root, "gather" + std::to_string(round));
          turns.wait_mine(env.rank);
          const auto mine = contribution(round, env.rank);
          bare.send_size(static_cast<int64_t>(mine.size()), c.root, kGatherSize);
          bare.send_payload(mine, c.root, kGatherPayload);
          turns.done(env.rank);
        }
        bare.barrier();  // the closing barrier
      }
      bare.barrier();
    } else {
      IOContext ctx(env.connect_store(), env.rank, env.world_size);
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::vector<unsigned char> result =
            ctx.gather_bytes(contribution(round, env.rank), c.root);
        if (env.rank == c.root) {
          EXPECT_TRUE(result == expected_at_root[round]);
        } else {
          EXPECT_TRUE(result.empty());
        }
      }
      ctx.barrier();
    }
  }, wire_deadline());
}

INSTANTIATE_TEST_SUITE_P(Cases, GatherWire, ::testing::ValuesIn(kWireCases), case_name);

TEST(BroadcastWire, ANegativeSizeIsRefusedAndLeavesTheVectorAlone) {
  run_ranks(2, [](const RankEnv& env) {
    if (env.rank == 0) {
      BareRank bare(env);
      bare.send_size(-5, 1, kBroadcastSize);
      bare.barrier();
    } else {
      IOContext ctx(env.connect_store(), env.rank, env.world_size);
      std::vector<unsigned char> data{1, 2, 3};
      expect_throw<std::runtime_error>([&] { ctx.broadcast_bytes(data, 0); },
                                       "orbel::IOContext negative broadcast size", true);
      EXPECT_EQ(data, (std::vector<unsigned char>{1, 2, 3}));
      ctx.barrier();
    }
  }, wire_deadline());
}

TEST(GatherWire, ANegativeSizeStopsTheRootBeforeTheRanksAfterIt) {
  // Rank 1 announces -1; rank 2 sends a proper size and payload, which the
  // root must leave waiting: it is still there to be received afterwards.
  const std::vector<unsigned char> from_two{7, 8, 9};
  run_ranks(3, [&](const RankEnv& env) {
    if (env.rank == 0) {
      IOContext ctx(env.connect_store(), env.rank, env.world_size);
      expect_throw<std::runtime_error>([&] { ctx.gather_bytes({4, 5}, 0); },
                                       "orbel::IOContext negative gather size", true);
      int64_t size = 0;
      ctx.recv_bytes(&size, sizeof(size), 2, kGatherSize);
      EXPECT_EQ(size, 3);
      std::vector<unsigned char> got(3);
      ctx.recv_bytes(got.data(), got.size(), 2, kGatherPayload);
      EXPECT_EQ(got, from_two);
      ctx.barrier();
    } else {
      BareRank bare(env);
      if (env.rank == 1) {
        bare.send_size(-1, 0, kGatherSize);
      } else {
        bare.send_size(3, 0, kGatherSize);
        bare.send_payload(from_two, 0, kGatherPayload);
      }
      bare.barrier();
    }
  }, wire_deadline());
}

TEST(BroadcastWire, AFailedPayloadLeavesTheAnnouncedLengthAndTheEarlierPrefix) {
  // The root announces 10 bytes and then sends 12, which the receive
  // refuses. The receiver's vector was already resized: a shorter one
  // grew with zero bytes, a longer one was cut; no payload byte landed.
  const std::vector<unsigned char> shorter{1, 2, 3, 4};
  const std::vector<unsigned char> longer = pattern_bytes(20, 3);
  run_ranks(2, [&](const RankEnv& env) {
    if (env.rank == 0) {
      BareRank bare(env);
      for (int round = 0; round < 2; ++round) {
        bare.send_size(10, 1, kBroadcastSize);
        try {
          bare.send_payload(std::vector<unsigned char>(12, 0xEE), 1, kBroadcastPayload);
        } catch (const std::exception&) {
          // The sender may hear of the refusal too.
        }
        bare.barrier();
      }
    } else {
      IOContext ctx(env.connect_store(), env.rank, env.world_size);
      for (const auto* before : {&shorter, &longer}) {
        std::vector<unsigned char> data = *before;
        EXPECT_THROW(ctx.broadcast_bytes(data, 0), std::exception);
        ASSERT_EQ(data.size(), 10u);
        const size_t kept = std::min<size_t>(before->size(), 10);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + kept, before->begin()));
        EXPECT_EQ(std::vector<unsigned char>(data.begin() + kept, data.end()),
                  std::vector<unsigned char>(10 - kept, 0));
        ctx.barrier();
      }
    }
  }, wire_deadline());
}

}  // namespace
}  // namespace orbel
