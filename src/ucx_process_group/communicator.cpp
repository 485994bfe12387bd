#include "communicator.hpp"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "barrier_op.hpp"
#include "ucx_status.hpp"

namespace orbel::ucx {
namespace {

using Clock = std::chrono::steady_clock;

// The group's first barrier; the caller's collectives are numbered from 1.
constexpr uint32_t kFirstBarrierSequence = 0;

// A rendezvous error already names the process group.
std::string without_prefix(const std::string& text) {
  const std::string prefix(kErrorPrefix);
  return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

}  // namespace

Communicator::Communicator(c10d::Store& store, int rank, int size, const Options& options)
    : rank_(rank),
      size_(size),
      options_(options),
      peers_(size),
      liveness_(options.keepalive_interval),
      farewell_(rank),
      news_(rank),
      failures_(rank),
      pair_breaks_(rank),
      connect_back_(rank, size),
      pulls_(rank),
      near_notes_(rank),
      time_limit_ms_(options.default_timeout.count()) {
  for (int r = 0; r < size_; ++r) {
    peers_[r].owner = this;
    peers_[r].rank = r;
  }
  try {
    worker_ = std::make_unique<Worker>(options.keepalive_interval, options.shutdown_grace);
  } catch (const std::exception& e) {
    // Without a worker this rank never joins; the others hear why now
    // instead of waiting for it until the store's time limit (a UCX
    // setting that one host cannot meet, such as a device it lacks).
    const std::string cause = without_prefix(e.what());
    Rendezvous(store, rank_, size_, options_.group_name).give_up(cause);
    throw std::runtime_error(std::string(kErrorPrefix) + "rank " + std::to_string(rank_) +
                             " of " + std::to_string(size_) + ": " + cause);
  }
  near_ = std::make_unique<NearMail>(rank_, size_, [this](int peer) {
    NearNote wake;
    wake.what = NearNote::wake;
    if (peers_[peer].endpoint != nullptr) near_notes_.send(*worker_, peers_[peer].endpoint, wake);
  });
  try {
    join(store);
  } catch (...) {
    shutdown();
    throw;
  }
}

Communicator::~Communicator() { shutdown(); }

void Communicator::leave() { shutdown(); }

void Communicator::join(c10d::Store& store) {
  rendezvous_ = std::make_unique<Rendezvous>(store, rank_, size_, options_.group_name);
  rendezvous_->join(worker_->address());
  {
    // Listen for goodbyes before any peer can finish the first barrier and go.
    std::lock_guard<std::mutex> guard(mutex_);
    progress_locked();
  }
  // The first barrier finds every rank reachable, each through its
  // O(log N) partners. Rank 0 takes part only once every rank has joined:
  // no rank can leave the constructor before the group counter moved on.
  std::shared_ptr<Operation> barrier = make_barrier(rank_, size_, kFirstBarrierSequence);
  std::vector<int> partners;
  for (const Transfer& t : barrier->transfers()) partners.push_back(t.peer);
  // Barrier partners come in pairs: each connects to the other on its own.
  connect(partners, false);
  if (rank_ == 0) {
    rendezvous_->await_everyone([this] {
      std::lock_guard<std::mutex> guard(mutex_);
      progress_locked();
    });
  }
  std::shared_ptr<Operation> first = start(std::move(barrier));
  // Within the store's time-out, as every other step of joining: a rank
  // that never gets here must not leave the rest waiting for ever.
  const auto limit = store.getTimeout();
  if (!wait(*first, limit)) {
    std::string missing;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (const Transfer& t : first->transfers()) {
        if (t.kind == Transfer::Kind::recv && t.posted && !t.done) {
          missing += (missing.empty() ? "" : ", ") + std::to_string(t.peer);
        }
      }
    }
    abandon(*first, limit, "the store's time limit");
    throw std::runtime_error(std::string(kErrorPrefix) + "rendezvous of rank " +
                             std::to_string(rank_) + " of " + std::to_string(size_) +
                             ": the first barrier timed out after " +
                             std::to_string(limit.count()) + " ms with no message yet from rank(s) " +
                             (missing.empty() ? "?" : missing));
  }
  if (first->error()) std::rethrow_exception(first->error());
  // Every rank has joined by now, so the count is complete (if the store
  // is still there to give it: see ranks_on_this_host).
  shares_cores_ = rendezvous_->ranks_on_this_host() > rendezvous_->cores_of_this_host();
}

bool Communicator::needs_endpoint(int peer) const {
  if (peer < 0) return false;  // a receive from any rank
  return peers_[peer].endpoint == nullptr && !peers_[peer].state.absent();
}

void Communicator::connect(const std::vector<int>& wanted, bool ask_back) {
  std::lock_guard<std::mutex> connecting(connect_mutex_);
  std::vector<int> remote;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (int peer : wanted) {
      if (peer < 0 || peer >= size_ || !needs_endpoint(peer)) continue;
      if (peer == rank_) {
        open_endpoint(peers_[peer], worker_->address());
      } else if (std::find(remote.begin(), remote.end(), peer) == remote.end()) {
        remote.push_back(peer);
      }
    }
  }
  if (remote.empty()) return;
  const std::vector<std::string> addresses = rendezvous_->fetch(remote, [this] {
    std::lock_guard<std::mutex> guard(mutex_);
    progress_locked();
  });
  std::lock_guard<std::mutex> guard(mutex_);
  for (size_t i = 0; i < remote.size(); ++i) {
    Peer& p = peers_[remote[i]];
    // Not to a peer that has gone meanwhile: its worker is closing.
    if (needs_endpoint(p.rank)) {
      open_endpoint(p, addresses[i]);
      if (ask_back) connect_back_.ask(*worker_, p.endpoint);
    }
  }
}

void Communicator::open_endpoint(Peer& peer, const std::string& address) {
  peer.endpoint = worker_->connect(address, &Communicator::on_endpoint_error, &peer);
  if (peer.rank == rank_) return;
  pulls_.introduce(*worker_, peer.endpoint, peer.readable);
  peer.told_readable = peer.readable;
  NearNote introduction;
  if (near_->introduction(introduction)) near_notes_.send(*worker_, peer.endpoint, introduction);
  start_writing_near(peer);
}

