/*
 * Tells peers how far this rank got: a goodbye is started on every endpoint before any is waited
 * for, so they travel together under one shared deadline.
 */
#include "farewell.hpp"

namespace orbel::ucx {

void Farewell::say_goodbye(Worker& worker, const std::vector<ucp_ep_h>& endpoints,
                           int64_t completed_through,
                           std::chrono::steady_clock::time_point deadline) {
  std::vector<Transfer*> goodbyes;
  for (ucp_ep_h ep : endpoints) {
    goodbyes.push_back(
        &sender_.send(worker, ep, control_tag(rank_, ControlKind::goodbye), completed_through));
  }
  // Whatever is unsent at the deadline is left without an error.
  for (Transfer* t : goodbyes) {
    while (!t->done && std::chrono::steady_clock::now() < deadline) worker.progress();
  }
}

}  // namespace orbel::ucx
