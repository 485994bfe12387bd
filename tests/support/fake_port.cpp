/*
 * Simulates a group of ranks in one process, with message arrival decided by the caller instead of
 * a transport. Posting a send copies its bytes onto a link queue held by the receiving rank's
 * port, where they stay until deliver() is called for that link. Delivery then completes the
 * oldest matching posted receive, or parks the message until a matching receive is posted. A test
 * can thus interleave links in whatever order it likes, while each link itself stays first in,
 * first out.
 */
#include "support/fake_port.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orbel::ucx::testing {
namespace {

struct Message {
  ucp_tag_t tag;
  std::vector<unsigned char> bytes;
};

bool matches(const Transfer& receive, ucp_tag_t tag) {
  // Only bits set in the receive's mask count: with mask 0x0F, a receive for 0x25 takes a message
  // tagged 0x15, since both reduce to 0x05.
  return (tag & receive.tag_mask) == (receive.tag & receive.tag_mask);
}

// What the worker's receive callback records.
void complete_receive(Transfer& t, const Message& m) {
  // A message longer than the buffer is consumed but not copied, not even in part: 32 bytes into a
  // 24-byte receive leave the buffer and sender_tag as they were.
  if (m.bytes.size() > t.length) {
    t.status = UCS_ERR_MESSAGE_TRUNCATED;
    t.received = 0;
  } else {
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!m.bytes.empty()) std::memcpy(t.buffer, m.bytes.data(), m.bytes.size());
    t.status = UCS_OK;
    t.received = m.bytes.size();
    t.sender_tag = m.tag;
  }
  t.done = true;
  t.request = nullptr;
}

}  // namespace

class FakeNetwork::RankPort final : public Port {
 public:
  RankPort(FakeNetwork& net, int rank)
      : net_(net), rank_(rank), peers_(net.size()), travelling_(net.size()) {}

  const PeerState& peer(int rank) const override { return peers_.at(rank); }
  int group_size() const override { return static_cast<int>(peers_.size()); }
  const std::vector<int>& absent_peers() const override { return absent_; }

  void post(Transfer& t) override {
    t.posted = true;
    if (t.kind == Transfer::Kind::send) {
      const PeerState& to = peers_.at(t.peer);
      if (to.absent()) {
        // An absent peer may carry no error of its own; the fallback keeps the send from reporting
        // success.
        t.status = to.failure != UCS_OK ? to.failure : UCS_ERR_CONNECTION_RESET;
      } else {
        const auto* data = static_cast<const unsigned char*>(t.buffer);
        Message m{t.tag, {}};
        if (t.length > 0) m.bytes.assign(data, data + t.length);
        net_.ports_.at(t.peer)->travelling_[rank_].push_back(std::move(m));
        t.status = UCS_OK;
      }
      t.done = true;  // sent eagerly, as UCX does with small messages
      return;
    }
    // Parked messages are searched in arrival order before the receive is queued, so a pending
    // receive never coexists with a parked message that matches it.
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const Message& m) { return matches(t, m.tag); });
    if (it != waiting_.end()) {
      complete_receive(t, *it);
      waiting_.erase(it);
      return;
    }
    t.request = &t;  // any non-null handle: UCX holds the receive
    receives_.push_back(&t);
  }

  bool message_waiting(const Transfer& t) override {
    return std::any_of(waiting_.begin(), waiting_.end(),
                       [&](const Message& m) { return matches(t, m.tag); });
  }

  // Its ranks never offer a message to read: they share no memory.
  std::string take_offer(Transfer&) override { return "no memory to read in a fake network"; }
  void decline_offer(Transfer&) override {}
  bool widen_for_offer(Transfer&) override { return false; }

  void cancel(Transfer& t) override {
    // A receive that has already completed is no longer listed, so cancelling it leaves its result
    // untouched.
    auto it = std::find(receives_.begin(), receives_.end(), &t);
    if (it == receives_.end()) return;
    receives_.erase(it);
    t.status = UCS_ERR_CANCELED;
    t.received = 0;
    t.done = true;
    t.request = nullptr;
  }

  void arrive(int sender) {
    std::deque<Message>& link = travelling_.at(sender);
    if (link.empty()) throw std::logic_error("no message travels on that link");
    Message m = std::move(link.front());
    link.pop_front();
    auto it = std::find_if(receives_.begin(), receives_.end(),
                           [&](Transfer* t) { return matches(*t, m.tag); });
    if (it == receives_.end()) {
      waiting_.push_back(std::move(m));
      return;
    }
    Transfer* t = *it;
    receives_.erase(it);
    complete_receive(*t, m);
  }

  FakeNetwork& net_;
  int rank_;
  std::vector<PeerState> peers_;
  std::vector<int> absent_;
  std::vector<std::deque<Message>> travelling_;  // by sender
  std::deque<Message> waiting_;                  // arrived, not yet received
  // These are borrowed pointers: a Transfer must stay alive at the same address until it completes
  // or is cancelled.
  std::vector<Transfer*> receives_;              // posted, in posting order
};

FakeNetwork::FakeNetwork(int size) {
  // The slots come first because each RankPort's constructor asks the network for its size.
  for (int r = 0; r < size; ++r) ports_.push_back(nullptr);
  for (int r = 0; r < size; ++r) ports_[r] = std::make_unique<RankPort>(*this, r);
}

FakeNetwork::~FakeNetwork() = default;

Port& FakeNetwork::port(int rank) { return *ports_.at(rank); }

// Pairs are (receiver, sender), the argument order of deliver(): a message from rank 2 to rank 0
// is listed as {0, 2}.
std::vector<std::pair<int, int>> FakeNetwork::links_in_flight() const {
  std::vector<std::pair<int, int>> links;
  for (int r = 0; r < size(); ++r) {
    for (int s = 0; s < size(); ++s) {
      if (!ports_[r]->travelling_[s].empty()) links.emplace_back(r, s);
    }
  }
  return links;
}

void FakeNetwork::deliver(int receiver, int sender) { ports_.at(receiver)->arrive(sender); }

size_t FakeNetwork::unmatched(int rank) const {
  const RankPort& p = *ports_.at(rank);
  size_t n = p.waiting_.size();
  for (const auto& link : p.travelling_) n += link.size();
  return n;
}

size_t FakeNetwork::receives_pending(int rank) const { return ports_.at(rank)->receives_.size(); }

// Changes only what the other ranks see from now on: messages already travelling can still be
// delivered, and pending receives stay pending until matched or cancelled.
void FakeNetwork::make_absent(int rank, const PeerState& state) {
  for (int r = 0; r < size(); ++r) {
    if (r == rank) continue;
    ports_[r]->peers_.at(rank) = state;
    ports_[r]->absent_.push_back(rank);
  }
}

}  // namespace orbel::ucx::testing