void Communicator::on_near_note(int sender, const NearNote& note) {
  if (sender < 0 || sender >= size_ || sender == rank_) return;
  Peer& peer = peers_[sender];
  if (note.what == NearNote::introduce) {
    peer.near_introduction = note;
    start_writing_near(peer);
  } else if (note.what == NearNote::start) {
    near_->on_start(sender, note.first_sequence);
    // Our receives from it of that collective on were posted to UCX, where
    // their messages will never come: they move to the ring.
    for (auto& op : active_) {
      for (Transfer& t : op->transfers_to_move()) {
        if (t.kind == Transfer::Kind::recv && t.peer == sender && t.posted && !t.done &&
            !t.near && (t.tag & kCollectiveBit) != 0 &&
            moves_near(t.kind, t.peer, t.tag, t.length) &&
            worker_->withdraw(t)) {
          near_->post_recv(t);
        }
      }
    }
  }
  // A wake-up note has done its work by arriving.
}

void Communicator::start_writing_near(Peer& peer) {
  // Once we can tell it and have proved that we can read its memory.
  if (!peer.near_introduction || peer.endpoint == nullptr || !peer.identity_checked) return;
  const NearNote note = *peer.near_introduction;
  peer.near_introduction.reset();
  if (!peer.readable || peer.state.absent()) return;
  // No collective numbered from here on has sent anything yet.
  const uint64_t first = collective_sequence_.load(std::memory_order_relaxed) + 1;
  if (!near_->on_introduction(peer.rank, note, first)) return;
  NearNote start;
  start.what = NearNote::start;
  start.first_sequence = first;
  near_notes_.send(*worker_, peer.endpoint, start);
}

uint64_t Communicator::sequence_of(ucp_tag_t tag) const {
  constexpr int64_t kSpace = int64_t{1} << 24;
  const uint64_t count = collective_sequence_.load(std::memory_order_relaxed);
  int64_t ahead = static_cast<int64_t>(((tag >> 8) - count) & (kSpace - 1));
  if (ahead >= kSpace / 2) ahead -= kSpace;
  return count + static_cast<uint64_t>(ahead);
}

bool Communicator::moves_near(Transfer::Kind kind, int peer, ucp_tag_t tag,
                              size_t length) const {
  const uint64_t sequence = sequence_of(tag);
  return kind == Transfer::Kind::send ? near_->sends_near(peer, sequence, length)
                                      : near_->receives_near(peer, sequence, length);
}

int Communicator::connected_peers() {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<int>(std::count_if(peers_.begin(), peers_.end(),
                                        [](const Peer& p) { return p.endpoint != nullptr; }));
}

void Communicator::shutdown() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!worker_) return;
  // Sends that wait for room on a peer's ring are ours to deliver, as UCX
  // delivers what it holds before we say goodbye; the peers make room as
  // they progress.
  const auto room_deadline = Clock::now() + options_.shutdown_grace;
  while (near_ && near_->sends_waiting() && Clock::now() < room_deadline) progress_locked();
  for (auto& op : active_) {
    // A handle may outlive the group: what it waits for will never come.
    op->abandon(*this, op->description() + " failed: the process group was destroyed first");
  }
  // Our last sends must reach their peers before we say goodbye: a peer
  // takes the goodbye as the promise that they have. A peer known gone
  // needs neither, and would only hold the flush up.
  std::vector<ucp_ep_h> reachable;
  for (const Peer& p : peers_) {
    if (p.endpoint != nullptr && !p.state.absent()) reachable.push_back(p.endpoint);
  }
  worker_->flush(reachable);
  progress_locked();  // goodbyes that crossed ours: no need to greet those
  const auto deadline = Clock::now() + options_.shutdown_grace;
  std::vector<ucp_ep_h> greet, present, absent;
  for (Peer& p : peers_) {
    if (p.endpoint == nullptr) continue;  // never talked to
    (p.state.absent() ? absent : present).push_back(p.endpoint);
    if (p.rank != rank_ && !p.state.absent()) greet.push_back(p.endpoint);
  }
  // Never a collective that failed here: a peer would take our part in it
  // as done.
  const int64_t finished_through = std::min(completed_through_, first_failed_ - 1);
  farewell_.say_goodbye(*worker_, greet, finished_through, deadline);
  // A transfer given up on (a timed-out send, a receive UCX had already
  // matched, a message being dropped) still belongs to UCX. Give it until the deadline to finish:
  // its peer, leaving too, usually serves it now.
  while (!peers_with_transfers_in_flight().empty() && Clock::now() < deadline) progress_locked();
  // A transfer still unfinished would outlive its endpoint, which UCX does
  // not allow: only a forced close takes it back. The goodbye has gone out
  // by now, but may be lost with the endpoint; the pair is stuck anyway.
  const std::vector<int> stuck = peers_with_transfers_in_flight();
  std::erase_if(present, [&](ucp_ep_h ep) {
    const bool force = std::any_of(stuck.begin(), stuck.end(),
                                   [&](int peer) { return peers_[peer].endpoint == ep; });
    if (force) absent.push_back(ep);
    return force;
  });
  // A flushing close delivers the goodbye before the endpoint goes.
  worker_->close_endpoints(present, false);
  worker_->close_endpoints(absent, true);
  // A forced close fails what UCX still held for those peers (transfers,
  // a flush given up on) only as the worker next progresses; destroyed
  // before, the worker would strand those requests.
  const auto handed_back = Clock::now() + options_.shutdown_grace / 4;
  do {
    worker_->progress();
  } while ((ucx_holds_transfers() || !worker_->settle()) && Clock::now() < handed_back);
  farewell_.stop(*worker_);
  pulls_.stop(*worker_);
  news_.stop(*worker_);
  failures_.stop(*worker_);
  pair_breaks_.stop(*worker_);
  connect_back_.stop(*worker_);
  near_notes_.stop(*worker_);
  near_.reset();
  worker_->discard_unexpected(Clock::now() + options_.shutdown_grace / 4);
  // Destroying the worker first guarantees no callback writes into an
  // operation that is about to be freed.
  worker_.reset();
  active_.clear();
}

