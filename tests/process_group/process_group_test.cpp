// The UCX process group on its own: rendezvous, point-to-point matching,
// collectives and their failures, across real processes.
#include <cstring>
#include <numeric>
#include <set>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <orbel/process_group_ucx.hpp>

#include "support/expect_throw.hpp"
#include "support/multi_process.hpp"

namespace orbel {
namespace {

using testing::expect_throw;
using testing::RankEnv;
using testing::run_ranks;

// Every rank brings its own store connection, which the caller never sees. A test that needs the
// store as well, or several groups over one store, connects by itself and builds the group
// directly.
c10::intrusive_ptr<ProcessGroupUCX> make_group(const RankEnv& env) {
  return c10::make_intrusive<ProcessGroupUCX>(env.connect_store(), env.rank, env.world_size);
}

// A failed operation comes out of wait() as an exception, which the tests of wrong lengths rely
// on, so the returned value is dropped here.
void wait(const c10::intrusive_ptr<c10d::Work>& work) { work->wait(); }

// Both sides compute the same bytes from size and seed, so nothing but the message itself has to
// travel. The first term alone repeats every 256 bytes; i / 251 grows out of step with it, so data
// shifted by 256 bytes still differs. With seed 1, byte 0 is 7, byte 1 is 138 and byte 251 is 121.
at::Tensor pattern(int64_t size, int seed) {
  at::Tensor t = torch::empty({size}, torch::kByte);
  auto* p = t.data_ptr<uint8_t>();
  for (int64_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return t;
}

// The constructor itself has to throw, since no operation is started. A size of 0 must be reported
// as a bad size although rank 0 is outside [0, 0) as well, so the size is judged before the rank.
TEST(ProcessGroupUCX, RefusesARankOutsideTheGroupOrAnEmptyGroup) {
  struct Case { int rank, size; const char* text; };
  const Case cases[] = {{-1, 2, "rank -1 is outside [0, 2)"},
                        {2, 2, "rank 2 is outside [0, 2)"},
                        {0, 0, "size of at least 1, got 0"},
                        {0, -3, "size of at least 1, got -3"}};
  run_ranks(1, [&](const RankEnv& env) {
    auto store = env.connect_store();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      expect_throw<std::invalid_argument>(
          [&] { c10::make_intrusive<ProcessGroupUCX>(store, c.rank, c.size); }, c.text);
    }
  });
}

TEST(ProcessGroupUCX, BarrierCompletesOnOneTwoAndFourRanks) {
  for (int world : {1, 2, 4}) {
    SCOPED_TRACE(world);
    run_ranks(world, [](const RankEnv& env) {
      auto pg = make_group(env);
      EXPECT_EQ(pg->getBackendName(), "orbel");
      // Repeated so that some ranks enter a barrier while others are still leaving the one before
      // it.
      for (int i = 0; i < 20; ++i) wait(pg->barrier());
    });
  }
}

TEST(ProcessGroupUCX, BarrierWaitsForTheLastRank) {
  // Rank 1 only writes its key after the barrier would have let it through
  // early; every other rank must find the key once its barrier returns.
  run_ranks(3, [](const RankEnv& env) {
    // The test holds the store itself because the key that proves the order travels through it,
    // outside the group.
    auto store = env.connect_store();
    auto pg = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
    if (env.rank == 1) {
      // The pause only gives a barrier that lets ranks through early the time to show it. A
      // correct one passes whatever the timing, because the key is set before rank 1 enters.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      store->set("late", std::vector<uint8_t>{1});
    }
    wait(pg->barrier());
    // check() answers at once whether the key is there. Waiting for the key instead would hide a
    // barrier that returned too soon.
    EXPECT_TRUE(store->check({"late"}));
    // Rank 0 serves the store: it stays until every rank has looked.
    wait(pg->barrier());
  });
}

// Sizes run from an empty message to 64 MiB, and tags include negative ones and both ends of the
// 32-bit range. Both ranks walk the cases in the same order and finish one before starting the
// next.
TEST(ProcessGroupUCX, SendAndRecvArriveByteExactUnderAnyTag) {
  struct Case { int64_t size; int tag; };
  const Case cases[] = {{0, 0},     {1, 1},      {17, -1},        {4096, 0x7100},
                        {1 << 20, 0x7201}, {3, INT32_MIN}, {5, INT32_MAX}, {64 << 20, 42}};
  run_ranks(2, [&](const RankEnv& env) {
    auto pg = make_group(env);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "size " << c.size << " tag " << c.tag);
      if (env.rank == 0) {
        // The low byte of the tag keeps the seed within 0 to 255 for negative tags too: -1 gives
        // 255 and INT32_MIN gives 0. The receiver derives the same seed from the same case.
        std::vector<at::Tensor> t{pattern(c.size, c.tag & 0xFF)};
        wait(pg->send(t, 1, c.tag));
      } else {
        std::vector<at::Tensor> t{torch::zeros({c.size}, torch::kByte)};
        wait(pg->recv(t, 0, c.tag));
        EXPECT_TRUE(torch::equal(t[0], pattern(c.size, c.tag & 0xFF)));
      }
    }
  });
}

