#pragma once

#include <cstddef>
#include <cstdint>

#include <ucp/api/ucp.h>

#include "memory_pull.hpp"

namespace orbel::ucx {

// One tagged send or receive of an operation, and what UCX reported for it.
// Its address is handed to UCX as the completion callback's user data, so a
// Transfer stays put (inside its Operation) until UCX is done with it.
struct Transfer {
  enum class Kind { send, recv };

  Kind kind = Kind::send;
  int peer = -1;
  void* buffer = nullptr;
  size_t length = 0;
  ucp_tag_t tag = 0;
  ucp_tag_t tag_mask = ~ucp_tag_t{0};  // a receive may match more than one tag

  void* request = nullptr;  // UCX request while in flight
  bool posted = false;
  bool done = false;
  bool found_waiting = false;  // its message had arrived when it was posted
  ucs_status_t status = UCS_OK;
  size_t received = 0;  // bytes a receive got
  ucp_tag_t sender_tag = 0;  // the tag a receive matched
  // It moves through a ring in shared memory (near_mail.hpp), not UCX.
  bool near = false;
  // Its round holds other transfers of this rank's, or a step of its own
  // (see memory_pull.hpp); it is the round's only transfer, with or
  // without such a step (see shared_pull.hpp).
  bool in_crowded_round = false;
  bool alone_in_round = false;
  // A send that goes as UCX sends it below the pull limit, never as an
  // offer: its bytes are written again before its operation ends, or its
  // receiver takes parts from several peers at once (see memory_pull.hpp).
  bool through_ucx = false;
  // A send that went as an offer to read it (see memory_pull.hpp): done
  // once the offer has gone and the receiver has said it read the bytes.
  bool offered = false;
  bool offer_sent = false;
  // The receiver has answered the offer, or is gone: nothing reads the
  // bytes any more.
  bool offer_closed = false;
  PullOffer offer;  // what UCX sends in its place
  // A receive that was offered its message and has read it.
  bool pulled = false;
  // Whether the receiver may still be reading this send's bytes.
  bool offer_open() const { return offered && offer_sent && status == UCS_OK && !offer_closed; }
  // Counts the worker's completions, so that progress can tell that an
  // operation may have moved even when UCX reported no event.
  uint64_t* completions = nullptr;
};

}  // namespace orbel::ucx
