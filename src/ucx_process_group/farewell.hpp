#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "control_channel.hpp"

namespace orbel::ucx {

// Goodbyes between ranks. A rank that destroys its process group first
// makes sure its last messages have arrived, then tells every peer it is
// connected to how far it got (the last collective it finished). A peer can
// then tell a rank that left on purpose, after doing its part, from one
// that was lost.
class Farewell {
 public:
  explicit Farewell(int rank) : rank_(rank) {}

  // Hands over every goodbye that has arrived:
  // `on_goodbye(int peer, int64_t completed_through)`.
  template <typename OnGoodbye>
  void collect(Worker& worker, OnGoodbye&& on_goodbye) {
    listener_.collect(worker, on_goodbye);
  }
  void stop(Worker& worker) { listener_.stop(worker); }

  // Sends our goodbye on each endpoint and waits (progressing) until all
  // went out or the deadline passed.
  void say_goodbye(Worker& worker, const std::vector<ucp_ep_h>& endpoints,
                   int64_t completed_through, std::chrono::steady_clock::time_point deadline);

 private:
  int rank_;
  ControlListener<int64_t> listener_{ControlKind::goodbye};
  ControlSender sender_;
};

}  // namespace orbel::ucx
