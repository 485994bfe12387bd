#pragma once

#include <memory>

#include "operation.hpp"

namespace orbel::ucx {

// The caller keeps the buffer alive (the work handle holds its tensor).
std::shared_ptr<Operation> make_send(int self, int dst, int tag, const void* data, size_t size);
std::shared_ptr<Operation> make_recv(int self, int src, int tag, void* data, size_t size);
// A receive that takes the first message under `tag` from any rank; its
// transfer's peer is -1, and the sender is read from the matched tag.
std::shared_ptr<Operation> make_recv_from_any(int tag, void* data, size_t size);

}  // namespace orbel::ucx