bool Communicator::ucx_holds_transfers() {
  if (!drain_.senders_in_flight().empty()) return true;
  return std::any_of(active_.begin(), active_.end(), [](const auto& op) {
    const auto& transfers = op->transfers();
    return std::any_of(transfers.begin(), transfers.end(),
                       [](const Transfer& t) { return t.request != nullptr; });
  });
}

std::vector<int> Communicator::peers_with_transfers_in_flight() {
  std::vector<int> peers = drain_.senders_in_flight();
  for (const auto& op : active_) {
    for (const Transfer& t : op->transfers()) {
      if (t.offer_open()) peers.push_back(t.peer);  // the peer may be reading its bytes
      if (t.request == nullptr) continue;
      if (t.peer >= 0) {
        peers.push_back(t.peer);
        continue;
      }
      // A receive from any rank that UCX has begun to take: from whom, UCX
      // does not say.
      for (const Peer& p : peers_) peers.push_back(p.rank);
    }
  }
  return peers;
}

void Communicator::post(Transfer& transfer) {
  // A receive from any rank needs no endpoint (no receive does).
  ucp_ep_h ep = transfer.peer < 0 ? nullptr : peers_[transfer.peer].endpoint;
  if (ep == nullptr && transfer.kind == Transfer::Kind::send) {
    // Connecting failed, or the peer went before we could connect.
    transfer.posted = transfer.done = true;
    transfer.status = UCS_ERR_NOT_CONNECTED;
    return;
  }
  if ((transfer.tag & kCollectiveBit) != 0 && transfer.peer >= 0 &&
      moves_near(transfer.kind, transfer.peer, transfer.tag, transfer.length)) {
    if (transfer.kind == Transfer::Kind::send) {
      near_->post_send(transfer);
    } else {
      near_->post_recv(transfer);
    }
    return;
  }
  // A large collective message to a peer that can read our memory goes as
  // an offer to read it: one copy instead of UCX's two. Point-to-point
  // messages never do: their tags need not be unique, and the answers
  // could not tell two sends apart.
  if (transfer.kind == Transfer::Kind::send && (transfer.tag & kCollectiveBit) != 0 &&
      transfer.length >= kPullThreshold && peers_[transfer.peer].may_offer) {
    // A sender with nothing else to send shares the copy, whatever its
    // size, if it can write into the receiver's memory; one with a step of
    // its own beside the send, only from kShareBesideStepFrom.
    const Peer& to = peers_[transfer.peer];
    const bool shared = transfer.alone_in_round && !transfer.through_ucx &&
                        shareable(transfer.length) &&
                        (!transfer.in_crowded_round || transfer.length >= kShareBesideStepFrom) &&
                        to.readable &&
                        near_->share_words_to(transfer.peer) != nullptr;
    if (shared || (transfer.length <= kPullLimit ? !transfer.through_ucx
                                                 : transfer.in_crowded_round)) {
      transfer.offered = true;
      transfer.offer.address = reinterpret_cast<uint64_t>(transfer.buffer);
      transfer.offer.length = transfer.length;
      transfer.offer.shared = shared ? 1 : 0;
    }
  }
  worker_->post(ep, transfer);
}

std::string Communicator::take_offer(Transfer& receive) {
  receive.pulled = true;
  Peer& from = peers_[receive.peer];
  const bool offered = receive.status == UCS_OK && receive.received == sizeof(PullOffer);
  std::string error;
  if (offered) {
    PullOffer offer;
    std::memcpy(&offer, receive.buffer, sizeof(offer));
    if (offer.length != receive.length) {
      receive.received = offer.length;  // reported as the size mismatch it is
    } else if (!from.readable) {
      error = "it offered it although this rank has not read its memory before";
    } else {
      ShareWords* words = offer.shared != 0 && shareable(receive.length)
                              ? near_->share_words_from(receive.peer)
                              : nullptr;
      error = words != nullptr
                  ? read_shared(receive, offer, *words)
                  : read_remote(from.identity.pid, offer.address, receive.buffer, receive.length);
      // Read from the same process that proved itself: its proof is still
      // there (a pid is reused only after its process has gone).
      if (error.empty() && !proof_intact(from.identity)) {
        error = "process " + std::to_string(from.identity.pid) + " is no longer rank " +
                std::to_string(receive.peer);
      }
      if (error.empty()) receive.received = receive.length;
    }
  }
  // Answered whatever came of it: the sender holds its bytes until then.
  answer_offer(receive.peer, receive.sender_tag);
  return error;
}

std::string Communicator::read_shared(Transfer& receive, const PullOffer& offer,
                                      ShareWords& words) {
  Peer& from = peers_[receive.peer];
  if (++from.last_share == 0) from.last_share = 1;
  const uint16_t id = from.last_share;
  open_share(words, id, receive.length);
  ShareRequest request;
  request.offer_tag = receive.sender_tag & ~kPullOfferBit;
  request.id = id;
  request.from = offer.address;
  request.to = reinterpret_cast<uint64_t>(receive.buffer);
  request.length = receive.length;
  if (from.endpoint != nullptr) pulls_.request_share(*worker_, from.endpoint, request);
  auto* const into = static_cast<unsigned char*>(receive.buffer);
  const uint64_t pid = from.identity.pid;
  return receive_share(
      words, id, receive.length,
      [&](size_t offset, size_t bytes) {
        return read_remote(pid, offer.address + offset, into + offset, bytes);
      },
      // Its part may be half written: the receive fails, as it would had
      // its process gone before we read. A sender still there finishes the
      // chunk it took, however long it is held up: a receive that gave up
      // on it could have its buffer written after it was handed back.
      [&]() -> std::string {
        if (proof_intact(from.identity)) return {};
        return "rank " + std::to_string(receive.peer) + " (process " + std::to_string(pid) +
               ") went while writing its part into this rank's memory";
      });
}