TEST(ProcessGroupUCX, MessagesMatchByTagNotByOrder) {
  run_ranks(2, [](const RankEnv& env) {
    auto pg = make_group(env);
    if (env.rank == 0) {
      for (int tag : {5, 6, 7}) {
        std::vector<at::Tensor> t{torch::full({4}, tag, torch::kInt)};
        // The receiver asks for tag 7 first, so the sends of tags 5 and 6 must complete before
        // their receives are posted. That holds for messages as small as these 16 bytes; a send
        // that waited for its receive would leave both ranks stuck here.
        wait(pg->send(t, 1, tag));
      }
    } else {
      for (int tag : {7, 5, 6}) {
        std::vector<at::Tensor> t{torch::zeros({4}, torch::kInt)};
        wait(pg->recv(t, 0, tag));
        EXPECT_TRUE(torch::equal(t[0], torch::full({4}, tag, torch::kInt)));
      }
    }
  });
}

TEST(ProcessGroupUCX, SendToItselfAndFromSeveralPeers) {
  run_ranks(3, [](const RankEnv& env) {
    auto pg = make_group(env);
    std::vector<at::Tensor> out{torch::full({8}, env.rank, torch::kLong)};
    std::vector<at::Tensor> in{torch::zeros({8}, torch::kLong)};
    // The receive is posted first because this one thread plays both sides: it could not post it
    // while waiting for the send.
    auto recv = pg->recv(in, env.rank, 9);
    wait(pg->send(out, env.rank, 9));
    wait(recv);
    EXPECT_TRUE(torch::equal(in[0], out[0]));

    if (env.rank == 0) {
      // Ranks 1 and 2 send under the same tag, and rank 0 takes rank 2's message first. If rank
      // 1's arrives earlier it has to stay unmatched until its own receive, so the source counts
      // in matching as well as the tag.
      for (int peer : {2, 1}) {
        std::vector<at::Tensor> t{torch::zeros({8}, torch::kLong)};
        wait(pg->recv(t, peer, 3));
        EXPECT_TRUE(torch::equal(t[0], torch::full({8}, peer, torch::kLong)));
      }
    } else {
      wait(pg->send(out, 0, 3));
    }
  });
}

TEST(ProcessGroupUCX, ReceiveOfTheWrongLengthFailsWithoutWritingPastTheTensor) {
  // Messages of 64 bytes and of 1 MiB (eager and rendezvous) into receives
  // that are one byte short and one byte long.
  struct Case { int64_t sent; int64_t expected; const char* text; };
  const Case cases[] = {{64, 63, "is longer than the 63 bytes"},
                        {64, 65, "holds 64 bytes, the receive expects 65"},
                        {1 << 20, (1 << 20) - 1, "is longer than the 1048575 bytes"},
                        {1 << 20, (1 << 20) + 1, "holds 1048576 bytes"}};
  run_ranks(2, [&](const RankEnv& env) {
    auto pg = make_group(env);
    int tag = 100;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      // Each case has its own tag, 101 to 104, so nothing left over from a failed receive can
      // match the next one.
      ++tag;
      if (env.rank == 0) {
        std::vector<at::Tensor> t{pattern(c.sent, 1)};
        try {
          wait(pg->send(t, 1, tag));
        } catch (const std::exception&) {
          // A truncated rendezvous may also fail on the sending side.
        }
      } else {
        const int64_t guard = 4096;
        // The receive gets a window in the middle of a larger buffer filled with 0xAB. For 63
        // expected bytes the buffer holds 4096 + 63 + 4096 = 8255, and the tensor covers offsets
        // 4096 to 4158.
        at::Tensor storage = torch::full({c.expected + 2 * guard}, 0xAB, torch::kByte);
        // narrow() gives a view, so a write beyond the tensor lands in the guard bytes of the same
        // storage, where it can be seen.
        std::vector<at::Tensor> t{storage.narrow(0, guard, c.expected)};
        expect_throw<std::runtime_error>([&] { wait(pg->recv(t, 0, tag)); }, c.text);
        const auto* p = storage.data_ptr<uint8_t>();
        for (int64_t i = 0; i < guard; ++i) {
          ASSERT_EQ(p[i], 0xAB) << "before the tensor, at " << i;
          ASSERT_EQ(p[guard + c.expected + i], 0xAB) << "after the tensor, at " << i;
        }
      }
      // A receive of the wrong length fails only itself: the group must still complete a barrier,
      // which also brings both ranks to the next case together.
      wait(pg->barrier());
    }
  });
}

