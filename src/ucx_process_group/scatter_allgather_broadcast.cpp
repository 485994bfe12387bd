#include "scatter_allgather_broadcast.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "pairwise_exchange.hpp"

namespace orbel::ucx {

void schedule_scatter_allgather_broadcast(Collective& c, int root, ByteSpan data) {
  const int n = c.size();
  // Parts are numbered by rank relative to the root; the root keeps part 0.
  const int me = (c.rank() - root + n) % n;
  auto actual = [&](int relative) { return (relative + root) % n; };
  const size_t base = data.bytes / n;
  const size_t extra = data.bytes % n;
  auto part = [&](int k) {
    const size_t begin = k * base + std::min<size_t>(k, extra);
    return ByteSpan{static_cast<unsigned char*>(data.data) + begin,
                    base + (static_cast<size_t>(k) < extra ? 1 : 0)};
  };

  c.round();
  if (me == 0) {
    for (int k = 1; k < n; ++k) c.send(actual(k), part(k));
  } else {
    c.recv(root, part(me));
  }

  // The root passes on its own part; every other rank passes on the part
  // it was sent to everyone but the root, who has it.
  std::vector<std::optional<ByteSpan>> to(n), from(n);
  for (int k = 1; k < n; ++k) {
    if (me == 0) {
      to[actual(k)] = part(0);
    } else if (k != me) {
      to[actual(k)] = part(me);
    }
  }
  if (me != 0) {
    for (int k = 0; k < n; ++k) {
      if (k != me) from[actual(k)] = part(k);
    }
  }
  c.round();
  // A part that a rank passes on is one it has just received, which its
  // next call writes again (see memory_pull.hpp).
  if (me != 0) c.send_through_ucx();
  schedule_pairwise_exchange(c, to, from, 1);
}

}  // namespace orbel::ucx
