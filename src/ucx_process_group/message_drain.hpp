#pragma once

#include <deque>
#include <vector>

#include "tag_layout.hpp"
#include "transfer.hpp"
#include "worker.hpp"

namespace orbel::ucx {

// Drops messages that no receive may ever take (from a peer whose pair is
// broken, or for collectives of a broken group) as they are found, without
// waiting: the peer's send then completes, and frees what it holds.
class MessageDrain {
 public:
  // Takes every message matching `tag` under `mask` that has arrived;
  // returns the tags of those that were offers to read a message, which
  // their senders wait to have answered.
  std::vector<ucp_tag_t> drop_waiting(Worker& worker, ucp_tag_t tag, ucp_tag_t mask) {
    std::vector<ucp_tag_t> offers;
    for (;;) {
      Sink& sink = sinks_.emplace_back();
      if (!worker.take_waiting(tag, mask, sink.transfer, sink.bytes)) {
        sinks_.pop_back();
        break;
      }
      if ((sink.transfer.tag & kPullOfferBit) != 0) offers.push_back(sink.transfer.tag);
    }
    forget_finished();
    return offers;
  }

  // The senders of messages still being taken in (a large message moves
  // only as its sender serves it).
  std::vector<int> senders_in_flight() {
    forget_finished();
    std::vector<int> senders;
    for (const Sink& sink : sinks_) {
      if (!sink.transfer.done) senders.push_back(tag_sender(sink.transfer.tag));
    }
    return senders;
  }

 private:
  struct Sink {
    Transfer transfer;
    std::vector<unsigned char> bytes;
  };
  void forget_finished() {
    while (!sinks_.empty() && sinks_.front().transfer.done) sinks_.pop_front();
  }

  std::deque<Sink> sinks_;  // a deque: what UCX holds never moves
};

}  // namespace orbel::ucx
