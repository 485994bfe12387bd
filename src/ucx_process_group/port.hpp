#pragma once

#include <string>
#include <vector>

#include "peer_state.hpp"
#include "transfer.hpp"

namespace orbel::ucx {

// What an operation needs from whoever runs it: the peers' presence and a
// way to put transfers on the wire. The communicator is the real one; a
// schedule can be run against any other.
class Port {
 public:
  virtual ~Port() = default;

  virtual const PeerState& peer(int rank) const = 0;
  virtual int group_size() const = 0;
  // Ranks that are lost or have left, in the order this rank learnt of it.
  virtual const std::vector<int>& absent_peers() const = 0;

  // Posts a transfer to or from its peer; it may complete at once.
  virtual void post(Transfer& transfer) = 0;
  // Whether a message that `receive` would match has arrived and waits.
  virtual bool message_waiting(const Transfer& receive) = 0;
  // Withdraws a posted receive; its completion still comes through.
  virtual void cancel(Transfer& transfer) = 0;
  // A receive was offered its message to read out of the sender's memory
  // (see memory_pull.hpp): reads it and answers the sender. Returns what
  // failed, or an empty string.
  virtual std::string take_offer(Transfer& receive) = 0;
  // Posts `receive`, a collective receive still waiting, again where it
  // takes the message its sender made in a form it does not look for (see
  // Operation::widen_for_offers), if one waits; true if it did.
  virtual bool widen_for_offer(Transfer& receive) = 0;
  // Answers such an offer unread: its operation has failed.
  virtual void decline_offer(Transfer& receive) = 0;
};

}  // namespace orbel::ucx
