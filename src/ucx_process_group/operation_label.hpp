/*
 * Keeps the kind, peer, tag and sequence number of an operation and turns them into the name its
 * errors use: sends and receives are named by peer and tag, numbered collectives by sequence.
 */
#pragma once

#include <cstdint>
#include <string>

namespace orbel::ucx {

// What an operation is, for its error messages. Kept as plain fields and
// spelled out only when a message needs it: the hot path builds no string.
struct OperationLabel {
  enum class Kind {
    send,
    recv,
    barrier,
    allreduce,
    handshake,
    broadcast,
    reduce,
    allgather,
    gather,
    scatter,
    reduce_scatter,
    alltoall,
  };

  Kind kind;
  // A negative peer on a receive means any rank, so text() gives "recv from any rank (tag 5)"
  // instead of a rank number.
  int peer = -1;
  int tag = 0;
  // Printed after the '#': 7 gives "barrier #7". Sends and receives never print it.
  uint32_t sequence = 0;

  std::string text() const {
    switch (kind) {
      case Kind::send:
        return "send to rank " + std::to_string(peer) + " (tag " + std::to_string(tag) + ")";
      case Kind::recv:
        return (peer < 0 ? std::string("recv from any rank") : "recv from rank " + std::to_string(peer)) +
               " (tag " + std::to_string(tag) + ")";
      case Kind::barrier:
        return "barrier #" + std::to_string(sequence);
      case Kind::allreduce:
        return "all_reduce #" + std::to_string(sequence);
      case Kind::broadcast:
        return "broadcast #" + std::to_string(sequence);
      case Kind::reduce:
        return "reduce #" + std::to_string(sequence);
      case Kind::allgather:
        return "all_gather #" + std::to_string(sequence);
      case Kind::gather:
        return "gather #" + std::to_string(sequence);
      case Kind::scatter:
        return "scatter #" + std::to_string(sequence);
      case Kind::reduce_scatter:
        return "reduce_scatter #" + std::to_string(sequence);
      case Kind::alltoall:
        return "all_to_all #" + std::to_string(sequence);
      // Takes the handshake, which has no number to show.
      default:
        return "connection handshake";
    }
  }
};

}  // namespace orbel::ucx