void Communicator::on_share_request(int receiver, const ShareRequest& request) {
  if (receiver < 0 || receiver >= size_ || receiver == rank_) return;
  Peer& to = peers_[receiver];
  ShareWords* words = near_->share_words_to(receiver);
  if (words == nullptr || !to.readable || request.id == 0 || request.id > 0xffff) return;
  // Only the bytes of an offer of ours that it has not answered yet, and
  // only into the process that proved itself as that rank.
  const Transfer* offered = open_offer(receiver, request.offer_tag);
  if (offered == nullptr || offered->offer.shared == 0 ||
      offered->offer.address != request.from || offered->offer.length != request.length ||
      !proof_intact(to.identity)) {
    return;
  }
  const auto* from = static_cast<const unsigned char*>(offered->buffer);
  const uint64_t pid = to.identity.pid;
  send_share(*words, static_cast<uint16_t>(request.id), request.length,
             [&](size_t offset, size_t bytes) {
               return write_remote(pid, request.to + offset, from + offset, bytes).empty();
             });
}

void Communicator::decline_offer(Transfer& receive) { answer_offer(receive.peer, receive.sender_tag); }

void Communicator::answer_offer(int peer, ucp_tag_t offer_tag) {
  if (peer < 0 || peer >= size_) return;
  const ucp_ep_h ep = peers_[peer].endpoint;
  if (ep != nullptr) pulls_.answer(*worker_, ep, offer_tag);
}

void Communicator::on_pull_identity(int sender, const PullIdentity& identity) {
  if (sender < 0 || sender >= size_ || sender == rank_) return;
  Peer& peer = peers_[sender];
  if (identity.can_read_you != 0) peer.may_offer = true;
  if (!peer.identity_checked) {
    peer.identity_checked = true;
    peer.readable = can_read(identity);
    peer.identity = identity;
    if (pid_means_the_same_here(identity)) liveness_.watch(sender, identity.pid, identity.start_time);
    start_writing_near(peer);
  }
  if (peer.readable && !peer.told_readable && peer.endpoint != nullptr && !peer.state.absent()) {
    pulls_.introduce(*worker_, peer.endpoint, true);
    peer.told_readable = true;
  }
}

Transfer* Communicator::open_offer(int peer, ucp_tag_t tag) {
  for (auto& op : active_) {
    if (Transfer* t = op->open_offer(peer, tag)) return t;
  }
  return nullptr;
}

void Communicator::on_pull_done(int sender, const PullDone& done) {
  if (sender < 0 || sender >= size_) return;
  Transfer* t = open_offer(sender, done.tag);
  if (t == nullptr) return;
  // Whether or not the receiver could read it, our part is done: like a
  // receive that fails on a wrong length, a failed read fails the
  // collective on the receiver, which tells the group.
  t->offer_closed = true;
  if (t->offer_sent) t->done = true;
}

void Communicator::close_offers_to(int peer) {
  for (auto& op : active_) {
    while (Transfer* t = op->open_offer(peer, std::nullopt)) {
      t->offer_closed = true;
      if (t->status == UCS_OK) t->status = UCS_ERR_CONNECTION_RESET;
      t->done = true;
    }
  }
}

bool Communicator::message_waiting(const Transfer& receive) {
  if (receive.near) return near_->waiting(receive.peer, receive.tag);
  return worker_->message_waiting(receive.tag, receive.tag_mask) ||
         ((receive.tag & kCollectiveBit) != 0 && near_->waiting(receive.peer, receive.tag));
}

void Communicator::cancel(Transfer& transfer) {
  if (!near_->cancel(transfer)) worker_->cancel(transfer);
}

bool Communicator::widen_for_offer(Transfer& receive) {
  // A receive on a ring whose sender's larger message went through UCX.
  if (receive.near) {
    if (!worker_->message_waiting(receive.tag, kCollectiveReceiveMask) ||
        !near_->withdraw(receive)) {
      return false;
    }
    receive.tag_mask = kCollectiveReceiveMask;
    worker_->post(nullptr, receive);
    return true;
  }
  // One through UCX whose sender's smaller message went through the ring.
  if (near_->waiting(receive.peer, receive.tag)) {
    if (!worker_->withdraw(receive)) return false;
    near_->post_recv(receive);
    return true;
  }
  // A small one whose sender's larger message went as an offer.
  return receive.tag_mask == kFullTagMask &&
         worker_->message_waiting(receive.tag | kPullOfferBit, kFullTagMask) &&
         worker_->repost(receive, kCollectiveReceiveMask);
}

bool Communicator::widen_for_offers_locked() {
  bool widened = false;
  for (auto& op : active_) widened = op->widen_for_offers(*this) || widened;
  return widened;
}

void Communicator::on_endpoint_error(void* arg, ucp_ep_h, ucs_status_t status) {
  auto* peer = static_cast<Peer*>(arg);
  if (peer->state.failure != UCS_OK || peer->state.suspect) return;
  // UCX may report a lost endpoint with UCS_OK; keep-alive is what found it.
  peer->state.failure_seen = status == UCS_OK ? UCS_ERR_ENDPOINT_TIMEOUT : status;
  if (peer->state.departed) {
    peer->state.failure = peer->state.failure_seen;
    return;  // its goodbye came first: it left
  }
  peer->state.suspect = true;
  peer->owner->suspects_.emplace_back(peer->rank, Clock::now());
}

void Communicator::note_ended(const std::vector<int>& peers) {
  for (int peer : peers) {
    on_endpoint_error(&peers_[peer], peers_[peer].endpoint, UCS_ERR_CONNECTION_RESET);
  }
}

