// The tag blocks that drop a broken group's messages must match every
// collective message from the broken sequence on, and nothing before it
// nor any point-to-point or control message.
#include <cstdint>
#include <initializer_list>
#include <random>

#include <gtest/gtest.h>

#include "ucx_process_group/tag_layout.hpp"

namespace orbel::ucx {
namespace {

bool dropped(const std::vector<TagBlock>& blocks, ucp_tag_t tag) {
  for (const TagBlock& b : blocks) {
    if ((tag & b.mask) == b.tag) return true;
  }
  return false;
}

TEST(TagLayout, CollectiveBlocksMatchExactlyTheSequencesFromTheFirstOn) {
  constexpr uint32_t kLast = (1u << 24) - 1;
  std::mt19937 random(7);
  for (uint32_t first : {0u, 1u, 2u, 3u, 6u, 7u, 8u, 1000u, 1u << 23, kLast}) {
    SCOPED_TRACE(first);
    const std::vector<TagBlock> blocks = collective_tags_from(first);
    std::vector<uint32_t> sequences{0, 1, kLast, first, first + 1};
    if (first > 0) sequences.push_back(first - 1);
    for (int i = 0; i < 200; ++i) sequences.push_back(random() & kLast);
    for (uint32_t sequence : sequences) {
      sequence &= kLast;
      SCOPED_TRACE(sequence);
      for (int sender : {0, 5, static_cast<int>(kMaxGroupSize - 1)}) {
        for (uint32_t round : {0u, 255u}) {
          for (auto call : {OperationLabel::Kind::barrier, OperationLabel::Kind::alltoall}) {
            EXPECT_EQ(dropped(blocks, collective_tag(sender, call, sequence, round)),
                      sequence >= first);
          }
        }
      }
    }
    for (ControlKind kind : {ControlKind::goodbye, ControlKind::collective_failure}) {
      EXPECT_FALSE(dropped(blocks, control_tag(3, kind)));
    }
    EXPECT_FALSE(dropped(blocks, user_tag(3, 0)));
    EXPECT_FALSE(dropped(blocks, user_tag(static_cast<int>(kMaxGroupSize - 1), -1)));
    EXPECT_FALSE(dropped(blocks, user_tag(3, -1)));
  }
}

// The sender is read back from every collective tag whatever the call, and
// two calls under one number never share a tag.
TEST(TagLayout, ACollectivesTagNamesItsSenderAndItsCall) {
  using Kind = OperationLabel::Kind;
  const Kind calls[] = {Kind::barrier, Kind::allreduce, Kind::broadcast, Kind::reduce,
                        Kind::allgather, Kind::gather, Kind::scatter, Kind::reduce_scatter,
                        Kind::alltoall};
  for (int sender : {0, 7, static_cast<int>(kMaxGroupSize - 1)}) {
    for (Kind a : calls) {
      EXPECT_EQ(tag_sender(collective_tag(sender, a, 42, 3)), sender);
      for (Kind b : calls) {
        EXPECT_EQ(collective_tag(sender, a, 42, 3) == collective_tag(sender, b, 42, 3), a == b);
      }
    }
  }
}

}  // namespace
}  // namespace orbel::ucx
