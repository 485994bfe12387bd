#pragma once

#include <cstdint>

#include <ucp/api/ucp_def.h>

namespace orbel::ucx {

// Every UCP tag carries the sender's rank, because UCP matches receives per
// worker, not per endpoint. The top bit separates the caller's tags from the
// collectives' own, so no user tag can ever match a collective message.
//
//   bit 63      0 = point-to-point, 1 = collective
//   bits 62..32 sender rank
//   bits 31..0  user tag (point-to-point), or
//               collective sequence (24 bits) and round (8 bits)
inline constexpr ucp_tag_t kFullTagMask = ~ucp_tag_t{0};
inline constexpr ucp_tag_t kCollectiveBit = ucp_tag_t{1} << 63;

inline ucp_tag_t user_tag(int sender, int tag) {
  return (static_cast<ucp_tag_t>(static_cast<uint32_t>(sender)) << 32) |
         static_cast<uint32_t>(tag);
}

inline ucp_tag_t collective_tag(int sender, uint32_t sequence, uint32_t round) {
  return kCollectiveBit |
         (static_cast<ucp_tag_t>(static_cast<uint32_t>(sender)) << 32) |
         ((sequence & 0xFFFFFFu) << 8) | (round & 0xFFu);
}

}  // namespace orbel::ucx
