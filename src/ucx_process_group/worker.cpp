/*
 * Wraps one UCP worker: it sets UCX up, opens and closes endpoints, and moves tagged messages.
 * post() hands UCX a Transfer as the callback's user data, so the Transfer must stay put until its
 * callback has run; callbacks run while the worker progresses or inside the posting or cancelling
 * call itself. Each request is freed once, by its callback or by the waiting code. Flushes and
 * closes that outlast the grace period go to unfinished_, which settle() empties later and the
 * destructor clears as a last resort.
 */
#include "worker.hpp"

#include <chrono>
#include <memory>

#include "tag_layout.hpp"
#include "ucx_settings.hpp"
#include "ucx_status.hpp"

namespace orbel::ucx {
namespace {

// Ends a send that did not complete inside post(). For an offer this reports just the offer
// message: if the receiver has not closed it yet, offer_sent becomes true and done stays false.
void on_send_done(void* request, ucs_status_t status, void* user_data) {
  auto* t = static_cast<Transfer*>(user_data);
  t->status = status;
  t->offer_sent = true;
  // An offer is done once the receiver has read the bytes, or it failed.
  t->done = !t->offered || t->offer_closed || status != UCS_OK;
  // Counts callbacks, so an offer that has been sent but is not done yet counts as well.
  if (t->completions != nullptr) ++*t->completions;
  ucp_request_free(request);
  t->request = nullptr;
}

// Ends a receive, whether it succeeded, failed or was cancelled; received stays 0 unless the
// status is UCS_OK. Clearing t->request matters because cancel() and withdraw() take a non-null
// one as still in progress.
void on_recv_done(void* request, ucs_status_t status, const ucp_tag_recv_info_t* info,
                  void* user_data) {
  auto* t = static_cast<Transfer*>(user_data);
  t->status = status;
  t->received = (status == UCS_OK && info != nullptr) ? info->length : 0;
  // A truncated message still names its sender (for a receive from any rank).
  if (info != nullptr && (status == UCS_OK || status == UCS_ERR_MESSAGE_TRUNCATED)) {
    t->sender_tag = info->sender_tag;
  }
  t->done = true;
  if (t->completions != nullptr) ++*t->completions;
  ucp_request_free(request);
  t->request = nullptr;
}

}  // namespace

Worker::Worker(std::chrono::milliseconds keepalive, std::chrono::milliseconds grace)
    : grace_(grace) {
  // Both work on the environment, so they come before ucp_config_read, which takes its values from
  // there; apply_defaults changes the configuration that was read and so comes after it.
  check_user_settings();
  apply_environment_defaults();
  ucp_config_t* config = nullptr;
  check_status("reading the UCX configuration", ucp_config_read(nullptr, nullptr, &config));
  apply_defaults(config, keepalive);

  ucp_params_t params{};
  params.field_mask = UCP_PARAM_FIELD_FEATURES | UCP_PARAM_FIELD_MT_WORKERS_SHARED;
  params.features = UCP_FEATURE_TAG | UCP_FEATURE_WAKEUP;
  params.mt_workers_shared = 0;
  ucs_status_t status = ucp_init(&params, config, &context_);
  // Released before the status is checked, so that a failed ucp_init does not leak the
  // configuration.
  ucp_config_release(config);
  check_status("initialising the UCP context", status);

  ucp_worker_params_t wparams{};
  wparams.field_mask = UCP_WORKER_PARAM_FIELD_THREAD_MODE;
  // Serialized means that different threads may call the worker, but never two at once; the
  // caller's lock has to ensure that.
  wparams.thread_mode = UCS_THREAD_MODE_SERIALIZED;
  status = ucp_worker_create(context_, &wparams, &worker_);
  if (status != UCS_OK) {
    // The destructor does not run when a constructor throws, so each failure from here on undoes
    // the earlier steps itself, the worker before its context.
    ucp_cleanup(context_);
    throw_status("creating the UCP worker", status);
  }
  status = ucp_worker_get_efd(worker_, &event_fd_);
  if (status != UCS_OK) {
    ucp_worker_destroy(worker_);
    ucp_cleanup(context_);
    throw_status("getting the worker's wake-up descriptor", status);
  }
}

Worker::~Worker() {
  // Still UCX's: the last resort, and UCX reports them.
  for (void* req : unfinished_) ucp_request_free(req);
  ucp_worker_destroy(worker_);
  ucp_cleanup(context_);
}

std::string Worker::address() const {
  ucp_address_t* addr = nullptr;
  size_t len = 0;
  check_status("reading the worker address", ucp_worker_get_address(worker_, &addr, &len));
  // The address is binary and may hold zero bytes, so it is copied by length before UCX gets its
  // buffer back.
  std::string out(reinterpret_cast<const char*>(addr), len);
  ucp_worker_release_address(worker_, addr);
  return out;
}

ucp_ep_h Worker::connect(const std::string& remote_address, ucp_err_handler_cb_t on_error,
                         void* error_arg) {
  ucp_ep_params_t params{};
  params.field_mask = UCP_EP_PARAM_FIELD_REMOTE_ADDRESS | UCP_EP_PARAM_FIELD_ERR_HANDLING_MODE |
                      UCP_EP_PARAM_FIELD_ERR_HANDLER;
  params.address = reinterpret_cast<const ucp_address_t*>(remote_address.data());
  // Peer mode makes UCX report a dead peer through on_error and fail the operations on that
  // endpoint.
  params.err_mode = UCP_ERR_HANDLING_MODE_PEER;
  params.err_handler.cb = on_error;
  params.err_handler.arg = error_arg;
  ucp_ep_h ep = nullptr;
  check_status("creating an endpoint", ucp_ep_create(worker_, &params, &ep));
  return ep;
}

// Starts every close before waiting for any, so the closes share one grace period. Handles are set
// to null as they are closed, so calling this again with the same vector does nothing to them.
void Worker::close_endpoints(std::vector<ucp_ep_h>& endpoints, bool force) {
  std::vector<void*> pending;
  for (ucp_ep_h& ep : endpoints) {
    if (ep == nullptr) continue;
    ucp_request_param_t params{};
    params.op_attr_mask = UCP_OP_ATTR_FIELD_FLAGS;
    params.flags = force ? UCP_EP_CLOSE_FLAG_FORCE : 0;
    ucs_status_ptr_t req = ucp_ep_close_nbx(ep, &params);
    if (UCS_PTR_IS_PTR(req)) pending.push_back(req);
    ep = nullptr;
  }
  // A flushing close needs the peer's answer; bound the wait so that a dead
  // or departed peer cannot hold up our shutdown.
  wait_for(pending, std::chrono::steady_clock::now() + grace_, true);
}

// The deadline covers the whole list: with 2 s of grace, three stuck requests take about 2 s
// together, not 6. Once it has passed, the remaining requests are still checked once, and those
// that are done are freed.
void Worker::wait_for(const std::vector<void*>& requests,
                      std::chrono::steady_clock::time_point deadline, bool cancel) {
  for (void* req : requests) {
    while (ucp_request_check_status(req) == UCS_INPROGRESS &&
           std::chrono::steady_clock::now() < deadline) {
      ucp_worker_progress(worker_);
    }
    if (ucp_request_check_status(req) == UCS_INPROGRESS) {
      if (cancel) ucp_request_cancel(worker_, req);
      unfinished_.push_back(req);
    } else {
      ucp_request_free(req);
    }
  }
}

bool Worker::settle() {
  std::erase_if(unfinished_, [](void* req) {
    if (ucp_request_check_status(req) == UCS_INPROGRESS) return false;
    ucp_request_free(req);
    return true;
  });
  return unfinished_.empty();
}

// UCX answers in three ways: null means complete with no callback to come, an error pointer means
// failed with no callback either, and a request means that the callback reports the end. The first
// two are therefore recorded here. `ep` is used for sends only.
void Worker::post(ucp_ep_h ep, Transfer& t) {
  ucp_request_param_t params{};
  params.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA;
  params.user_data = &t;
  ucs_status_ptr_t req;
  // Set before the UCX call, because the callback may already run inside it.
  t.posted = true;
  t.completions = &completions_;
  if (t.kind == Transfer::Kind::send && t.offered) {
    params.cb.send = on_send_done;
    req = ucp_tag_send_nbx(ep, &t.offer, sizeof(t.offer), t.tag | kPullOfferBit, &params);
    // The offer has left, but the bytes it stands for are still to be read, so this is done only
    // if the offer is already closed.
    if (req == nullptr) {
      t.status = UCS_OK;
      t.offer_sent = true;
      t.done = t.offer_closed;
      return;
    }
  } else if (t.kind == Transfer::Kind::send) {
    params.cb.send = on_send_done;
    req = ucp_tag_send_nbx(ep, t.buffer, t.length, t.tag, &params);
  } else {
    // UCX 1.13 leaves the length of an immediately completed receive
    // unreported, and we must check it; so receives always complete
    // through the callback.
    params.op_attr_mask |= UCP_OP_ATTR_FLAG_NO_IMM_CMPL;
    params.cb.recv = on_recv_done;
    req = ucp_tag_recv_nbx(worker_, t.buffer, t.length, t.tag, t.tag_mask, &params);
  }
  if (req == nullptr) {
    t.status = UCS_OK;
    t.received = t.length;
    t.sender_tag = t.tag;
    t.done = true;
  } else if (UCS_PTR_IS_ERR(req)) {
    t.status = UCS_PTR_STATUS(req);
    t.done = true;
  } else if (t.offered ? !t.offer_sent : !t.done) {
    // An offer whose callback has run may still not be done, so offer_sent is what tells whether
    // its request has been freed.
    t.request = req;  // unless the callback has already run (and freed it)
  }
}

bool Worker::send_now(ucp_ep_h ep, const void* buffer, size_t length, ucp_tag_t tag) {
  ucp_request_param_t params{};
  // With this flag UCX returns an error instead of a request when it cannot finish at once, so
  // there is never a request to free.
  params.op_attr_mask = UCP_OP_ATTR_FLAG_FORCE_IMM_CMPL;
  return ucp_tag_send_nbx(ep, buffer, length, tag, &params) == nullptr;
}

Worker::Arrival Worker::receive_now(void* buffer, size_t length, ucp_tag_t tag) {
  ucp_tag_recv_info_t info{};
  // The probe leaves the message queued, so a mismatch changes nothing: with 8 bytes expected and
  // 16 waiting, the message stays for a later receive. Otherwise the receive below matches the
  // same message, since it uses the same tag and full mask.
  if (ucp_tag_probe_nb(worker_, tag, kFullTagMask, 0, &info) == nullptr) return Arrival::none;
  if (info.length != length) return Arrival::other_length;
  // A whole message waiting completes the receive inside the call.
  ucp_request_param_t params{};
  ucs_status_ptr_t req = ucp_tag_recv_nbx(worker_, buffer, length, tag, kFullTagMask, &params);
  if (UCS_PTR_IS_PTR(req)) {
    while (ucp_request_check_status(req) == UCS_INPROGRESS) ucp_worker_progress(worker_);
    const ucs_status_t status = ucp_request_check_status(req);
    ucp_request_free(req);
    // Turned back into a status pointer so that one check covers all outcomes; null reads as
    // UCS_OK.
    req = UCS_STATUS_PTR(status);
  }
  if (UCS_PTR_STATUS(req) != UCS_OK) {
    throw_status("receiving a message that had arrived (tag " + std::to_string(tag) + ")",
                 UCS_PTR_STATUS(req));
  }
  return Arrival::taken;
}

void Worker::cancel(Transfer& t) {
  // A null request has completed or was never posted. Sends are left to finish.
  if (t.request != nullptr && t.kind == Transfer::Kind::recv) ucp_request_cancel(worker_, t.request);
}

bool Worker::withdraw(Transfer& t) {
  if (t.request == nullptr || t.kind != Transfer::Kind::recv) return false;
  // A receive that no message has matched yet is withdrawn at once, its
  // callback run with UCS_ERR_CANCELED; one that has matched completes
  // as it would have.
  ucp_request_cancel(worker_, t.request);
  // on_recv_done has run inside the cancel call if the receive was withdrawn. The lines below undo
  // what it set, so that the transfer can be posted again; the completion it counted remains.
  if (!t.done || t.status != UCS_ERR_CANCELED) return false;
  t.done = false;
  t.posted = false;
  t.status = UCS_OK;
  return true;
}

bool Worker::repost(Transfer& t, ucp_tag_t mask) {
  if (!withdraw(t)) return false;
  t.tag_mask = mask;
  // A receive belongs to the worker and not to an endpoint, hence the null.
  post(nullptr, t);
  return true;
}

bool Worker::take_waiting(ucp_tag_t tag, ucp_tag_t mask, Transfer& t,
                          std::vector<unsigned char>& sink) {
  ucp_tag_recv_info_t info{};
  // The 1 takes the message out of UCX's queue, so from here on only this handle can receive it.
  ucp_tag_message_h message = ucp_tag_probe_nb(worker_, tag, mask, 1, &info);
  if (message == nullptr) return false;
  // Sized from the probe, so the message cannot be truncated.
  sink.resize(info.length);
  t = Transfer{};
  t.kind = Transfer::Kind::recv;
  t.buffer = sink.data();
  t.length = sink.size();
  t.tag = info.sender_tag;
  t.posted = true;
  t.completions = &completions_;
  ucp_request_param_t params{};
  params.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA |
                        UCP_OP_ATTR_FLAG_NO_IMM_CMPL;
  params.user_data = &t;
  params.cb.recv = on_recv_done;
  ucs_status_ptr_t req = ucp_tag_msg_recv_nbx(worker_, sink.data(), sink.size(), message, &params);
  if (!UCS_PTR_IS_PTR(req)) {
    t.status = UCS_PTR_STATUS(req);
    t.done = true;
  } else if (!t.done) {
    t.request = req;
  }
  return true;
}

bool Worker::message_waiting(ucp_tag_t tag, ucp_tag_t mask) {
  ucp_tag_recv_info_t info{};
  return ucp_tag_probe_nb(worker_, tag, mask, 0, &info) != nullptr;
}

bool Worker::arm() {
  ucs_status_t status = ucp_worker_arm(worker_);
  // Busy means that events came in since the last progress; sleeping on the descriptor now could
  // miss them.
  if (status == UCS_ERR_BUSY) return false;
  check_status("arming the worker's wake-up descriptor", status);
  return true;
}

void Worker::discard_unexpected(std::chrono::steady_clock::time_point deadline) {
  // Messages that no receive will ever match (a failed operation's late
  // arrivals) would make UCX warn as the worker goes; take them in and drop
  // them, each within the deadline.
  ucp_tag_recv_info_t info{};
  // Tag 0 with mask 0 matches every message, and each probe removes the one it finds, so the loop
  // ends when the queue is empty.
  while (ucp_tag_message_h message = ucp_tag_probe_nb(worker_, 0, 0, 1, &info)) {
    // On the heap: if UCX never gives the request back, both stay valid.
    auto sink = std::make_unique<std::vector<unsigned char>>(info.length);
    auto t = std::make_unique<Transfer>();
    t->kind = Transfer::Kind::recv;
    ucp_request_param_t params{};
    params.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA |
                          UCP_OP_ATTR_FLAG_NO_IMM_CMPL;
    params.user_data = t.get();
    params.cb.recv = on_recv_done;
    ucs_status_ptr_t req =
        ucp_tag_msg_recv_nbx(worker_, sink->data(), sink->size(), message, &params);
    if (!UCS_PTR_IS_PTR(req)) continue;
    if (!t->done) t->request = req;
    while (!t->done && std::chrono::steady_clock::now() < deadline) ucp_worker_progress(worker_);
    if (t->done) continue;
    ucp_request_cancel(worker_, req);
    // Once the deadline has passed, each further message that does not finish at once is cancelled
    // and gets up to 100 ms for its callback.
    const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (!t->done && std::chrono::steady_clock::now() < grace) ucp_worker_progress(worker_);
    // UCX may still write to the buffer and call back with the transfer, so both are leaked on
    // purpose rather than freed under it, and the draining stops.
    if (!t->done) {
      (void)sink.release();
      (void)t.release();
      return;
    }
  }
}

// Null handles are not skipped as in close_endpoints, so the list must hold live endpoints only. A
// flush that outlasts the grace period is not cancelled; it goes on in unfinished_ until settle()
// finds it done.
void Worker::flush(const std::vector<ucp_ep_h>& endpoints) {
  std::vector<void*> pending;
  for (ucp_ep_h ep : endpoints) {
    ucp_request_param_t params{};
    ucs_status_ptr_t req = ucp_ep_flush_nbx(ep, &params);
    if (UCS_PTR_IS_PTR(req)) pending.push_back(req);
  }
  wait_for(pending, std::chrono::steady_clock::now() + grace_, false);
}

}  // namespace orbel::ucx
