#include <orbel/io_context.hpp>

#include <stdexcept>

#include <torch/csrc/distributed/c10d/Work.hpp>

#include "transport/count_tensor.hpp"
#include "transport/fixed_tags.hpp"

namespace orbel {

void IOContext::broadcast_bytes(std::vector<unsigned char>& data, int root) {
  if (root < 0 || root >= world_size_) {
    throw std::invalid_argument("orbel::IOContext broadcast root out of range");
  }
  if (rank_ == root) {
    const auto size = static_cast<int64_t>(data.size());
    for (int peer = 0; peer < world_size_; ++peer) {
      if (peer == root) continue;
      at::Tensor count = make_count_tensor(size);
      std::vector<at::Tensor> tensors{count};
      pg_->send(tensors, peer, kBroadcastSizeTag)->wait(::kNoTimeout);
      send_bytes(data.data(), data.size(), peer, kBroadcastPayloadTag);
    }
  } else {
    at::Tensor count = make_receive_count_tensor();
    std::vector<at::Tensor> tensors{count};
    pg_->recv(tensors, root, kBroadcastSizeTag)->wait(::kNoTimeout);
    const int64_t size = count.item<int64_t>();
    if (size < 0) throw std::runtime_error("orbel::IOContext negative broadcast size");
    data.resize(static_cast<size_t>(size));
    recv_bytes(data.data(), data.size(), root, kBroadcastPayloadTag);
  }
  barrier();
}

}  // namespace orbel
