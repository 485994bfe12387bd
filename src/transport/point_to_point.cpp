#include <orbel/io_context.hpp>

#include <cstring>
#include <vector>

#include <torch/csrc/distributed/c10d/Work.hpp>

#include "transport/count_tensor.hpp"

namespace orbel {

// Every payload is staged through a tensor of its own: the process group
// only ever sees memory that the call owns.

void IOContext::send_bytes(const void* data, unsigned long size, int dst, int tag) {
  at::Tensor bytes = make_byte_tensor(size);
  if (size != 0) std::memcpy(bytes.data_ptr(), data, size);
  std::vector<at::Tensor> tensors{bytes};
  c10::intrusive_ptr<c10d::Work> work = pg_->send(tensors, dst, tag);
  work->wait(::kNoTimeout);
}

void IOContext::recv_bytes(void* data, unsigned long size, int src, int tag) {
  at::Tensor bytes = make_byte_tensor(size);
  std::vector<at::Tensor> tensors{bytes};
  {
    c10::intrusive_ptr<c10d::Work> work = pg_->recv(tensors, src, tag);
    work->wait(::kNoTimeout);
  }
  // Only a completed receive reaches the caller's buffer.
  if (size != 0) std::memcpy(data, bytes.data_ptr(), size);
}

}  // namespace orbel
