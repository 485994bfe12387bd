#include "operation.hpp"

#include <stdexcept>

#include "communicator.hpp"
#include "ucx_status.hpp"

namespace orbel::ucx {

Operation::Operation(OperationLabel label, bool needs_every_peer)
    : label_(label), needs_every_peer_(needs_every_peer) {}

Transfer& Operation::add_send(int peer, const void* buffer, size_t length, ucp_tag_t tag) {
  Transfer& t = transfers_.emplace_back();
  t.kind = Transfer::Kind::send;
  t.peer = peer;
  t.buffer = const_cast<void*>(buffer);  // UCX only reads a send buffer
  t.length = length;
  t.tag = tag;
  return t;
}

Transfer& Operation::add_recv(int peer, void* buffer, size_t length, ucp_tag_t tag) {
  Transfer& t = transfers_.emplace_back();
  t.kind = Transfer::Kind::recv;
  t.peer = peer;
  t.buffer = buffer;
  t.length = length;
  t.tag = tag;
  return t;
}

Operation::Round& Operation::add_round() { return rounds_.emplace_back(); }

bool Operation::in_flight() const {
  for (const Transfer& t : transfers_) {
    if (t.request != nullptr) return true;
  }
  return false;
}

bool Operation::depends_on(int peer) const {
  if (needs_every_peer_) return true;
  for (const Transfer& t : transfers_) {
    if (t.peer == peer) return true;
  }
  return false;
}

void Operation::fail(Communicator& comm, const std::string& message) {
  if (finished_) return;
  finished_ = true;
  error_ = std::make_exception_ptr(std::runtime_error(std::string(kErrorPrefix) + message));
  cancel(comm.worker());
}

void Operation::cancel(Worker& worker) {
  for (Transfer& t : transfers_) worker.cancel(t);
}

void Operation::on_peer_lost(Communicator& comm, int peer, const std::string& reason) {
  if (finished_ || !depends_on(peer)) return;
  fail(comm, description() + " failed: " + reason);
}

bool Operation::round_complete(Communicator& comm) {
  const Round& round = rounds_[current_];
  for (Transfer* t : round.transfers) {
    if (!t->done) return false;
  }
  for (Transfer* t : round.transfers) {
    const bool is_recv = t->kind == Transfer::Kind::recv;
    if (is_recv && t->status == UCS_ERR_MESSAGE_TRUNCATED) {
      fail(comm, description() + " failed: the message from rank " + std::to_string(t->peer) +
                     " is longer than the " + std::to_string(t->length) +
                     " bytes the receive expects");
      return false;
    }
    if (t->status != UCS_OK) {
      fail(comm, description() + " failed in the " + (is_recv ? "receive from" : "send to") +
                     " rank " + std::to_string(t->peer) + ": " + status_text(t->status));
      return false;
    }
    if (t->kind == Transfer::Kind::recv && t->received != t->length) {
      fail(comm, description() + " failed: the message from rank " + std::to_string(t->peer) +
                     " holds " + std::to_string(t->received) + " bytes, the receive expects " +
                     std::to_string(t->length));
      return false;
    }
  }
  return true;
}

void Operation::advance(Communicator& comm) {
  if (!finished_ && needs_every_peer_ && current_ == 0) {
    const int lost = comm.first_lost_peer();
    if (lost >= 0) {
      fail(comm, description() + " failed: rank " + std::to_string(lost) +
                     " is unreachable: " + status_text(comm.peer_failure(lost)));
      return;
    }
  }
  while (!finished_) {
    if (current_ == rounds_.size()) {
      finished_ = true;
      return;
    }
    Round& round = rounds_[current_];
    for (Transfer* t : round.transfers) {
      if (!t->posted) {
        const ucs_status_t lost = comm.peer_failure(t->peer);
        if (lost != UCS_OK) {
          fail(comm, description() + " failed: rank " + std::to_string(t->peer) +
                         " is unreachable: " + status_text(lost));
          return;
        }
        comm.worker().post(comm.endpoint(t->peer), *t);
      }
    }
    if (!round_complete(comm)) return;
    try {
      if (round.on_complete) round.on_complete();
    } catch (const std::exception& e) {
      fail(comm, description() + " failed: " + e.what());
      return;
    }
    ++current_;
  }
}

}  // namespace orbel::ucx
