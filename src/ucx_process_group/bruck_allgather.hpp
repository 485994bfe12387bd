#pragma once

#include <c10/util/ArrayRef.h>

#include "collective.hpp"

namespace orbel::ucx {

// Bruck's all-gather: in round k a rank sends the parts it has gathered so
// far (up to 2^k of them) to rank - 2^k and receives as many from rank +
// 2^k, so that after ceil(log2(size)) rounds of one send and one receive
// each it holds every part. Sending each peer its own copy costs size - 1
// of each: at four ranks and more, a small all-gather spends less time
// handing messages to the transport this way, though each rank forwards
// parts that are not its own. `parts[r]` is where rank r's part goes,
// each `part` bytes long (this rank's own, `mine`, is left to the caller;
// it is read when the schedule is built).
void schedule_bruck_allgather(Collective& c, const void* mine, size_t part,
                              c10::ArrayRef<ByteSpan> parts);

// Whether an all-gather of `part` bytes a rank among `size` ranks goes so.
bool bruck_allgather_suits(int size, size_t part);

}  // namespace orbel::ucx
