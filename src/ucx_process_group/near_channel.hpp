#pragma once

#include "control_channel.hpp"
#include "near_mail.hpp"
#include "tag_layout.hpp"

namespace orbel::ucx {

// The control messages that set up the rings between ranks on one host and
// wake a sleeping receiver (see near_mail.hpp).
class NearChannel {
 public:
  explicit NearChannel(int rank) : rank_(rank) {}

  void send(Worker& worker, ucp_ep_h ep, const NearNote& note) {
    sender_.send(worker, ep, control_tag(rank_, ControlKind::near_mail), note);
  }

  // `on_note(int sender, const NearNote&)` for each note that has come in.
  template <typename OnNote>
  void collect(Worker& worker, OnNote&& on_note) {
    listener_.collect(worker, on_note);
    sender_.forget_finished();
  }

  void stop(Worker& worker) { listener_.stop(worker); }

 private:
  const int rank_;
  ControlListener<NearNote> listener_{ControlKind::near_mail};
  ControlSender sender_;
};

}  // namespace orbel::ucx
