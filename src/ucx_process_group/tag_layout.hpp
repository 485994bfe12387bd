#pragma once

#include <cstdint>
#include <vector>

#include <ucp/api/ucp_def.h>

#include "operation_label.hpp"

namespace orbel::ucx {

// Every UCP tag carries the sender's rank, because UCP matches receives per
// worker, not per endpoint. The two top bits keep three spaces apart, so no
// caller's tag can ever match a message of ours:
//
//   bit 63      1 = collective
//   bit 62      1 = control (a goodbye, news of an absent peer, a request
//               to connect back, news of a failed collective or of a
//               broken pair)
//   bit 61      1 = an offer to read a large collective message out of
//               the sender's memory, in place of the message (see
//               memory_pull.hpp); a collective's receive takes either
//   bits 60..57 the call of a collective (OperationLabel::Kind): ranks
//               that are in different calls under one number never take
//               each other's messages, and so run out of time instead of
//               returning what the other call sent
//   bits 56..32 sender rank
//   bits 31..0  user tag (point-to-point), or
//               collective sequence (24 bits) and round (8 bits), or
//               control message kind
inline constexpr ucp_tag_t kFullTagMask = ~ucp_tag_t{0};
inline constexpr ucp_tag_t kCollectiveBit = ucp_tag_t{1} << 63;
inline constexpr ucp_tag_t kControlBit = ucp_tag_t{1} << 62;
inline constexpr ucp_tag_t kPullOfferBit = ucp_tag_t{1} << 61;
inline constexpr int kCallShift = 57;
inline constexpr int kSenderShift = 32;
inline constexpr ucp_tag_t kSenderMask = ((ucp_tag_t{1} << 25) - 1) << kSenderShift;
// The most ranks a group can have: every rank must fit the sender bits.
inline constexpr int64_t kMaxGroupSize = int64_t{1} << 25;
// A collective's receive: the message, or an offer to read it.
inline constexpr ucp_tag_t kCollectiveReceiveMask = kFullTagMask & ~kPullOfferBit;
// Matches every point-to-point message of one sender, whatever its tag.
inline constexpr ucp_tag_t kPointToPointFromSenderMask = kCollectiveBit | kControlBit | kSenderMask;
// Matches a control tag of one kind from any sender.
inline constexpr ucp_tag_t kAnySenderMask = kFullTagMask & ~kSenderMask;

enum class ControlKind : uint32_t {
  goodbye = 1,
  absence_news = 2,
  connect_back = 3,
  collective_failure = 4,
  pair_break = 5,
  pull_identity = 6,
  pull_done = 7,
  near_mail = 8,
  share_request = 9,
};

inline ucp_tag_t sender_bits(int sender) {
  return (static_cast<ucp_tag_t>(static_cast<uint32_t>(sender)) << kSenderShift) & kSenderMask;
}

inline int tag_sender(ucp_tag_t tag) { return static_cast<int>((tag & kSenderMask) >> kSenderShift); }

inline ucp_tag_t user_tag(int sender, int tag) {
  return sender_bits(sender) | static_cast<uint32_t>(tag);
}

inline ucp_tag_t collective_tag(int sender, OperationLabel::Kind call, uint32_t sequence,
                                uint32_t round) {
  return kCollectiveBit | ((static_cast<ucp_tag_t>(call) & 0xFu) << kCallShift) |
         sender_bits(sender) | ((sequence & 0xFFFFFFu) << 8) | (round & 0xFFu);
}

// Tags and masks that together match every collective message, from any
// sender, whose sequence is `first` or later: aligned power-of-two blocks
// of sequences, each one (tag, mask). Sequences live in 24 bits, so a
// count that has wrapped round starts again from the bottom block.
struct TagBlock {
  ucp_tag_t tag;
  ucp_tag_t mask;
};
inline std::vector<TagBlock> collective_tags_from(uint32_t first) {
  constexpr uint32_t kSequenceSpace = 1u << 24;
  std::vector<TagBlock> blocks;
  for (uint32_t start = first & (kSequenceSpace - 1); start < kSequenceSpace;) {
    int width = 0;  // the largest aligned block that starts here
    while (width < 24 && (start & (1u << width)) == 0) ++width;
    const uint32_t sequences = (kSequenceSpace - 1) & ~((1u << width) - 1);
    blocks.push_back({kCollectiveBit | (ucp_tag_t{start} << 8),
                      kCollectiveBit | kControlBit | (ucp_tag_t{sequences} << 8)});
    start += 1u << width;
  }
  return blocks;
}

inline ucp_tag_t control_tag(int sender, ControlKind kind) {
  return kControlBit | sender_bits(sender) | static_cast<uint32_t>(kind);
}

}  // namespace orbel::ucx