void Communicator::judge_suspects() {
  if (suspects_.empty()) return;
  const auto now = Clock::now();
  std::erase_if(suspects_, [&](const std::pair<int, Clock::time_point>& s) {
    PeerState& state = peers_[s.first].state;
    if (state.departed || state.failure != UCS_OK) {
      state.suspect = false;  // a goodbye or news settled it
      return true;
    }
    if (now - s.second < options_.loss_grace) return false;
    state.suspect = false;
    state.failure = state.failure_seen;
    state.reported_by = -1;
    note_absent(s.first, false);
    return true;
  });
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

void Communicator::on_connect_back(int peer, const std::string& address) {
  if (!needs_endpoint(peer)) return;  // connected already, or gone
  try {
    open_endpoint(peers_[peer], address);
  } catch (const std::exception&) {
    // Only our goodbye to it depends on this connection; an operation
    // that needs the peer connects through the store and reports there.
  }
}

void Communicator::on_news(int sender, const AbsenceNewsItem& item) {
  const int peer = item.peer;
  if (peer < 0 || peer >= size_ || peer == rank_ || sender == peer) return;
  if (item.departed != 0) {
    on_goodbye(peer, item.completed_through);
    return;
  }
  PeerState& state = peers_[peer].state;
  if (state.absent()) return;  // what we know ourselves stands
  state.failure = item.failure < 0 ? static_cast<ucs_status_t>(item.failure) : UCS_ERR_UNREACHABLE;
  state.reported_by = sender;
  note_absent(peer, false);
}

void Communicator::note_absent(int peer, bool was_absent) {
  liveness_.forget(peer);
  close_offers_to(peer);
  near_->close_to(peer);
  if (!was_absent) absent_.push_back(peer);
  newly_absent_.push_back(peer);
}

void Communicator::pass_on_absence(const Operation& op) {
  const int peer = op.failed_for_absent_peer();
  if (peer < 0 || op.collective_sequence() < 0) return;
  PeerState& state = peers_[peer].state;
  bool& told = state.departed ? state.told_departed : state.told_lost;
  if (told) return;
  told = true;
  AbsenceNewsItem item;
  item.peer = peer;
  item.departed = state.departed ? 1 : 0;
  item.completed_through = state.completed_through;
  item.failure = static_cast<int32_t>(state.failure);
  std::vector<ucp_ep_h> endpoints;
  for (const Peer& p : peers_) {
    if (p.endpoint != nullptr && p.rank != rank_ && p.rank != peer && !p.state.absent()) {
      endpoints.push_back(p.endpoint);
    }
  }
  news_.tell(*worker_, endpoints, item);
}

void Communicator::record_completion(int64_t sequence) {
  // Failed ones count too: the count is of collectives this rank is done
  // with, and the goodbye leaves out those that failed (first_failed_).
  if (sequence <= completed_through_) return;
  if (sequence == completed_through_ + 1 && completed_ahead_.empty()) {
    completed_through_ = sequence;  // the usual case: in order
    return;
  }
  completed_ahead_.insert(sequence);
  while (!completed_ahead_.empty() && *completed_ahead_.begin() == completed_through_ + 1) {
    completed_through_ = *completed_ahead_.begin();
    completed_ahead_.erase(completed_ahead_.begin());
  }
}

std::vector<ucp_ep_h> Communicator::endpoints_except(int a, int b) const {
  std::vector<ucp_ep_h> endpoints;
  for (const Peer& p : peers_) {
    if (p.endpoint != nullptr && p.rank != rank_ && p.rank != a && p.rank != b &&
        !p.state.absent()) {
      endpoints.push_back(p.endpoint);
    }
  }
  return endpoints;
}

void Communicator::on_finished(Operation& op) {
  const int64_t sequence = op.collective_sequence();
  record_completion(sequence);
  pass_on_absence(op);
  if (sequence < 0 || op.succeeded()) return;
  first_failed_ = std::min(first_failed_, sequence);
  // A lost or departed peer reaches the others as news of its absence; a
  // failure heard of from a peer has been passed on already.
  if (op.failed_for_absent_peer() >= 0 || sequence >= broken_from_) return;
  break_collectives(sequence, rank_, op.failure(),
                    op.description() + " failed on rank " + std::to_string(rank_) + ": " +
                        op.failure_cause(),
                    -1);
}

std::string Communicator::broken_group_error(const Operation& op) const {
  if (op.collective_sequence() == broken_from_ && broken_origin_ != rank_) return broken_;
  return op.description() + " failed: the group is broken (" + broken_ +
         "); collectives need a new group";
}

void Communicator::break_collectives(int64_t sequence, int origin, const std::string& why,
                                     const std::string& news, int heard_from) {
  broken_from_ = sequence;
  broken_origin_ = origin;
  broken_ = why;
  for (auto& op : active_) {
    if (op->finished() || op->collective_sequence() < sequence) continue;
    std::string error = broken_group_error(*op);
    if (origin != rank_ && op->collective_sequence() == sequence) {
      // What this rank still waited for, beside what the origin did: the
      // ranks' messages together lead to one that is stuck.
      const std::vector<int> awaited = op->awaited_peers();
      std::string ranks;
      for (int r : awaited) ranks += (ranks.empty() ? "" : ", ") + std::to_string(r);
      if (!ranks.empty()) {
        error += "; rank " + std::to_string(rank_) + " was waiting for rank" +
                 (awaited.size() > 1 ? "s " : " ") + ranks;
      }
    }
    op->abandon(*this, error);
    on_finished(*op);
  }
  failures_.tell(*worker_, endpoints_except(heard_from, origin), sequence, origin, news);
  // No receive will take what peers sent for these collectives; taking it
  // lets their sends finish. Messages of earlier collectives stay: this
  // rank may still be in one of them, or not have entered it yet.
  for (const TagBlock& block : collective_tags_from(static_cast<uint32_t>(sequence))) {
    for (ucp_tag_t offer : drain_.drop_waiting(*worker_, block.tag, block.mask)) {
      answer_offer(tag_sender(offer), offer);
    }
  }
}

void Communicator::on_collective_failure(int sender, const CollectiveFailureItem& item) {
  if (item.origin < 0 || item.origin >= size_ || item.origin == rank_ || item.sequence < 0) return;
  if (item.sequence >= broken_from_) return;  // known, or an earlier one failed
  break_collectives(item.sequence, item.origin, item.message(), item.message(), sender);
}

void Communicator::break_pair(int peer, const std::string& reason) {
  PeerState& state = peers_[peer].state;
  if (!state.pair_broken.empty()) return;
  state.pair_broken = reason;
  for (auto& op : active_) {
    if (op->finished() || !op->point_to_point_with(peer)) continue;
    op->abandon(*this, op->description() + " failed: " + reason);
    on_finished(*op);
  }
  drain_.drop_waiting(*worker_, sender_bits(peer), kPointToPointFromSenderMask);
}

void Communicator::on_pair_break(int sender, const PairBreakItem& item) {
  if (sender < 0 || sender >= size_ || sender == rank_) return;
  const std::string who = "rank " + std::to_string(sender);
  break_pair(sender, "point-to-point with " + who + " is broken: " + who + " gave up on its " +
                         (item.was_send != 0 ? "send to" : "receive from") + " this rank (tag " +
                         std::to_string(item.tag) + ") after " + std::to_string(item.waited_ms) +
                         " ms while UCX still held its message; make a new group");
}

uint32_t Communicator::next_collective_sequence() {
  return static_cast<uint32_t>(++collective_sequence_);
}

bool Communicator::usual_for_now(uint32_t sequence, int peer) const {
  // A peer not yet connected is connected (and asked to connect back) by
  // an operation; one that is absent or suspect is judged there, and so is
  // a broken group.
  const Peer& p = peers_[peer];
  return worker_ && static_cast<int64_t>(sequence) < broken_from_ && p.endpoint != nullptr &&
         !p.state.absent() && !p.state.suspect;
}

bool Communicator::complete_now(uint32_t sequence, const ImmediateTransfer& t) {
  if (t.length > kImmediateLimit) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  // Once as things stand, and once more after a round of progress: a rank
  // that calls again at once finds its message still on its way in, or
  // its peer's queue full, more often than not.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!usual_for_now(sequence, t.peer)) return false;
    bool done;
    const bool near = moves_near(t.kind, t.peer, t.tag, t.length);
    if (t.kind == Transfer::Kind::send) {
      done = near ? near_->send_now(t.peer, t.tag, t.buffer, t.length)
                  : worker_->send_now(peers_[t.peer].endpoint, t.buffer, t.length, t.tag);
    } else {
      const Worker::Arrival arrival = near ? near_->receive_now(t.peer, t.tag, t.buffer, t.length)
                                           : worker_->receive_now(t.buffer, t.length, t.tag);
      // A message of another length fails the operation's receive at once.
      if (arrival == Worker::Arrival::other_length) return false;
      done = arrival == Worker::Arrival::taken;
    }
    if (done) {
      record_completion(sequence);
      return true;
    }
    if (attempt == 0) progress_locked();
  }
  return false;
}

