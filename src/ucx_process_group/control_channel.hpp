#pragma once

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "tag_layout.hpp"
#include "transfer.hpp"
#include "worker.hpp"

namespace orbel::ucx {

// Small fixed-size messages between the ranks' communicators themselves
// (goodbyes, news of absent peers), in the control tag space so that no
// operation's receive can take them.
template <typename Payload>
class ControlListener {
 public:
  explicit ControlListener(ControlKind kind) : kind_(kind) {}
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;

  // Hands over every message that has arrived, and keeps a receive posted
  // for the next one from any sender.
  // `on_message(int sender, const Payload&)`.
  template <typename OnMessage>
  void collect(Worker& worker, OnMessage&& on_message) {
    // A message waiting in UCX's queue matches the new receive at once, so
    // loop until one stays posted.
    for (;;) {
      if (listener_.posted && !listener_.done) return;
      if (listener_.done && listener_.status == UCS_OK && listener_.received == sizeof(Payload)) {
        on_message(tag_sender(listener_.sender_tag), received_);
      }
      if (listener_.done && listener_.status == UCS_ERR_CANCELED) return;  // stopped
      listener_ = Transfer{};
      listener_.kind = Transfer::Kind::recv;
      listener_.buffer = &received_;
      listener_.length = sizeof(Payload);
      listener_.tag = control_tag(0, kind_);
      listener_.tag_mask = kAnySenderMask;
      worker.post(nullptr, listener_);
    }
  }

  // Withdraws the posted receive. A receive that UCX had already matched
  // cannot be withdrawn; it is given a moment to finish, and after that
  // the worker must be destroyed before this listener is.
  void stop(Worker& worker) {
    if (!listener_.posted || listener_.done) return;
    worker.cancel(listener_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!listener_.done && std::chrono::steady_clock::now() < deadline) worker.progress();
  }

 private:
  const ControlKind kind_;
  Transfer listener_;
  Payload received_{};
};

// Sends control messages; each and its payload stay alive until the worker
// is gone, since UCX may report a send late.
class ControlSender {
 public:
  ControlSender() = default;
  ControlSender(const ControlSender&) = delete;
  ControlSender& operator=(const ControlSender&) = delete;

  template <typename Payload>
  Transfer& send(Worker& worker, ucp_ep_h ep, ucp_tag_t tag, const Payload& payload) {
    Sent& sent = sent_.emplace_back();
    sent.payload.resize(sizeof(Payload));
    std::memcpy(sent.payload.data(), &payload, sizeof(Payload));
    sent.transfer.kind = Transfer::Kind::send;
    sent.transfer.buffer = sent.payload.data();
    sent.transfer.length = sent.payload.size();
    sent.transfer.tag = tag;
    worker.post(ep, sent.transfer);
    return sent.transfer;
  }

  // Whether UCX is done with every message sent (it may hold one back while
  // the peer's queue is full, and only this rank's progress sends it then).
  bool all_sent() const {
    for (const Sent& sent : sent_) {
      if (!sent.transfer.done) return false;
    }
    return true;
  }

  // Drops the oldest messages that UCX is done with, so that a long life
  // does not pile them up; invalidates what send() returned for them.
  void forget_finished() {
    while (!sent_.empty() && sent_.front().transfer.done) sent_.pop_front();
  }

 private:
  struct Sent {
    Transfer transfer;
    std::vector<unsigned char> payload;
  };
  std::deque<Sent> sent_;
};

}  // namespace orbel::ucx
