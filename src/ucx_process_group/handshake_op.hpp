#pragma once

#include <memory>

#include "operation.hpp"

namespace orbel::ucx {

// An empty message to and from every other rank. It wires up every endpoint
// while the group is made, so that connection errors surface in the
// constructor and keep-alive watches every peer from the start.
std::unique_ptr<Operation> make_handshake(int rank, int size);

}  // namespace orbel::ucx