bool Communicator::complete_all_now(uint32_t sequence, c10::ArrayRef<ImmediateTransfer> transfers) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const ImmediateTransfer& t : transfers) {
    if (t.kind == Transfer::Kind::recv) near_->fetch_next(t.peer);
  }
  // Once as things stand, and once more after a round of progress, as for
  // a lone transfer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool ready = true;
    for (const ImmediateTransfer& t : transfers) {
      if (!usual_for_now(sequence, t.peer) || !moves_near(t.kind, t.peer, t.tag, t.length)) {
        return false;
      }
      ready = ready && (t.kind == Transfer::Kind::send ? near_->has_room(t.peer, t.length)
                                                       : near_->ready(t.peer, t.tag, t.length));
    }
    if (ready) {
      for (const ImmediateTransfer& t : transfers) {
        if (t.kind == Transfer::Kind::send) {
          near_->send_now(t.peer, t.tag, t.buffer, t.length);
        } else {
          near_->receive_now(t.peer, t.tag, t.buffer, t.length);
        }
      }
      record_completion(sequence);
      return true;
    }
    if (attempt == 0) progress_locked();
  }
  return false;
}

ExchangeOutcome Communicator::exchange_now(uint32_t sequence, const ImmediateTransfer& send,
                                           const ImmediateTransfer& recv) {
  if (send.length > kImmediateLimit || recv.length > kImmediateLimit) {
    return ExchangeOutcome::nothing_done;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (!usual_for_now(sequence, send.peer)) return ExchangeOutcome::nothing_done;
  const bool sent =
      moves_near(send.kind, send.peer, send.tag, send.length)
          ? near_->send_now(send.peer, send.tag, send.buffer, send.length)
          : worker_->send_now(peers_[send.peer].endpoint, send.buffer, send.length, send.tag);
  if (!sent) return ExchangeOutcome::nothing_done;
  const bool receive_near = moves_near(recv.kind, recv.peer, recv.tag, recv.length);
  // The peer's part is about one message's latency behind ours when both
  // call together: a few microseconds of progress at the most. A rank that
  // shares its core lets the peer run instead.
  constexpr int kRoundsForThePeersPart = 64;
  const int rounds = shares_cores_ ? 1 : kRoundsForThePeersPart;
  for (int round = 0; round < rounds; ++round) {
    const Worker::Arrival arrival =
        receive_near ? near_->receive_now(recv.peer, recv.tag, recv.buffer, recv.length)
                     : worker_->receive_now(recv.buffer, recv.length, recv.tag);
    if (arrival == Worker::Arrival::taken) {
      record_completion(sequence);
      return ExchangeOutcome::done;
    }
    // Its receive, posted at once, takes it and fails naming the peer.
    if (arrival == Worker::Arrival::other_length) break;
    progress_locked();
    // Whatever came in meanwhile (a peer gone, a broken group) is for the
    // operation that finishes the exchange to judge.
    if (!usual_for_now(sequence, recv.peer)) break;
  }
  return ExchangeOutcome::sent;
}

bool Communicator::finished(const Operation& op) {
  std::lock_guard<std::mutex> guard(mutex_);
  return op.finished();
}

std::exception_ptr Communicator::error(const Operation& op) {
  std::lock_guard<std::mutex> guard(mutex_);
  return op.error();
}

void Communicator::abandon(Operation& op, std::chrono::milliseconds waited,
                           const char* limit_name) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!worker_) return;  // the group has left: everything has finished
  progress_locked();  // it may have finished after all
  if (op.finished()) return;
  std::string what = op.description() + " timed out after " + std::to_string(waited.count()) +
                     " ms (" + limit_name + ")";
  if (op.collective_sequence() >= 0) {
    // The ranks it still waits for are where to look: late, stopped, or in
    // another call.
    const std::vector<int> awaited = op.awaited_peers();
    std::string ranks;
    for (int r : awaited) ranks += (ranks.empty() ? "" : ", ") + std::to_string(r);
    if (!ranks.empty()) {
      what += std::string(" waiting for rank") + (awaited.size() > 1 ? "s " : " ") + ranks;
    }
  }
  op.abandon(*this, what);  // withdraws a receive UCX has not matched yet
  // (A receive from any rank that UCX has begun to take cannot say from
  // whom; it is left to fail alone.)
  if (op.collective_sequence() < 0 && op.in_flight() && op.transfers()[0].peer >= 0) {
    // UCX still holds the message: it may arrive later, and the peer must
    // not take it as a new one.
    const Transfer& t = op.transfers()[0];
    const bool was_send = t.kind == Transfer::Kind::send;
    const std::string who = "rank " + std::to_string(t.peer);
    PairBreakItem item;
    item.tag = op.label().tag;
    item.was_send = was_send ? 1 : 0;
    item.waited_ms = waited.count();
    if (t.peer != rank_ && peers_[t.peer].endpoint != nullptr) {
      pair_breaks_.tell(*worker_, peers_[t.peer].endpoint, item, std::chrono::milliseconds(200));
    }
    break_pair(t.peer, "point-to-point with " + who + " is broken: a " +
                           (was_send ? "send to" : "receive from") + " it (tag " +
                           std::to_string(item.tag) + ") timed out after " +
                           std::to_string(waited.count()) +
                           " ms while UCX still held its message; make a new group");
  }
  on_finished(op);
  send_answers_locked();  // its declined offers
}

