#include <orbel/io_context.hpp>

#include <stdexcept>

#include "transport/broadcast_gather_tags.hpp"
#include "transport/tensor_exchange.hpp"

namespace orbel {

// The root tells each other rank, in rank order, the size and then the
// bytes; a receiver sizes its vector from the first message and fills it
// from the second.
void IOContext::broadcast_bytes(std::vector<unsigned char>& data, int root) {
  if (root < 0 || root >= world_size_) {
    throw std::invalid_argument("orbel::IOContext broadcast root out of range");
  }
  if (rank_ == root) {
    // It talks to every rank: one store request for all the addresses it
    // lacks, not one per rank.
    connect_everyone(*pg_, world_size_);
    for (int peer = 0; peer < world_size_; ++peer) {
      if (peer == root) continue;
      send_count(*pg_, static_cast<int64_t>(data.size()), peer, kBroadcastSizeTag);
      send_bytes(data.data(), data.size(), peer, kBroadcastPayloadTag);
    }
  } else {
    const int64_t size = recv_count(*pg_, root, kBroadcastSizeTag);
    if (size < 0) throw std::runtime_error("orbel::IOContext negative broadcast size");
    data.resize(static_cast<size_t>(size));
    recv_bytes(data.data(), data.size(), root, kBroadcastPayloadTag);
  }
  // The root's sends complete as soon as UCX has taken the bytes, not when
  // the receivers have them; the barrier makes the return mean that every
  // rank holds the root's bytes, as a collective's return should.
  barrier();
}

}  // namespace orbel
