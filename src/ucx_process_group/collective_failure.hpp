#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "control_channel.hpp"

namespace orbel::ucx {

// News that a collective failed on some rank. Its partners would otherwise
// wait for rounds that rank will never post (a wrong length, a time limit),
// so the rank tells every peer it is connected to, and each passes it on
// once: the group's connections reach every rank, so all of them fail the
// collective, and every later one, within a few hops.
struct CollectiveFailureItem {
  int64_t sequence = -1;  // the collective that failed
  int32_t origin = -1;    // the rank it failed on
  uint32_t length = 0;    // of `text`
  // "all_reduce #1 failed on rank 1: <cause>", cut to fit.
  char text[496] = {};

  std::string message() const {
    return std::string(text, std::min<size_t>(length, sizeof(text)));
  }
};

class CollectiveFailures {
 public:
  explicit CollectiveFailures(int rank) : rank_(rank) {}

  // `on_news(int sender, const CollectiveFailureItem&)`.
  template <typename OnNews>
  void collect(Worker& worker, OnNews&& on_news) {
    listener_.collect(worker, on_news);
    sender_.forget_finished();
  }
  void stop(Worker& worker) { listener_.stop(worker); }

  void tell(Worker& worker, const std::vector<ucp_ep_h>& endpoints, int64_t sequence, int origin,
            const std::string& message) {
    CollectiveFailureItem item;
    item.sequence = sequence;
    item.origin = origin;
    item.length = static_cast<uint32_t>(std::min(message.size(), sizeof(item.text)));
    std::memcpy(item.text, message.data(), item.length);
    for (ucp_ep_h ep : endpoints) {
      sender_.send(worker, ep, control_tag(rank_, ControlKind::collective_failure), item);
    }
  }

 private:
  int rank_;
  ControlListener<CollectiveFailureItem> listener_{ControlKind::collective_failure};
  ControlSender sender_;
};

}  // namespace orbel::ucx