std::shared_ptr<Operation> Communicator::start(std::shared_ptr<Operation> op) {
  std::shared_ptr<Operation> shared = std::move(op);
  std::unique_lock<std::mutex> lock(mutex_);
  const auto& transfers = shared->transfers();
  const bool point_to_point = shared->collective_sequence() < 0;
  const bool receive = point_to_point && transfers[0].kind == Transfer::Kind::recv;
  const auto needs_connecting = [&] {
    return std::any_of(transfers.begin(), transfers.end(),
                       [this](const Transfer& t) { return needs_endpoint(t.peer); });
  };
  // What peers have said must be known before a receive is posted: it
  // could otherwise take a message whose sender has given up on it (a
  // broken pair). And before a first contact: a peer that has left needs
  // no connection, and one to its closed worker would fail.
  // Most calls find every peer connected: that is asked once.
  const bool connecting = needs_connecting();
  if (receive || connecting) progress_locked(true);
  if (connecting && needs_connecting()) {
    // Connecting may wait on the store, so not under the lock, and other
    // threads' progress goes on meanwhile.
    lock.unlock();
    std::vector<int> peers;
    for (const Transfer& t : transfers) peers.push_back(t.peer);
    std::string not_connected;
    try {
      connect(peers);
    } catch (const std::exception& e) {
      not_connected = without_prefix(e.what());
    }
    lock.lock();
    // A receive needs no endpoint of its own: a message that its sender
    // left behind is still taken.
    if (!not_connected.empty() && !(receive && message_waiting(transfers[0]))) {
      shared->abandon(*this, shared->description() + " failed: " + not_connected);
      on_finished(*shared);
      return shared;
    }
  }
  if (point_to_point && transfers[0].peer >= 0 &&
      !peers_[transfers[0].peer].state.pair_broken.empty()) {
    shared->abandon(*this, shared->description() + " failed: " +
                               peers_[transfers[0].peer].state.pair_broken);
    return shared;
  }
  if (!point_to_point && shared->collective_sequence() >= broken_from_) {
    shared->abandon(*this, broken_group_error(*shared));
    on_finished(*shared);
    return shared;
  }
  advance_locked(*shared);
  if (!shared->finished() || shared->in_flight()) active_.push_back(shared);
  send_answers_locked();  // it may have read an offer that had come
  return shared;
}

void Communicator::advance_locked(Operation& op) {
  const bool was_finished = op.finished();
  op.advance(*this);
  if (was_finished || !op.finished()) return;
  on_finished(op);
}

bool Communicator::progress_locked(bool drain) {
  // A rank with a core of its own polls again at once, so one pass of UCX
  // is enough, and a second would only delay the caller's next send. A
  // rank that shares its core may not run again for a time slice: it takes
  // in everything that has arrived. And a lost endpoint is judged only with
  // every event drained: a departing rank's goodbye may sit behind its
  // disconnect.
  unsigned events = worker_->progress();
  if (drain || shares_cores_ || !newly_absent_.empty() || !suspects_.empty()) {
    while (unsigned n = worker_->progress()) events += n;
  }
  // A control message has come in only if a transfer completed: each
  // listener's receive counts as one. Most polls of a waiting thread find
  // nothing, and skip the listeners.
  const uint64_t ucx_completions = worker_->completions();
  if (ucx_completions != listeners_checked_at_ || !listening_) {
    listening_ = true;
    listeners_checked_at_ = ucx_completions;
    collect_control_messages();
  }
  // After the control messages: what a departing peer wrote before its
  // goodbye is in by the time the goodbye is judged.
  events += near_->poll();
  const uint64_t completions = ucx_completions + near_->completions();
  if (const std::vector<int> ended = liveness_.poll(); !ended.empty()) note_ended(ended);
  judge_suspects();
  // An operation moves only when one of its transfers completed (UCX may
  // complete one without reporting an event), or a peer went.
  const bool absence = !newly_absent_.empty();
  if (events == 0 && !absence && completions == completions_seen_) {
    // A receive that waits this long may wait for an offer it cannot take.
    if (++quiet_rounds_ == kQuietRoundsBeforeWidening) {
      quiet_rounds_ = 0;
      widen_for_offers_locked();
    }
    return false;
  }
  quiet_rounds_ = 0;
  completions_seen_ = completions;
  if (absence) {
    const std::vector<int> absent = std::move(newly_absent_);
    newly_absent_.clear();
    for (auto& op : active_) {
      const bool was_finished = op->finished();
      op->on_peers_absent(*this, absent);
      if (!was_finished && op->finished()) on_finished(*op);
    }
  }
  for (auto& op : active_) advance_locked(*op);
  std::erase_if(active_, [this](const std::shared_ptr<Operation>& op) {
    if (!op->finished()) return false;
    op->decline_offers(*this);  // one that came after it failed
    return !op->in_flight();
  });
  send_answers_locked();
  return true;
}

