/*
 * Fills the collective's open round with this rank's sends to its peers, then its receives.
 */
#include "pairwise_exchange.hpp"

namespace orbel::ucx {

void schedule_pairwise_exchange(Collective& c, c10::ArrayRef<std::optional<ByteSpan>> to,
                                c10::ArrayRef<std::optional<ByteSpan>> from, uint32_t step) {
  const int n = c.size();
  for (int i = 1; i < n; ++i) {
    const int peer = (c.rank() + i) % n;
    if (to[peer]) c.send(peer, *to[peer], step);
  }
  // With 4 ranks, rank 1 sends to 2, 3, 0 and receives from 0, 3, 2. Adding n keeps the remainder
  // from going negative.
  for (int i = 1; i < n; ++i) {
    const int peer = (c.rank() - i + n) % n;
    if (from[peer]) c.recv(peer, *from[peer], step);
  }
}

}  // namespace orbel::ucx