// In a group of one, rank 0 is the only valid peer, so rank 1 is already out of range, while the
// tensor checks use peer 0 to get past the rank check. The calls throw directly, with no wait() on
// a work.
TEST(ProcessGroupUCX, RefusesBadPeersAndTensorLists) {
  run_ranks(1, [](const RankEnv& env) {
    auto pg = make_group(env);
    std::vector<at::Tensor> one{torch::zeros({4})};
    std::vector<at::Tensor> two{torch::zeros({4}), torch::zeros({4})};
    // Transposing swaps the strides without moving the data, so the elements no longer lie in row
    // order.
    std::vector<at::Tensor> strided{torch::zeros({4, 4}).t()};
    expect_throw<std::invalid_argument>([&] { pg->send(one, 1, 0); }, "send: rank 1 is outside [0, 1)");
    expect_throw<std::invalid_argument>([&] { pg->recv(one, -1, 0); }, "recv: rank -1 is outside");
    expect_throw<std::invalid_argument>([&] { pg->send(two, 0, 0); }, "exactly one tensor, got 2");
    expect_throw<std::invalid_argument>([&] { pg->send(strided, 0, 0); },
                                        "send: tensors[0] is not contiguous");
    std::vector<at::Tensor> meta{torch::zeros({2}, torch::kMeta)};
    expect_throw<std::invalid_argument>([&] { pg->broadcast(meta); },
                                        "broadcast: tensors is on meta, not the CPU");
    c10d::BroadcastOptions far;
    far.rootRank = 1;
    expect_throw<std::invalid_argument>([&] { pg->broadcast(one, far); },
                                        "broadcast: root rank 1 is outside [0, 1)");
    // Operations outside our set keep c10d's answer.
    expect_throw<c10::Error>([&] { pg->allreduce_sparse(one); }, "does not support");
  });
}

// Computes without the group what one element should be after the reduction. Rank r contributes r
// + 1 + element % 3, the same formula the test fills its tensors with, and the two must change
// together. For 4 ranks and element 2 the inputs are 3, 4, 5 and 6: SUM gives 18, PRODUCT 360, MIN
// 3 and MAX 6.
template <typename T>
T reduce_expected(c10d::ReduceOp::RedOpType op, int world, int element) {
  auto value = [&](int r) { return static_cast<T>(r + 1 + element % 3); };
  // Starting from rank 0's value rather than a neutral element lets one loop serve all four ops,
  // and a world of 1 returns the input unchanged.
  T acc = value(0);
  for (int r = 1; r < world; ++r) {
    switch (op) {
      case c10d::ReduceOp::SUM: acc = static_cast<T>(acc + value(r)); break;
      case c10d::ReduceOp::PRODUCT: acc = static_cast<T>(acc * value(r)); break;
      case c10d::ReduceOp::MIN: acc = std::min(acc, value(r)); break;
      // MAX is the one op of the caller's list that reaches this branch; another op added there
      // needs its own case.
      default: acc = std::max(acc, value(r)); break;
    }
  }
  return acc;
}

