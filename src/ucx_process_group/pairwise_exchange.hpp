#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "collective.hpp"

namespace orbel::ucx {

// Every pair of ranks at once, added to the round opened last: this rank
// sends `to[p]` to each peer p and receives `from[p]` from it, where a span
// is given (entry `rank` is ignored). Peers are taken from rank + 1 on,
// so that the ranks do not all start with the same peer. One step of
// latency; each rank moves exactly its own share, as a ring would, and
// the transports carry every pair at once.
void schedule_pairwise_exchange(Collective& c, const std::vector<std::optional<ByteSpan>>& to,
                                const std::vector<std::optional<ByteSpan>>& from,
                                uint32_t step = 0);

}  // namespace orbel::ucx
