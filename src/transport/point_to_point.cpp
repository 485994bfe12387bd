#include <orbel/io_context.hpp>

#include <cstring>

#include "transport/tensor_exchange.hpp"

namespace orbel {

// Every payload is staged through a tensor of its own: the process group
// only ever sees memory that the call owns.

void IOContext::send_bytes(const void* data, unsigned long size, int dst, int tag) {
  at::Tensor bytes = make_byte_tensor(size);
  if (size != 0) std::memcpy(bytes.data_ptr(), data, size);
  send_tensor(*pg_, bytes, dst, tag);
}

void IOContext::recv_bytes(void* data, unsigned long size, int src, int tag) {
  at::Tensor bytes = make_byte_tensor(size);
  recv_tensor(*pg_, bytes, src, tag);
  // Only a completed receive reaches the caller's buffer.
  if (size != 0) std::memcpy(data, bytes.data_ptr(), size);
}

}  // namespace orbel
