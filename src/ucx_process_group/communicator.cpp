#include "communicator.hpp"

#include <poll.h>

#include <algorithm>
#include <thread>

#include "handshake_op.hpp"
#include "rendezvous.hpp"
#include "ucx_status.hpp"

namespace orbel::ucx {
namespace {

using Clock = std::chrono::steady_clock;

// A waiting thread first polls flat out, to catch a prompt reply without
// a system call; then polls while yielding the core, so that ranks sharing
// a core (more ranks than cores) get to answer; and only then sleeps on the
// wake-up descriptor, so a rank waiting on a slow peer leaves the core
// alone. Waking from that sleep costs tens of microseconds.
constexpr auto kSpinBudget = std::chrono::microseconds(20);
constexpr auto kYieldBudget = std::chrono::milliseconds(2);
// Even asleep, wake now and then: keep-alive and error detection run from
// progress.
constexpr auto kMaxSleep = std::chrono::milliseconds(100);
// How long a departing rank waits for its goodbyes to go out, and for the
// messages nobody received to be drained.
constexpr auto kGoodbyeGrace = std::chrono::seconds(2);
constexpr auto kDiscardGrace = std::chrono::milliseconds(500);

}  // namespace

Communicator::Communicator(c10d::Store& store, int rank, int size, const std::string& group_name)
    : rank_(rank),
      size_(size),
      worker_(std::make_unique<Worker>()),
      peers_(size),
      farewell_(rank) {
  try {
    connect(store, group_name);
  } catch (...) {
    shutdown();
    throw;
  }
}

Communicator::~Communicator() { shutdown(); }

void Communicator::connect(c10d::Store& store, const std::string& group_name) {
  Rendezvous rendezvous(store, rank_, size_, group_name);
  const std::vector<std::string> addresses = rendezvous.exchange(worker_->address());
  for (int r = 0; r < size_; ++r) {
    peers_[r].owner = this;
    peers_[r].rank = r;
    peers_[r].endpoint = worker_->connect(addresses[r], &Communicator::on_endpoint_error, &peers_[r]);
  }
  {
    // Listen for goodbyes before any peer can finish the handshake and go.
    std::lock_guard<std::mutex> guard(mutex_);
    progress_locked();
  }
  std::shared_ptr<Operation> handshake = start(make_handshake(rank_, size_));
  wait(*handshake, std::chrono::milliseconds(0));
  if (handshake->error()) std::rethrow_exception(handshake->error());
  rendezvous.retract();
}

void Communicator::shutdown() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!worker_) return;
  for (auto& op : active_) op->cancel(*this);
  // Our last sends must reach their peers before we say goodbye: a peer
  // takes the goodbye as the promise that they have.
  worker_->flush();
  progress_locked();  // goodbyes that crossed ours: no need to greet those
  const auto deadline = Clock::now() + kGoodbyeGrace;
  std::vector<ucp_ep_h> greet, present, absent;
  for (Peer& p : peers_) {
    if (p.endpoint == nullptr) continue;  // construction failed before it
    (p.state.absent() ? absent : present).push_back(p.endpoint);
    if (p.rank != rank_ && !p.state.absent()) greet.push_back(p.endpoint);
  }
  farewell_.say_goodbye(*worker_, greet, completed_through_, deadline);
  // A flushing close delivers the goodbye before the endpoint goes.
  worker_->close_endpoints(present, false);
  worker_->close_endpoints(absent, true);
  farewell_.stop(*worker_);
  worker_->discard_unexpected(Clock::now() + kDiscardGrace);
  // Destroying the worker first guarantees no callback writes into an
  // operation that is about to be freed.
  worker_.reset();
  active_.clear();
}

void Communicator::post(Transfer& transfer) {
  worker_->post(peers_[transfer.peer].endpoint, transfer);
}

bool Communicator::message_waiting(const Transfer& receive) {
  return worker_->message_waiting(receive.tag, receive.tag_mask);
}

void Communicator::cancel(Transfer& transfer) { worker_->cancel(transfer); }

void Communicator::on_endpoint_error(void* arg, ucp_ep_h, ucs_status_t status) {
  auto* peer = static_cast<Peer*>(arg);
  if (peer->state.failure != UCS_OK) return;
  const bool was_absent = peer->state.absent();
  // UCX may report a lost endpoint with UCS_OK; keep-alive is what found it.
  peer->state.failure = status == UCS_OK ? UCS_ERR_ENDPOINT_TIMEOUT : status;
  peer->owner->note_absent(peer->rank, was_absent);
}

