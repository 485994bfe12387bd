#include <orbel/io_context.hpp>

#include <stdexcept>

#include "transport/broadcast_gather_tags.hpp"
#include "transport/placement.hpp"
#include "transport/tensor_exchange.hpp"

namespace orbel {

// The same messages as the vector form (a size, then the bytes, to each
// rank in turn), but the bytes go between the caller's memory and the
// process group with no copy on either side.
void IOContext::broadcast_bytes(const void* data, unsigned long size, const Placement& place,
                                int root) {
  if (root < 0 || root >= world_size_) {
    throw std::invalid_argument("orbel::IOContext broadcast root out of range");
  }
  if (rank_ == root) {
    // It talks to every rank: one store request for all the addresses it
    // lacks, not one per rank.
    connect_everyone(*pg_, world_size_);
    const at::Tensor payload = wrap_bytes(data, size);
    for (int peer = 0; peer < world_size_; ++peer) {
      if (peer == root) continue;
      send_count(*pg_, static_cast<int64_t>(size), peer, kBroadcastSizeTag);
      send_tensor(*pg_, payload, peer, kBroadcastPayloadTag);
    }
    barrier();
    return;
  }
  const int64_t count = recv_count(*pg_, root, kBroadcastSizeTag);
  if (count < 0) throw std::runtime_error("orbel::IOContext negative broadcast size");
  const auto received = static_cast<unsigned long>(count);
  PlacedBytes target(place, received);
  recv_tensor(*pg_, wrap_bytes(target.data(), received), root, kBroadcastPayloadTag);
  // The root's sends complete as soon as UCX has taken the bytes, not when
  // the receivers have them; the barrier makes the return mean that every
  // rank holds the root's bytes, as a collective's return should.
  barrier();
  target.rethrow_failure();
}

}  // namespace orbel
