#pragma once

#include <chrono>
#include <cstdint>

#include "control_channel.hpp"

namespace orbel::ucx {

// UCX cannot take back a send it has started, nor a receive it has already
// matched. When such a point-to-point operation runs out of time, its
// message may still be delivered later, and a later receive on the peer
// would take it as new. So the pair is broken instead: the rank that gave
// up tells its peer, and both fail every later point-to-point operation
// between the two, while the peer drops what that rank had sent it.
struct PairBreakItem {
  int32_t tag = 0;       // of the operation given up on
  int32_t was_send = 0;  // 1: a send; 0: a receive
  int64_t waited_ms = 0;
};

class PairBreaks {
 public:
  explicit PairBreaks(int rank) : rank_(rank) {}

  // `on_break(int sender, const PairBreakItem&)`.
  template <typename OnBreak>
  void collect(Worker& worker, OnBreak&& on_break) {
    listener_.collect(worker, on_break);
    sender_.forget_finished();
  }
  void stop(Worker& worker) { listener_.stop(worker); }

  // The notice should be on its way before the caller hears of the
  // time-out: the peer may post its next receive at once. Behind a large
  // message it may have to wait; returns whether it went out in time.
  bool tell(Worker& worker, ucp_ep_h ep, const PairBreakItem& item,
            std::chrono::milliseconds limit) {
    const Transfer& sent = sender_.send(worker, ep, control_tag(rank_, ControlKind::pair_break), item);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!sent.done && std::chrono::steady_clock::now() < deadline) worker.progress();
    return sent.done;
  }

 private:
  int rank_;
  ControlListener<PairBreakItem> listener_{ControlKind::pair_break};
  ControlSender sender_;
};

}  // namespace orbel::ucx