void Communicator::send_answers_locked() {
  // A peer's offered send is done only once our answer reaches it. UCX
  // holds the answer back while that peer's queue is full (another rank
  // streaming into it), and only our own progress sends it then: a rank
  // that called its part done and went on to wait elsewhere (in Gloo, on
  // the store, in its own work) would leave the peer waiting for good, and
  // the peer would never join it there. A peer that takes its answer is
  // waiting for it, so this is brief; one that is gone fails the send
  // within about the keep-alive interval, the bound here.
  if (!worker_ || pulls_.all_sent()) return;
  const auto deadline = Clock::now() + options_.keepalive_interval;
  while (!pulls_.all_sent() && Clock::now() < deadline) {
    if (worker_->progress() == 0 && shares_cores_) std::this_thread::yield();
  }
}

void Communicator::collect_control_messages() {
  // Before goodbyes: a peer that wrote to its ring before it left said so
  // first.
  near_notes_.collect(*worker_, [this](int sender, const NearNote& note) {
    on_near_note(sender, note);
  });
  // Answers to our offers before goodbyes: a peer answers before it leaves.
  pulls_.collect(
      *worker_,
      [this](int receiver, const ShareRequest& request) { on_share_request(receiver, request); },
      [this](int sender, const PullDone& done) { on_pull_done(sender, done); },
      [this](int sender, const PullIdentity& identity) { on_pull_identity(sender, identity); });
  // News before goodbyes: a rank that failed a collective tells us why
  // before it leaves, and the cause is what our collective should report.
  news_.collect(*worker_, [this](int sender, const AbsenceNewsItem& item) {
    on_news(sender, item);
  });
  failures_.collect(*worker_, [this](int sender, const CollectiveFailureItem& item) {
    on_collective_failure(sender, item);
  });
  pair_breaks_.collect(*worker_, [this](int sender, const PairBreakItem& item) {
    on_pair_break(sender, item);
  });
  farewell_.collect(*worker_, [this](int peer, int64_t completed_through) {
    on_goodbye(peer, completed_through);
  });
  connect_back_.collect(*worker_, [this](int peer, const std::string& address) {
    on_connect_back(peer, address);
  });
}

bool Communicator::test(const Operation& op) { return poll(op, 1); }

bool Communicator::poll(const Operation& op, unsigned rounds, std::exception_ptr* error,
                        bool* active) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Once the group has left, every operation has finished.
  for (unsigned i = 0; worker_ && i < rounds && !op.finished(); ++i) {
    if (progress_locked() && active != nullptr) *active = true;
  }
  if (!op.finished()) return false;
  if (error != nullptr) *error = op.error();
  return true;
}

void Communicator::sleep_until_event(const Operation& op, std::chrono::milliseconds limit) {
  {
    // Another thread's progress may have finished `op` since this one
    // looked, using up the event that would have woken it: look again
    // under the same lock as the arming.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!worker_ || op.finished()) return;
    // A sleeper polls too seldom for the look that progress makes.
    const std::vector<int> ended = liveness_.look(Clock::now());
    if (!ended.empty()) {
      note_ended(ended);
      return;
    }
    // Nothing would wake a receive that waits for a message its sender
    // offered instead.
    if (widen_for_offers_locked()) return;
    if (!near_->prepare_to_sleep()) return;  // a message came in on a ring
    if (!worker_->arm()) return;  // events pending: progress instead
    // Nothing wakes a rank when room frees up on a peer's ring.
    if (near_->sends_waiting()) limit = std::min(limit, std::chrono::milliseconds(1));
  }
  pollfd fd{worker_->event_fd(), POLLIN, 0};
  ::poll(&fd, 1, static_cast<int>(limit.count()));
}

bool Communicator::wait(const Operation& op, std::chrono::milliseconds timeout,
                        std::exception_ptr* error) {
  // A waiting thread first polls flat out, to catch a prompt reply without
  // a system call (unless ranks share cores: then the peer it waits for may
  // need this very core); then polls while yielding the core, so that ranks
  // sharing a core get to answer; and only then sleeps on the wake-up
  // descriptor, so a rank waiting on a slow peer leaves the core alone.
  // Even asleep it wakes now and then: keep-alive and error detection run
  // from progress. The yielding lasts until UCX has been quiet for the
  // budget, not merely since the wait began: a large message between ranks
  // that share a core moves in many steps, each needing the other side,
  // and shared memory does not wake a sleeper when room frees up for the
  // next step.
  const auto spin = shares_cores_ ? std::chrono::microseconds(0) : options_.spin_budget;
  // Taking the lock and reading the clock each cost about as much as a
  // poll: while spinning, poll several times under one lock and one look
  // at the clock. Other threads wait at most that long for the lock.
  constexpr unsigned kPollsPerBatch = 16;
  if (op.finished()) {  // a send that went out at once: no lock needed
    if (error != nullptr) *error = op.error();
    return true;
  }
  bool spinning = spin.count() > 0;
  // The clock is first read once the first polls found nothing: most small
  // operations are done by then.
  Clock::time_point begin;
  Clock::time_point last_activity;
  for (bool first = true;; first = false) {
    bool active = false;
    if (poll(op, spinning ? kPollsPerBatch : 1, error, &active)) return true;
    const auto now = Clock::now();
    if (first) begin = now;
    if (first || active) last_activity = now;
    const auto elapsed = now - begin;
    auto sleep = options_.max_sleep;
    if (timeout.count() > 0) {
      if (elapsed >= timeout) return false;
      sleep = std::min(sleep, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  timeout - elapsed) + std::chrono::milliseconds(1));
    }
    spinning = elapsed < spin;
    if (spinning) continue;
    if (now - last_activity < spin + options_.yield_budget) {
      std::this_thread::yield();
      continue;
    }
    sleep_until_event(op, sleep);
  }
}

}  // namespace orbel::ucx
