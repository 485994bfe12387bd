#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <ucp/api/ucp.h>

#include "transfer.hpp"

namespace orbel::ucx {

// A UCP context and one worker with the tag and wake-up features. Not
// thread-safe: the communicator serialises every call.
class Worker {
 public:
  // `keepalive`: how often UCX checks that a connected peer is alive
  // (UCX_KEEPALIVE_INTERVAL, when set, wins). `grace`: how long a flush or
  // a closing endpoint may take before it is given up.
  Worker(std::chrono::milliseconds keepalive, std::chrono::milliseconds grace);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  std::string address() const;
  ucp_ep_h connect(const std::string& remote_address, ucp_err_handler_cb_t on_error,
                   void* error_arg);
  void close_endpoints(std::vector<ucp_ep_h>& endpoints, bool force);

  // Posts a transfer; it may complete at once (transfer.done is then set).
  void post(ucp_ep_h ep, Transfer& transfer);
  void cancel(Transfer& transfer);
  // A small send that UCX can complete inside the call, or nothing: false
  // when it would have to wait (the peer's queue is full, the endpoint is
  // still wiring up) or fails; nothing has been sent then.
  bool send_now(ucp_ep_h ep, const void* buffer, size_t length, ucp_tag_t tag);
  // Receives into `buffer` a message with exactly this tag that has
  // arrived already, if it is exactly `length` bytes long. One of another
  // length is left for a receive that reports the mismatch. Only for
  // messages that arrive in one piece.
  enum class Arrival { none, taken, other_length };
  Arrival receive_now(void* buffer, size_t length, ucp_tag_t tag);
  // Withdraws the posted receive `t`, unless its message is already coming
  // in, and posts it again matching `mask`; false when it had matched.
  bool repost(Transfer& t, ucp_tag_t mask);
  // Withdraws the posted receive `t`, unless its message is already coming
  // in, leaving it unposted; false when it had matched.
  bool withdraw(Transfer& t);
  // Whether a message with this tag has arrived that no receive has taken.
  bool message_waiting(ucp_tag_t tag, ucp_tag_t mask);
  // Takes one such message, if any, into `sink` through `t` (both must
  // stay put until `t` is done); false when none waits.
  bool take_waiting(ucp_tag_t tag, ucp_tag_t mask, Transfer& t, std::vector<unsigned char>& sink);
  // Completions of this worker's transfers so far.
  uint64_t completions() const { return completions_; }

  unsigned progress() { return ucp_worker_progress(worker_); }
  // Arms the wake-up descriptor; false when events are already pending and
  // the caller should progress instead of sleeping.
  bool arm();
  int event_fd() const { return event_fd_; }

  // Waits (progressing) until every send of ours on `endpoints` has
  // reached its peer, or the grace period has passed.
  void flush(const std::vector<ucp_ep_h>& endpoints);
  // Frees the requests given up on that UCX has since finished; true when
  // none is left. A request freed while UCX still works on it stays UCX's,
  // and is stranded if the worker goes first.
  bool settle();
  // Drops the messages that arrived but were never received.
  void discard_unexpected(std::chrono::steady_clock::time_point deadline);

 private:
  ucp_context_h context_ = nullptr;
  ucp_worker_h worker_ = nullptr;
  int event_fd_ = -1;
  std::chrono::milliseconds grace_;
  uint64_t completions_ = 0;
  // Flushes and closes still in progress at their deadline.
  std::vector<void*> unfinished_;

  // Progresses until each of `requests` is done or `deadline` passes; frees
  // those done and keeps the rest in unfinished_ (cancelled, if `cancel`).
  void wait_for(const std::vector<void*>& requests,
                std::chrono::steady_clock::time_point deadline, bool cancel);
};

}  // namespace orbel::ucx
