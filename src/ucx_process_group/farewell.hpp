#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "transfer.hpp"
#include "worker.hpp"

namespace orbel::ucx {

// Goodbyes between ranks. A rank that destroys its process group first
// makes sure its last messages have arrived, then tells every peer how far
// it got (the last collective it finished). A peer can then tell a rank
// that left on purpose, after doing its part, from one that was lost.
class Farewell {
 public:
  explicit Farewell(int rank) : rank_(rank) {}
  Farewell(const Farewell&) = delete;
  Farewell& operator=(const Farewell&) = delete;

  // Hands over every goodbye that has arrived, and keeps a receive posted
  // for the next one from any peer.
  void collect(Worker& worker, const std::function<void(int peer, int64_t completed_through)>& on_goodbye);
  // Withdraws the posted receive; the worker must go on existing until
  // this returns.
  void stop(Worker& worker);

  // Sends our goodbye on each endpoint and waits (progressing) until all
  // went out or the deadline passed.
  void say_goodbye(Worker& worker, const std::vector<ucp_ep_h>& endpoints,
                   int64_t completed_through, std::chrono::steady_clock::time_point deadline);

 private:
  int rank_;
  Transfer listener_;
  int64_t received_ = 0;
  // Members, not locals: a send UCX has not finished by the deadline still
  // reports to them later, until the worker is gone.
  std::deque<Transfer> goodbyes_;
  int64_t sent_ = 0;
};

}  // namespace orbel::ucx