void Communicator::on_goodbye(int peer, int64_t completed_through) {
  if (peer < 0 || peer >= size_ || peer == rank_) return;
  PeerState& state = peers_[peer].state;
  if (state.departed) return;
  const bool was_absent = state.absent();
  state.departed = true;
  state.completed_through = completed_through;
  note_absent(peer, was_absent);
}

void Communicator::note_absent(int peer, bool was_absent) {
  if (!was_absent) absent_.push_back(peer);
  newly_absent_.push_back(peer);
}

void Communicator::record_completion(const Operation& op) {
  const int64_t sequence = op.collective_sequence();
  if (!op.succeeded() || sequence <= completed_through_) return;
  completed_ahead_.insert(sequence);
  while (!completed_ahead_.empty() && *completed_ahead_.begin() == completed_through_ + 1) {
    completed_through_ = *completed_ahead_.begin();
    completed_ahead_.erase(completed_ahead_.begin());
  }
}

uint32_t Communicator::next_collective_sequence() {
  std::lock_guard<std::mutex> guard(mutex_);
  return ++collective_sequence_;
}

bool Communicator::finished(const Operation& op) {
  std::lock_guard<std::mutex> guard(mutex_);
  return op.finished();
}

std::exception_ptr Communicator::error(const Operation& op) {
  std::lock_guard<std::mutex> guard(mutex_);
  return op.error();
}

void Communicator::abandon(Operation& op, std::chrono::milliseconds waited) {
  std::lock_guard<std::mutex> guard(mutex_);
  progress_locked();  // it may have finished after all
  if (op.finished()) return;
  const std::string what = op.description() + " timed out after " +
                           std::to_string(waited.count()) + " ms";
  op.abandon(*this, what);
  if (op.collective_sequence() >= 0 && broken_.empty()) broken_ = what;
}

std::shared_ptr<Operation> Communicator::start(std::unique_ptr<Operation> op) {
  std::shared_ptr<Operation> shared(std::move(op));
  std::lock_guard<std::mutex> guard(mutex_);
  if (!broken_.empty() && shared->collective_sequence() >= 0) {
    shared->abandon(*this, shared->description() + " failed: the group is broken (" + broken_ +
                               "); collectives need a new group");
    return shared;
  }
  shared->advance(*this);
  record_completion(*shared);
  if (!shared->finished() || shared->in_flight()) active_.push_back(shared);
  return shared;
}

void Communicator::progress_locked() {
  while (worker_->progress() != 0) {
  }
  // Only now, with every event drained, judge what a lost endpoint means:
  // a departing rank's goodbye may sit behind its disconnect.
  farewell_.collect(*worker_, [this](int peer, int64_t completed_through) {
    on_goodbye(peer, completed_through);
  });
  if (!newly_absent_.empty()) {
    const std::vector<int> absent = std::move(newly_absent_);
    newly_absent_.clear();
    for (int peer : absent) {
      for (auto& op : active_) op->on_peer_absent(*this, peer);
    }
  }
  for (auto& op : active_) {
    op->advance(*this);
    record_completion(*op);
  }
  std::erase_if(active_, [](const std::shared_ptr<Operation>& op) {
    return op->finished() && !op->in_flight();
  });
}

bool Communicator::test(const Operation& op) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!op.finished()) progress_locked();
  return op.finished();
}

void Communicator::sleep_until_event(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!worker_->arm()) return;  // events pending: progress instead
  }
  pollfd fd{worker_->event_fd(), POLLIN, 0};
  ::poll(&fd, 1, static_cast<int>(limit.count()));
}

bool Communicator::wait(const Operation& op, std::chrono::milliseconds timeout) {
  const auto begin = Clock::now();
  for (;;) {
    if (test(op)) return true;
    const auto elapsed = Clock::now() - begin;
    auto sleep = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxSleep);
    if (timeout.count() > 0) {
      if (elapsed >= timeout) return false;
      sleep = std::min(sleep, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  timeout - elapsed) + std::chrono::milliseconds(1));
    }
    if (elapsed < kSpinBudget) continue;
    if (elapsed < kYieldBudget) {
      std::this_thread::yield();
      continue;
    }
    sleep_until_event(sleep);
  }
}

}  // namespace orbel::ucx
