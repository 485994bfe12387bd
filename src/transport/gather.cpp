#include <orbel/io_context.hpp>

#include <stdexcept>

#include <torch/csrc/distributed/c10d/Work.hpp>

#include "transport/count_tensor.hpp"
#include "transport/fixed_tags.hpp"

namespace orbel {

std::vector<unsigned char> IOContext::gather_bytes(const std::vector<unsigned char>& data,
                                                   int root) {
  if (root < 0 || root >= world_size_) {
    throw std::invalid_argument("orbel::IOContext gather root out of range");
  }
  std::vector<unsigned char> result;
  if (rank_ != root) {
    {
      at::Tensor count = make_count_tensor(static_cast<int64_t>(data.size()));
      std::vector<at::Tensor> tensors{count};
      pg_->send(tensors, root, kGatherSizeTag)->wait(::kNoTimeout);
      send_bytes(data.data(), data.size(), root, kGatherPayloadTag);
    }
    barrier();
    return result;
  }

  {
    std::vector<std::vector<unsigned char>> slots(world_size_);
    slots[root] = data;
    for (int peer = 0; peer < world_size_; ++peer) {
      if (peer == root) continue;
      at::Tensor count = make_receive_count_tensor();
      std::vector<at::Tensor> tensors{count};
      pg_->recv(tensors, peer, kGatherSizeTag)->wait(::kNoTimeout);
      const int64_t size = count.item<int64_t>();
      if (size < 0) throw std::runtime_error("orbel::IOContext negative gather size");
      slots[peer].resize(static_cast<size_t>(size));
      recv_bytes(slots[peer].data(), slots[peer].size(), peer, kGatherPayloadTag);
    }
    size_t total = 0;
    for (const auto& slot : slots) total += slot.size();
    result.reserve(total);  // once, so the appends never reallocate
    for (const auto& slot : slots) result.insert(result.end(), slot.begin(), slot.end());
  }
  barrier();
  return result;
}

}  // namespace orbel
