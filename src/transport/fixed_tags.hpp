#pragma once

namespace orbel {

// Tags of the size and payload messages of broadcast and gather.
inline constexpr int kBroadcastSizeTag = 0x7100;
inline constexpr int kBroadcastPayloadTag = 0x7101;
inline constexpr int kGatherSizeTag = 0x7200;
inline constexpr int kGatherPayloadTag = 0x7201;

}  // namespace orbel
