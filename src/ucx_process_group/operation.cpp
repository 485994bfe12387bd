#include "operation.hpp"

#include <algorithm>
#include <stdexcept>

#include "memory_pull.hpp"
#include "tag_layout.hpp"
#include "ucx_status.hpp"

namespace orbel::ucx {

Operation::Operation(OperationLabel label, bool collective)
    : label_(label), collective_(collective) {}

Transfer& Operation::add_send(int peer, const void* buffer, size_t length, ucp_tag_t tag) {
  ++rounds_.back().count;
  Transfer& t = transfers_.emplace_back();
  t.kind = Transfer::Kind::send;
  t.peer = peer;
  t.buffer = const_cast<void*>(buffer);  // UCX only reads a send buffer
  t.length = length;
  t.tag = tag;
  return t;
}

Transfer& Operation::add_recv(int peer, void* buffer, size_t length, ucp_tag_t tag) {
  ++rounds_.back().count;
  Transfer& t = transfers_.emplace_back();
  t.kind = Transfer::Kind::recv;
  t.peer = peer;
  t.buffer = buffer;
  t.length = length;
  t.tag = tag;
  // A collective message that could come as an offer is received either
  // way. A smaller one matches its own tag only: UCX finds that by hash,
  // where a receive that matches more than one tag walks every message
  // waiting, and a rank that others race ahead of (a gather's root) has
  // thousands. A peer that offers one anyway (its tensor is larger) is
  // caught by widen_for_offers().
  if ((tag & kCollectiveBit) != 0 && length >= kPullThreshold) t.tag_mask = kCollectiveReceiveMask;
  return t;
}

Operation::Round& Operation::add_round() {
  Round& round = rounds_.emplace_back();
  round.first = transfers_.size();
  return round;
}

bool Operation::offered_receive(const Transfer& t) {
  return t.kind == Transfer::Kind::recv && t.peer >= 0 && (t.sender_tag & kPullOfferBit) != 0 &&
         (t.status == UCS_OK || t.status == UCS_ERR_MESSAGE_TRUNCATED);
}

bool Operation::in_flight() const {
  for (const Transfer& t : transfers_) {
    // An offered send's bytes may be read until the receiver says it has.
    if (t.request != nullptr || t.offer_open()) return true;
  }
  return false;
}

std::string Operation::failure_cause() const {
  const std::string name = description();
  for (const std::string& lead : {name + " failed: ", name + " "}) {
    if (failure_.rfind(lead, 0) == 0) return failure_.substr(lead.size());
  }
  return failure_;
}

std::vector<int> Operation::awaited_peers() const {
  std::vector<int> receiving, sending;
  if (current_ < rounds_.size()) {
    const Round& round = rounds_[current_];
    for (size_t i = round.first; i < round.first + round.count; ++i) {
      const Transfer& t = transfers_[i];
      if (t.done || t.peer < 0) continue;
      auto& list = t.kind == Transfer::Kind::recv ? receiving : sending;
      if (std::find(list.begin(), list.end(), t.peer) == list.end()) list.push_back(t.peer);
    }
  }
  std::sort(receiving.begin(), receiving.end());
  std::sort(sending.begin(), sending.end());
  return receiving.empty() ? sending : receiving;
}

void Operation::fail(Port& port, const std::string& message) {
  if (finished()) return;
  failure_ = message;
  error_ = std::make_exception_ptr(std::runtime_error(std::string(kErrorPrefix) + message));
  finished_.store(true, std::memory_order_release);  // after the error: see finished()
  cancel(port);
}

void Operation::fail_for_absence(Port& port, int peer) {
  if (!finished()) absent_cause_ = peer;
  fail(port, description() + " failed: " + absence_reason(peer, port.peer(peer)));
}

bool Operation::no_sender_left(Port& port) const {
  // Alone in the group, a rank may still send to itself.
  const int others = port.group_size() - 1;
  return others > 0 && static_cast<int>(port.absent_peers().size()) >= others;
}

void Operation::fail_for_no_sender(Port& port) {
  std::string reasons;
  for (int peer : port.absent_peers()) {
    reasons += (reasons.empty() ? "" : "; ") + absence_reason(peer, port.peer(peer));
  }
  fail(port, description() + " failed: no other rank is left to send it (" + reasons + ")");
}

void Operation::cancel(Port& port) {
  for (Transfer& t : transfers_) port.cancel(t);
  decline_offers(port);
}

void Operation::decline_offers(Port& port) {
  for (Transfer& t : transfers_) {
    if (!t.done || t.pulled || !offered_receive(t)) continue;
    t.pulled = true;
    port.decline_offer(t);
  }
}

bool Operation::widen_for_offers(Port& port) {
  if (finished() || current_ == rounds_.size()) return false;
  bool widened = false;
  const Round& round = rounds_[current_];
  for (size_t i = round.first; i < round.first + round.count; ++i) {
    Transfer& t = transfers_[i];
    if (t.kind == Transfer::Kind::recv && t.posted && !t.done && t.peer >= 0 &&
        (t.tag & kCollectiveBit) != 0) {
      widened = port.widen_for_offer(t) || widened;
    }
  }
  return widened;
}

void Operation::on_peers_absent(Port& port, const std::vector<int>& peers) {
  // A lost peer first: a rank that leaves in the middle of a collective has
  // most likely failed it because of the lost one, and its goodbye can reach
  // us in the same breath as the news of the loss, or after its endpoint's
  // disconnect.
  for (const bool departed : {false, true}) {
    for (int peer : peers) {
      if (finished()) return;
      if (port.peer(peer).departed == departed) on_peer_absent(port, peer);
    }
  }
}

void Operation::on_peer_absent(Port& port, int peer) {
  if (finished()) return;
  const PeerState& state = port.peer(peer);
  if (collective_) {
    if (bearing(state, collective_sequence(), Transfer::Kind::recv) == Bearing::fails) {
      fail_for_absence(port, peer);
    }
    return;
  }
  for (const Transfer& t : transfers_) {
    if (t.peer < 0 && !t.done && t.posted && no_sender_left(port)) {
      fail_for_no_sender(port);
      return;
    }
    if (t.peer != peer || t.done) continue;
    const Bearing b = bearing(state, -1, t.kind);
    // Everything the peer sent before its goodbye has been matched by now,
    // so a receive still waiting on it never will be.
    if (b == Bearing::fails ||
        (b == Bearing::fails_unless_delivered && t.posted && !t.found_waiting)) {
      fail_for_absence(port, peer);
      return;
    }
  }
}

// Posts one transfer unless its peer's absence rules it out; false when
// the operation failed instead.
bool Operation::begin(Port& port, Transfer& t) {
  // A receive from any rank depends on no one peer, only on there being one.
  if (t.peer < 0) {
    if (no_sender_left(port) && !port.message_waiting(t)) {
      fail_for_no_sender(port);
      return false;
    }
    port.post(t);
    return true;
  }
  switch (bearing(port.peer(t.peer), collective_sequence(), t.kind)) {
    case Bearing::none:
      port.post(t);
      return true;
    case Bearing::excused:
      if (t.kind == Transfer::Kind::send) {
        t.posted = t.done = true;  // the peer finished without it
      } else {
        port.post(t);
      }
      return true;
    case Bearing::fails_unless_delivered:
      if (port.message_waiting(t)) {
        t.found_waiting = true;
        port.post(t);
        return true;
      }
      fail_for_absence(port, t.peer);
      return false;
    case Bearing::fails:
      fail_for_absence(port, t.peer);
      return false;
  }
  return false;
}

bool Operation::round_complete(Port& port) {
  const Round& round = rounds_[current_];
  bool all_done = true;
  for (size_t i = round.first; i < round.first + round.count; ++i) {
    Transfer& t = transfers_[i];
    // An offer is read as soon as it comes: the sender's own receives in
    // this round may wait on its answer.
    if (t.done && offered_receive(t) && !t.pulled) {
      const std::string error = port.take_offer(t);
      if (!error.empty()) {
        fail(port, description() + " failed: reading the message of rank " +
                       std::to_string(t.peer) + " out of its memory: " + error);
        return false;
      }
    }
    all_done = all_done && t.done;
  }
  if (!all_done) return false;
  for (size_t i = round.first; i < round.first + round.count; ++i) {
    Transfer* t = &transfers_[i];
    const bool is_recv = t->kind == Transfer::Kind::recv;
    if (t->peer < 0) {
      if (t->status == UCS_OK && t->received == t->length) continue;
      const std::string sender = t->status == UCS_ERR_CANCELED
                                     ? std::string("any rank")
                                     : "rank " + std::to_string(tag_sender(t->sender_tag));
      fail(port, description() + " failed: " +
                     (t->status == UCS_ERR_MESSAGE_TRUNCATED
                          ? "the message from " + sender + " is longer than the " +
                                std::to_string(t->length) + " bytes the receive expects"
                      : t->status != UCS_OK
                          ? "the receive failed (" + status_text(t->status) + ")"
                          : "the message from " + sender + " holds " +
                                std::to_string(t->received) + " bytes, the receive expects " +
                                std::to_string(t->length)));
      return false;
    }
    if (is_recv && t->status == UCS_ERR_MESSAGE_TRUNCATED) {
      fail(port, description() + " failed: the message from rank " + std::to_string(t->peer) +
                     " is longer than the " + std::to_string(t->length) +
                     " bytes the receive expects");
      return false;
    }
    if (t->status != UCS_OK) {
      // A send to a peer that finished this collective and closed its
      // endpoint may be reported failed although the peer had it.
      if (!is_recv && bearing(port.peer(t->peer), collective_sequence(), t->kind) ==
                          Bearing::excused) {
        continue;
      }
      // Judged once we know whether the peer left or was lost.
      if (port.peer(t->peer).suspect) return false;
      if (port.peer(t->peer).absent()) {
        fail_for_absence(port, t->peer);
      } else {
        fail(port, description() + " failed in the " + (is_recv ? "receive from" : "send to") +
                       " rank " + std::to_string(t->peer) + " (" + status_text(t->status) + ")");
      }
      return false;
    }
    if (is_recv && t->received != t->length) {
      fail(port, description() + " failed: the message from rank " + std::to_string(t->peer) +
                     " holds " + std::to_string(t->received) + " bytes, the receive expects " +
                     std::to_string(t->length));
      return false;
    }
  }
  return true;
}

void Operation::advance(Port& port) {
  if (finished()) return;
  // A collective needs every rank, through its schedule if not directly.
  if (collective_ && current_ == 0 && !port.absent_peers().empty()) {
    on_peers_absent(port, port.absent_peers());
    if (finished()) return;
  }
  while (!finished()) {
    if (current_ == rounds_.size()) {
      finished_.store(true, std::memory_order_release);
      return;
    }
    Round& round = rounds_[current_];
    const bool crowded = round.count > 1 || round.meanwhile;
    for (size_t i = round.first; i < round.first + round.count; ++i) {
      Transfer& t = transfers_[i];
      if (t.posted) continue;
      t.in_crowded_round = crowded;
      t.alone_in_round = round.count == 1;
      if (!begin(port, t)) return;
    }
    if (round.meanwhile) {
      const std::function<void()> step = std::move(round.meanwhile);
      round.meanwhile = nullptr;
      try {
        step();
      } catch (const std::exception& e) {
        fail(port, description() + " failed: " + e.what());
        return;
      }
    }
    if (!round_complete(port)) return;
    try {
      if (round.on_complete) round.on_complete();
    } catch (const std::exception& e) {
      fail(port, description() + " failed: " + e.what());
      return;
    }
    ++current_;
  }
}

}  // namespace orbel::ucx
