#pragma once

#include <cstddef>
#include <cstring>

#include <ucp/api/ucp.h>

#include "transfer.hpp"

namespace orbel::ucx {

// The one transfer a rank makes in a small collective, when it makes just
// one: a receiver of a broadcast or a scatter, a sender of a gather, and at
// two ranks the root too. If its message has arrived already (or UCX can
// send it inside the call), the collective is done without building an
// operation, whose bookkeeping would cost several times the transfer.
struct ImmediateTransfer {
  Transfer::Kind kind = Transfer::Kind::send;
  int peer = -1;
  void* buffer = nullptr;
  size_t length = 0;
  ucp_tag_t tag = 0;
};

// A rank's own part of a collective's result, copied by the rank itself
// once its transfers are done (nothing when `bytes` is 0).
struct OwnPart {
  void* to = nullptr;
  const void* from = nullptr;
  size_t bytes = 0;

  // The caller may pass one tensor as both.
  void copy() const {
    if (bytes != 0 && to != from) std::memmove(to, from, bytes);
  }
};

// How a two-rank exchange tried inside the call went (see
// Communicator::exchange_now).
enum class ExchangeOutcome {
  nothing_done,  // start the whole collective
  sent,          // our part went; start the rest, which receives the peer's
  done,
};

// Up to this many bytes a message travels in one piece on every transport,
// so that one found waiting has arrived whole.
inline constexpr size_t kImmediateLimit = 1024;

}  // namespace orbel::ucx
