#pragma once

#include "control_channel.hpp"
#include "memory_pull.hpp"
#include "tag_layout.hpp"

namespace orbel::ucx {

// The control messages of reading large messages out of a peer's memory
// (see memory_pull.hpp): a rank introduces itself to each peer it
// connects to, says so once it has read the peer's proof, answers each
// offer it has read, and asks the sender of a shared offer to write its
// part (shared_pull.hpp).
class PullChannel {
 public:
  explicit PullChannel(int rank) : rank_(rank) {}

  void introduce(Worker& worker, ucp_ep_h ep, bool can_read_you) {
    PullIdentity identity = own_pull_identity();
    identity.can_read_you = can_read_you ? 1 : 0;
    sender_.send(worker, ep, control_tag(rank_, ControlKind::pull_identity), identity);
  }

  void answer(Worker& worker, ucp_ep_h ep, ucp_tag_t offer_tag) {
    PullDone done;
    done.tag = offer_tag & ~kPullOfferBit;
    sender_.send(worker, ep, control_tag(rank_, ControlKind::pull_done), done);
  }

  void request_share(Worker& worker, ucp_ep_h ep, const ShareRequest& request) {
    sender_.send(worker, ep, control_tag(rank_, ControlKind::share_request), request);
  }

  // `on_share(int receiver, const ShareRequest&)` for each request to
  // share, `on_done(int sender, const PullDone&)` for each answer that has
  // come in (after the requests: a receiver asks before it answers), then
  // `on_identity(int sender, const PullIdentity&)` for each introduction.
  template <typename OnShare, typename OnDone, typename OnIdentity>
  void collect(Worker& worker, OnShare&& on_share, OnDone&& on_done, OnIdentity&& on_identity) {
    shares_.collect(worker, on_share);
    dones_.collect(worker, on_done);
    identities_.collect(worker, on_identity);
    sender_.forget_finished();
  }

  // Whether every answer and introduction has left this rank.
  bool all_sent() const { return sender_.all_sent(); }

  void stop(Worker& worker) {
    shares_.stop(worker);
    dones_.stop(worker);
    identities_.stop(worker);
  }

 private:
  const int rank_;
  ControlListener<ShareRequest> shares_{ControlKind::share_request};
  ControlListener<PullDone> dones_{ControlKind::pull_done};
  ControlListener<PullIdentity> identities_{ControlKind::pull_identity};
  ControlSender sender_;
};

}  // namespace orbel::ucx
