#include <orbel/io_context.hpp>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/broadcast_gather_tags.hpp"
#include "transport/placement.hpp"
#include "transport/tensor_exchange.hpp"

namespace orbel {

// The same messages as the vector form (each other rank sends its size,
// then its bytes), but the root takes every size first, so that all the
// bytes land straight at their final offsets in one placement.
void IOContext::gather_bytes(const void* data, unsigned long size, const Placement& place,
                             int root) {
  if (root < 0 || root >= world_size_) {
    throw std::invalid_argument("orbel::IOContext gather root out of range");
  }
  if (rank_ != root) {
    send_count(*pg_, static_cast<int64_t>(size), root, kGatherSizeTag);
    send_tensor(*pg_, wrap_bytes(data, size), root, kGatherPayloadTag);
    // A sender's send completes once UCX has taken its bytes; the barrier
    // makes every rank's return mean that the root has them all.
    barrier();
    return;
  }
  // It talks to every rank: one store request for all the addresses it
  // lacks, not one per rank.
  connect_everyone(*pg_, world_size_);
  std::vector<unsigned long> sizes(static_cast<size_t>(world_size_));
  unsigned long total = 0;
  for (int peer = 0; peer < world_size_; ++peer) {
    int64_t count = static_cast<int64_t>(size);
    if (peer != root) {
      count = recv_count(*pg_, peer, kGatherSizeTag);
      if (count < 0) {
        throw std::runtime_error("orbel::IOContext negative gather size from rank " +
                                 std::to_string(peer));
      }
    }
    sizes[peer] = static_cast<unsigned long>(count);
    if (sizes[peer] > std::numeric_limits<unsigned long>::max() - total) {
      throw std::runtime_error("orbel::IOContext gather sizes overflow at rank " +
                               std::to_string(peer));
    }
    total += sizes[peer];
  }
  PlacedBytes target(place, total);
  unsigned long offset = 0;
  for (int peer = 0; peer < world_size_; ++peer) {
    unsigned char* slot = target.data() + offset;
    if (peer == root) {
      if (size != 0) std::memcpy(slot, data, size);
    } else {
      recv_tensor(*pg_, wrap_bytes(slot, sizes[peer]), peer, kGatherPayloadTag);
    }
    offset += sizes[peer];
  }
  barrier();
  target.rethrow_failure();
}

}  // namespace orbel
