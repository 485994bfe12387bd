#include "bruck_allgather.hpp"

#include <algorithm>
#include <cstring>

#include <c10/util/SmallVector.h>

namespace orbel::ucx {

bool bruck_allgather_suits(int size, size_t part) {
  // Below four ranks it saves no send; above this the forwarded bytes and
  // the serial rounds cost more than the sends saved.
  constexpr size_t kGatheredLimit = 16 * 1024;
  return size >= 4 && part * static_cast<size_t>(size) <= kGatheredLimit;
}

void schedule_bruck_allgather(Collective& c, const void* mine, size_t part,
                              c10::ArrayRef<ByteSpan> parts) {
  const int n = c.size();
  const int rank = c.rank();
  // gathered[j]: the part of rank (rank + j) % n.
  auto* gathered = static_cast<unsigned char*>(c.scratch(part * n));
  if (part > 0) std::memcpy(gathered, mine, part);
  uint32_t step = 0;
  for (int have = 1; have < n; have *= 2, ++step) {
    const int count = std::min(have, n - have);
    c.round();
    c.send((rank - have + n) % n, {gathered, part * count}, step);
    c.recv((rank + have) % n, {gathered + part * have, part * count}, step);
  }
  c.finally([gathered, part, n, rank, to = c10::SmallVector<ByteSpan, 8>(parts.begin(), parts.end())] {
    if (part == 0) return;
    for (int j = 1; j < n; ++j) std::memcpy(to[(rank + j) % n].data, gathered + part * j, part);
  });
}

}  // namespace orbel::ucx
