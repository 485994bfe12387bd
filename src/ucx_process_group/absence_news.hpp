#pragma once

#include <cstdint>
#include <vector>

#include "control_channel.hpp"

namespace orbel::ucx {

// News of an absent peer, passed on between connected ranks. A rank is
// connected only to the peers it talks to, so when a collective fails here
// because a peer is gone, the ranks that wait on us through the schedule
// would never hear of it from that peer: we tell every rank we are
// connected to, and each of them passes it on once when it fails a
// collective in turn. Every rank of a collective then fails within a few
// hops instead of waiting forever.
struct AbsenceNewsItem {
  int32_t peer = -1;
  int32_t departed = 0;  // 1: it said goodbye; 0: it was lost
  int64_t completed_through = -1;  // from its goodbye
  int32_t failure = 0;   // the UCX status it was lost with
  int32_t reserved = 0;
};

class AbsenceNews {
 public:
  explicit AbsenceNews(int rank) : rank_(rank) {}

  // `on_news(int sender, const AbsenceNewsItem&)`.
  template <typename OnNews>
  void collect(Worker& worker, OnNews&& on_news) {
    listener_.collect(worker, on_news);
    sender_.forget_finished();
  }
  void stop(Worker& worker) { listener_.stop(worker); }

  void tell(Worker& worker, const std::vector<ucp_ep_h>& endpoints, const AbsenceNewsItem& item) {
    for (ucp_ep_h ep : endpoints) {
      sender_.send(worker, ep, control_tag(rank_, ControlKind::absence_news), item);
    }
  }

 private:
  int rank_;
  ControlListener<AbsenceNewsItem> listener_{ControlKind::absence_news};
  ControlSender sender_;
};

}  // namespace orbel::ucx
