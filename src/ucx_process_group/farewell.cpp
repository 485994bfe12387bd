#include "farewell.hpp"

#include "tag_layout.hpp"

namespace orbel::ucx {

void Farewell::collect(Worker& worker,
                       const std::function<void(int, int64_t)>& on_goodbye) {
  // A goodbye waiting in UCX's queue matches the new receive at once, so
  // loop until one stays posted.
  for (;;) {
    if (listener_.posted && !listener_.done) return;
    if (listener_.done && listener_.status == UCS_OK &&
        listener_.received == sizeof(received_)) {
      on_goodbye(tag_sender(listener_.sender_tag), received_);
    }
    if (listener_.done && listener_.status == UCS_ERR_CANCELED) return;  // stopped
    listener_ = Transfer{};
    listener_.kind = Transfer::Kind::recv;
    listener_.buffer = &received_;
    listener_.length = sizeof(received_);
    listener_.tag = control_tag(0, ControlKind::goodbye);
    listener_.tag_mask = kAnySenderMask;
    worker.post(nullptr, listener_);
  }
}

void Farewell::stop(Worker& worker) {
  if (!listener_.posted || listener_.done) return;
  worker.cancel(listener_);
  while (!listener_.done) worker.progress();
}

void Farewell::say_goodbye(Worker& worker, const std::vector<ucp_ep_h>& endpoints,
                           int64_t completed_through,
                           std::chrono::steady_clock::time_point deadline) {
  sent_ = completed_through;
  for (ucp_ep_h ep : endpoints) {
    Transfer& t = goodbyes_.emplace_back();
    t.kind = Transfer::Kind::send;
    t.buffer = &sent_;
    t.length = sizeof(sent_);
    t.tag = control_tag(rank_, ControlKind::goodbye);
    worker.post(ep, t);
  }
  for (Transfer& t : goodbyes_) {
    while (!t.done && std::chrono::steady_clock::now() < deadline) worker.progress();
  }
}

}  // namespace orbel::ucx
