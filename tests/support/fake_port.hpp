#pragma once

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "ucx_process_group/port.hpp"

namespace orbel::ucx::testing {

// N ranks' ports in one process, wired to each other the way UCP tag
// matching behaves: a send completes at once and its message travels,
// in order per sender, until the test delivers it; a receive takes the
// first waiting message whose tag it matches under its mask, else the first
// message to arrive that it matches, in the order receives were posted.
class FakeNetwork {
 public:
  explicit FakeNetwork(int size);
  ~FakeNetwork();

  int size() const { return static_cast<int>(ports_.size()); }
  Port& port(int rank);

  // (receiver, sender) pairs with a message still travelling.
  std::vector<std::pair<int, int>> links_in_flight() const;
  // Delivers the oldest message travelling from `sender` to `receiver`.
  void deliver(int receiver, int sender);
  // Messages for `rank` that no receive has taken, travelling or arrived.
  size_t unmatched(int rank) const;
  // Receives of `rank` posted and still waiting for a message.
  size_t receives_pending(int rank) const;

  // Every other rank now sees `rank` as `state` (lost or departed) and
  // lists it among its absent peers; sends to it fail from now on.
  void make_absent(int rank, const PeerState& state);

 private:
  class RankPort;
  std::vector<std::unique_ptr<RankPort>> ports_;
};

}  // namespace orbel::ucx::testing
