#pragma once

namespace orbel {

// Tags reserved for broadcast and gather: a size message, then a payload.
// Callers of send_bytes/recv_bytes keep clear of them.
inline constexpr int kBroadcastSizeTag = 0x7100;
inline constexpr int kBroadcastPayloadTag = 0x7101;
inline constexpr int kGatherSizeTag = 0x7200;
inline constexpr int kGatherPayloadTag = 0x7201;

}  // namespace orbel