TEST(ProcessGroupUCX, AllreduceCombinesEveryRankForEachOpAndType) {
  const c10d::ReduceOp::RedOpType ops[] = {c10d::ReduceOp::SUM, c10d::ReduceOp::PRODUCT,
                                           c10d::ReduceOp::MIN, c10d::ReduceOp::MAX};
  const at::ScalarType types[] = {torch::kByte, torch::kChar, torch::kShort, torch::kInt,
                                  torch::kLong, torch::kFloat, torch::kDouble, torch::kHalf,
                                  torch::kBFloat16};
  for (int world : {1, 2, 3, 4}) {
    SCOPED_TRACE(world);
    run_ranks(world, [&](const RankEnv& env) {
      auto pg = make_group(env);
      for (auto op : ops) {
        for (auto type : types) {
          SCOPED_TRACE(::testing::Message() << "op " << int(op) << " type " << type);
          // Rank 2, for example, holds 3, 4, 5, 3, 4, 5, 3.
          at::Tensor t = (torch::arange(7, torch::kLong) % 3 + env.rank + 1).to(type);
          // The list shares its storage with t, so the in-place result is read through t below.
          std::vector<at::Tensor> list{t};
          c10d::AllreduceOptions opts;
          opts.reduceOp = c10d::ReduceOp(op);
          wait(pg->allreduce(list, opts));
          at::Tensor expected = torch::empty({7}, torch::kDouble);
          for (int i = 0; i < 7; ++i) expected[i] = reduce_expected<double>(op, world, i);
          // Exact comparison is fair even for the narrow floating-point types, because the values
          // are small integers they hold without rounding: 360 is 45 * 8, which fits the 8
          // significant bits of BFloat16.
          EXPECT_TRUE(torch::equal(t, expected.to(type))) << t << expected;
        }
      }
    });
  }
}

TEST(ProcessGroupUCX, AllreduceLeavesTheSameBitsOnEveryRank) {
  run_ranks(3, [](const RankEnv& env) {
    auto pg = make_group(env);
    // Floating-point sums depend on the order of the additions, so ranks that each added in their
    // own order could differ in the last bits. With random inputs no result is known beforehand,
    // and the ranks are compared with each other.
    at::Tensor t = torch::rand({1000}, torch::TensorOptions().dtype(torch::kFloat)) * (env.rank + 1);
    std::vector<at::Tensor> list{t};
    wait(pg->allreduce(list));
    // Rank 0's result travels to the others, who compare bit for bit.
    if (env.rank == 0) {
      for (int peer : {1, 2}) wait(pg->send(list, peer, 1));
    } else {
      std::vector<at::Tensor> theirs{torch::empty_like(t)};
      wait(pg->recv(theirs, 0, 1));
      // Comparing raw memory also tells apart values that compare equal, such as 0.0 and -0.0.
      EXPECT_EQ(std::memcmp(theirs[0].data_ptr(), t.data_ptr(), t.nbytes()), 0);
    }
  });
}

TEST(ProcessGroupUCX, ReceiveFromAnyRankNamesTheSender) {
  run_ranks(3, [](const RankEnv& env) {
    auto pg = make_group(env);
    if (env.rank == 0) {
      // Either sender may arrive first, so the ranks are gathered in a set and compared only after
      // both messages.
      std::set<int> senders;
      for (int i = 0; i < 2; ++i) {
        std::vector<at::Tensor> t{torch::zeros({4}, torch::kInt)};
        auto work = pg->recvAnysource(t, 9);
        wait(work);
        // The sender is known only once the receive has completed. The contents, 3 from rank 1 and
        // 6 from rank 2, must agree with the rank reported.
        const int from = work->sourceRank();
        EXPECT_TRUE(torch::equal(t[0], torch::full({4}, from * 3, torch::kInt))) << from;
        senders.insert(from);
      }
      EXPECT_EQ(senders, (std::set<int>{1, 2}));
      // A message longer than the receive fails it, naming its sender.
      std::vector<at::Tensor> small{torch::zeros({1}, torch::kInt)};
      // Only rank 2 sends under tag 10, 8 bytes into a receive of 4, so the name in the error does
      // not depend on timing.
      auto work = pg->recvAnysource(small, 10);
      expect_throw<std::runtime_error>([&] { work->wait(); },
                                       "recv from any rank (tag 10) failed: the message from rank 2 "
                                       "is longer than the 4 bytes");
    } else {
      std::vector<at::Tensor> t{torch::full({4}, env.rank * 3, torch::kInt)};
      wait(pg->send(t, 0, 9));
      if (env.rank == 2) {
        std::vector<at::Tensor> big{torch::zeros({2}, torch::kInt)};
        wait(pg->send(big, 0, 10));
      }
    }
    // Reached by rank 0 after its failed receive, so the group must have survived it.
    wait(pg->barrier());
  });
}

