#include <orbel/io_context.hpp>

#include <stdexcept>

#include "transport/broadcast_gather_tags.hpp"
#include "transport/tensor_exchange.hpp"

namespace orbel {

// Each other rank tells the root its size and then its bytes; the root
// takes them in rank order and joins them, its own bytes at its own place.
std::vector<unsigned char> IOContext::gather_bytes(const std::vector<unsigned char>& data,
                                                   int root) {
  if (root < 0 || root >= world_size_) {
    throw std::invalid_argument("orbel::IOContext gather root out of range");
  }
  std::vector<unsigned char> result;
  if (rank_ != root) {
    send_count(*pg_, static_cast<int64_t>(data.size()), root, kGatherSizeTag);
    send_bytes(data.data(), data.size(), root, kGatherPayloadTag);
  } else {
    std::vector<std::vector<unsigned char>> slots(world_size_);
    // It talks to every rank: one store request for all the addresses it
    // lacks, not one per rank.
    connect_everyone(*pg_, world_size_);
    slots[root] = data;
    for (int peer = 0; peer < world_size_; ++peer) {
      if (peer == root) continue;
      const int64_t size = recv_count(*pg_, peer, kGatherSizeTag);
      if (size < 0) throw std::runtime_error("orbel::IOContext negative gather size");
      slots[peer].resize(static_cast<size_t>(size));
      recv_bytes(slots[peer].data(), slots[peer].size(), peer, kGatherPayloadTag);
    }
    size_t total = 0;
    for (const auto& slot : slots) total += slot.size();
    result.reserve(total);  // once, so the appends never reallocate
    for (const auto& slot : slots) result.insert(result.end(), slot.begin(), slot.end());
  }
  // A sender's send completes once UCX has taken its bytes; the barrier
  // makes every rank's return mean that the root has them all.
  barrier();
  return result;
}

}  // namespace orbel
