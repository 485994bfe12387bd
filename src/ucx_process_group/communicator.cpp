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

}  // namespace

Communicator::Communicator(c10d::Store& store, int rank, int size, const std::string& group_name)
    : rank_(rank), size_(size), worker_(std::make_unique<Worker>()), peers_(size) {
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
  std::shared_ptr<Operation> handshake = start(make_handshake(rank_, size_));
  wait(*handshake, std::chrono::milliseconds(0));
  if (handshake->error()) std::rethrow_exception(handshake->error());
  rendezvous.retract();
}

void Communicator::shutdown() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!worker_) return;
  for (auto& op : active_) op->cancel(*worker_);
  // Let our last sends reach their peers before the endpoints go.
  worker_->flush();
  std::vector<ucp_ep_h> healthy, lost;
  for (Peer& p : peers_) (p.failure == UCS_OK ? healthy : lost).push_back(p.endpoint);
  worker_->close_endpoints(healthy, false);
  worker_->close_endpoints(lost, true);
  // Destroying the worker first guarantees no callback writes into an
  // operation that is about to be freed.
  worker_.reset();
  active_.clear();
}

void Communicator::on_endpoint_error(void* arg, ucp_ep_h, ucs_status_t status) {
  auto* peer = static_cast<Peer*>(arg);
  if (peer->failure != UCS_OK) return;
  peer->failure = status == UCS_OK ? UCS_ERR_ENDPOINT_TIMEOUT : status;
  peer->owner->newly_lost_.push_back(peer->rank);
}

int Communicator::first_lost_peer() const {
  for (const Peer& p : peers_) {
    if (p.failure != UCS_OK) return p.rank;
  }
  return -1;
}

std::shared_ptr<Operation> Communicator::start(std::unique_ptr<Operation> op) {
  std::shared_ptr<Operation> shared(std::move(op));
  std::lock_guard<std::mutex> guard(mutex_);
  shared->advance(*this);
  if (!shared->finished() || shared->in_flight()) active_.push_back(shared);
  return shared;
}

void Communicator::progress_locked() {
  while (worker_->progress() != 0) {
  }
  if (!newly_lost_.empty()) {
    for (int peer : newly_lost_) {
      const std::string reason =
          "rank " + std::to_string(peer) + " is unreachable: " + status_text(peers_[peer].failure);
      for (auto& op : active_) op->on_peer_lost(*this, peer, reason);
    }
    newly_lost_.clear();
  }
  for (auto& op : active_) op->advance(*this);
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
