#pragma once

#include <cstdint>
#include <optional>

#include <c10/util/ArrayRef.h>
#include <c10/util/SmallVector.h>

#include "collective.hpp"

namespace orbel::ucx {

// One optional span per rank of the group. Inline for the group sizes of
// one host, so that a small call allocates nothing for it.
using PeerSpans = c10::SmallVector<std::optional<ByteSpan>, 8>;

// Every pair of ranks at once, added to the round opened last: this rank
// sends `to[p]` to each peer p and receives `from[p]` from it, where a span
// is given (entry `rank` is ignored). Peers are taken from rank + 1 on,
// so that the ranks do not all start with the same peer. One step of
// latency; each rank moves exactly its own share, as a ring would, and
// the transports carry every pair at once.
void schedule_pairwise_exchange(Collective& c, c10::ArrayRef<std::optional<ByteSpan>> to,
                                c10::ArrayRef<std::optional<ByteSpan>> from,
                                uint32_t step = 0);

}  // namespace orbel::ucx
