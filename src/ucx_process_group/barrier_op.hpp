#pragma once

#include <cstdint>
#include <memory>

#include "operation.hpp"

namespace orbel::ucx {

// Dissemination barrier: in round k every rank signals rank + 2^k and hears
// from rank - 2^k, so after ceil(log2(size)) rounds each rank has heard,
// directly or not, from all others.
inline constexpr uint32_t kFirstBarrierRound = 0;
std::shared_ptr<Operation> make_barrier(int rank, int size, uint32_t sequence);

}  // namespace orbel::ucx