TEST(ProcessGroupUCX, AllreduceRefusesWhatItCannotCombine) {
  run_ranks(1, [](const RankEnv& env) {
    auto pg = make_group(env);
    struct Case {
      c10d::ReduceOp op;
      at::Tensor tensor;
      const char* error;
    };
    // Every tensor starts as ones, so a factor of 2.0 applied before the refusal would show up as
    // twos in the check after the call.
    const std::vector<Case> cases = {
        {c10d::ReduceOp(c10d::ReduceOp::AVG), torch::ones({2}, torch::kLong),
         "allreduce: reduce op AVG needs a floating-point tensor, got Long"},
        {c10d::makePreMulSum(2.0), torch::ones({2}, torch::kInt),
         "allreduce: reduce op PREMUL_SUM needs a floating-point tensor, got Int"},
        {c10d::ReduceOp(c10d::ReduceOp::BAND), torch::ones({2}),
         "reduce op BAND needs an integer or bool tensor, got Float"},
        {c10d::ReduceOp(c10d::ReduceOp::SUM), torch::ones({2}, torch::kComplexFloat),
         "element type ComplexFloat is not supported"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.error);
      std::vector<at::Tensor> tensors{c.tensor};
      c10d::AllreduceOptions opts;
      opts.reduceOp = c.op;
      // The exception must come from the call itself, before there is a work to wait on.
      expect_throw<std::invalid_argument>([&] { pg->allreduce(tensors, opts); }, c.error);
      // Refused before anything was changed.
      EXPECT_TRUE(torch::equal(tensors[0], torch::ones({2}, c.tensor.options())));
    }
  });
}

TEST(ProcessGroupUCX, GroupsOverOneStoreKeepApart) {
  // Two groups alive at once over the same store, then a third after the
  // first is gone: each message reaches the group it was sent in.
  run_ranks(2, [](const RankEnv& env) {
    // Nothing in the constructor's arguments tells the groups apart, so both ranks create them in
    // the same order.
    auto store = env.connect_store();
    auto first = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
    auto second = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
    const int peer = 1 - env.rank;
    // Peers and tag are the same in both groups, so only the values show a mix-up: rank 0 expects
    // 2 from the first group and 11 from the second.
    std::vector<at::Tensor> a{torch::full({2}, 1 + env.rank, torch::kInt)};
    std::vector<at::Tensor> b{torch::full({2}, 10 + env.rank, torch::kInt)};
    std::vector<at::Tensor> ra{torch::zeros({2}, torch::kInt)};
    std::vector<at::Tensor> rb{torch::zeros({2}, torch::kInt)};
    // Both receives are posted before either send is waited for, so the two ranks cannot block
    // each other.
    auto recv_b = second->recv(rb, peer, 0);
    auto recv_a = first->recv(ra, peer, 0);
    wait(second->send(b, peer, 0));
    wait(first->send(a, peer, 0));
    wait(recv_a);
    wait(recv_b);
    EXPECT_EQ(ra[0][0].item<int>(), 1 + peer);
    EXPECT_EQ(rb[0][0].item<int>(), 10 + peer);
    first.reset();
    auto third = c10::make_intrusive<ProcessGroupUCX>(store, env.rank, env.world_size);
    std::vector<at::Tensor> sum{torch::ones({1}, torch::kLong)};
    wait(third->allreduce(sum));
    EXPECT_EQ(sum[0].item<int64_t>(), 2);
    // The second group must still work after its neighbour was released and another was created.
    wait(second->barrier());
  });
}

TEST(ProcessGroupUCX, WorkReportsCompletionAndOutlivesItsGroup) {
  run_ranks(2, [](const RankEnv& env) {
    auto pg = make_group(env);
    std::vector<at::Tensor> t{torch::full({3}, env.rank, torch::kInt)};
    c10::intrusive_ptr<c10d::Work> work;
    if (env.rank == 0) {
      wait(pg->barrier());
      work = pg->send(t, 1, 1);
    } else {
      work = pg->recv(t, 0, 1);
      // Rank 0 sends only after the barrier, which rank 1 has not entered yet, so the receive
      // cannot have completed here.
      EXPECT_FALSE(work->isCompleted());
      wait(pg->barrier());
    }
    work->wait();
    EXPECT_TRUE(work->isCompleted());
    EXPECT_TRUE(work->isSuccess());
    EXPECT_EQ(work->exception(), nullptr);
    if (env.rank == 1) {
      EXPECT_EQ(work->sourceRank(), 0);
      // Rank 1's tensor started as ones, so zeros can only be rank 0's message.
      EXPECT_TRUE(torch::equal(work->result()[0], torch::zeros({3}, torch::kInt)));
    }
    // Both ranks finish with each other before either lets go of its group.
    wait(pg->barrier());
    pg.reset();
    // The work is held separately and must still answer after the test has released its reference
    // to the group.
    EXPECT_TRUE(work->isCompleted());
  });
}

}  // namespace
}  // namespace orbel
