#include "rendezvous.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <stdexcept>
#include <thread>

#include "address_frame.hpp"
#include "ucx_status.hpp"

namespace orbel::ucx {
namespace {

using Clock = std::chrono::steady_clock;

// A waiting rank polls the store, first often, then every 50 ms; and now
// and then looks for trouble (an abandoned group, a peer in a group of
// another size, the store's time limit).
constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(50);
constexpr auto kLookInterval = std::chrono::milliseconds(500);
// A peer must be seen stuck in a group of another size this long before we
// call it a disagreement: a legitimately earlier group finishes quickly.
constexpr auto kDisagreementGrace = std::chrono::seconds(2);
// Peers looked at per slice, so a large group arriving slowly does not
// flood the store.
constexpr size_t kPeersLookedAt = 8;
// Store values quoted in a message are cut to this length.
constexpr size_t kQuoteLimit = 400;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A value from the store, printable and bounded, for an error message.
std::string quote(const std::vector<uint8_t>& value) {
  std::string out;
  for (uint8_t c : value) {
    if (out.size() >= kQuoteLimit) {
      out += "...";
      break;
    }
    out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  return out;
}

bool parse_int(const std::string& text, int64_t* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

std::string name_space_of(const std::string& group_name) {
  // The length keeps "a/b" and "a" + "/b..." apart.
  if (group_name.empty()) return "orbel/ucx/unnamed/";
  return "orbel/ucx/named/" + std::to_string(group_name.size()) + ":" + group_name + "/";
}

std::string this_process() {
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);
  std::random_device random;
  const uint64_t nonce = (static_cast<uint64_t>(random()) << 32) ^ random();
  return "host " + std::string(host) + " pid " + std::to_string(::getpid()) + " (" +
         std::to_string(nonce) + ")";
}

std::string rank_list(const std::vector<int>& ranks) {
  std::string out;
  for (size_t i = 0; i < ranks.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ranks[i]);
  }
  return out;
}

}  // namespace

Rendezvous::Rendezvous(c10d::Store& store, int rank, int size, const std::string& group_name)
    : store_(store), rank_(rank), size_(size), name_space_(name_space_of(group_name)) {}

std::string Rendezvous::address_key(int rank) const {
  return key_space_ + "address/" + std::to_string(rank);
}

int64_t Rendezvous::read_epoch(int size) {
  const std::string key = name_space_ + "size" + std::to_string(size) + "/epoch";
  const std::vector<uint8_t> value = store_.compareSet(key, {}, bytes("0"));
  int64_t epoch = 0;
  if (!parse_int(std::string(value.begin(), value.end()), &epoch) || epoch < 0) {
    throw std::runtime_error(std::string(kErrorPrefix) + "rendezvous: the group counter " + key +
                             " holds \"" + quote(value) + "\", not a count");
  }
  return epoch;
}

void Rendezvous::fail(const std::string& problem) {
  throw std::runtime_error(std::string(kErrorPrefix) + "rendezvous of rank " +
                           std::to_string(rank_) + " of " + std::to_string(size_) + ": " + problem);
}

void Rendezvous::abandon(std::string reason) {
  // Our own messages lose their prefix: the reader adds its own.
  const std::string own = std::string(kErrorPrefix) + "rendezvous";
  if (reason.rfind(own, 0) == 0 && reason.find(": ") != std::string::npos) {
    reason.erase(0, reason.find(": ") + 2);
  }
  // Best effort: the store may be what failed. The first reason stays;
  // later ones only echo it.
  try {
    store_.compareSet(key_space_ + "abandoned", {},
                      bytes("rank " + std::to_string(rank_) + ": " + reason));
  } catch (const std::exception&) {
  }
}

void Rendezvous::claim_rank() {
  const std::string key = key_space_ + "claim/" + std::to_string(rank_);
  const std::vector<uint8_t> holder = store_.compareSet(key, {}, bytes(identity_));
  if (holder != bytes(identity_)) {
    const std::string problem = "rank " + std::to_string(rank_) +
                                " is claimed by another process (" + quote(holder) +
                                ") as well as by this one (" + identity_ + "): two processes were "
                                "given rank " + std::to_string(rank_) +
                                ", or a process of an earlier run that never finished holds it";
    abandon(problem);
    fail(problem);
  }
  // Where we are, for peers that wait for us in a group of another size.
  store_.set(name_space_ + "rank" + std::to_string(rank_),
             bytes(std::to_string(size_) + " " + std::to_string(epoch_)));
}

std::vector<std::string> Rendezvous::exchange(const std::string& own_address) {
  identity_ = this_process();
  epoch_ = read_epoch(size_);
  key_space_ = name_space_ + "size" + std::to_string(size_) + "/epoch" + std::to_string(epoch_) + "/";
  claim_rank();

  std::vector<std::string> addresses(size_);
  try {
    look_for_trouble({});
    store_.set(address_key(rank_), make_address_frame(own_address, rank_, size_));
    await_addresses();
    for (int r = 0; r < size_; ++r) {
      addresses[r] = r == rank_ ? own_address
                                : read_address_frame(store_.get(address_key(r)), r, size_);
    }
    // A peer may have given up after publishing its address.
    look_for_trouble({});
  } catch (const std::exception& e) {
    abandon(e.what());
    retract();
    throw;
  }
  if (rank_ == 0) {
    // Every rank has read the counter: the next group of this size gets
    // the next key space. No rank leaves before rank 0's handshake.
    const std::string epoch_key = name_space_ + "size" + std::to_string(size_) + "/epoch";
    store_.compareSet(epoch_key, bytes(std::to_string(epoch_)), bytes(std::to_string(epoch_ + 1)));
  }
  return addresses;
}

void Rendezvous::await_addresses() {
  std::vector<int> missing;
  for (int r = 0; r < size_; ++r) {
    if (r != rank_) missing.push_back(r);
  }
  // Polled rather than waited on: a store's wait cannot be interrupted to
  // look for trouble, and TCPStore logs every wait that times out.
  const auto limit = store_.getTimeout();
  const auto begin = Clock::now();
  auto next_look = begin + kLookInterval;
  auto pause = kFirstPause;
  for (;;) {
    while (!missing.empty() && store_.check({address_key(missing.front())})) {
      missing.erase(missing.begin());
      pause = kFirstPause;
    }
    if (missing.empty()) return;
    const auto now = Clock::now();
    if (now >= next_look) {
      std::erase_if(missing, [&](int r) { return store_.check({address_key(r)}); });
      if (missing.empty()) return;
      look_for_trouble(missing);
      if (limit.count() > 0 && now - begin >= limit) {
        fail((missing.size() == 1 ? "rank " : "ranks ") + rank_list(missing) +
             (missing.size() == 1 ? " has" : " have") +
             " not arrived within the store's time limit of " + std::to_string(limit.count()) +
             " ms (key space " + key_space_ + ")");
      }
      next_look = now + kLookInterval;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

void Rendezvous::look_for_trouble(const std::vector<int>& missing) {
  const std::string abandoned = key_space_ + "abandoned";
  if (store_.check({abandoned})) {
    fail("the group was abandoned by " + quote(store_.get(abandoned)));
  }
  const auto now = Clock::now();
  for (size_t i = 0; i < missing.size() && i < kPeersLookedAt; ++i) {
    const int peer = missing[i];
    int peer_size = 0;
    if (!in_unfinished_group_without_us(peer, &peer_size)) {
      stuck_.erase(peer);
      continue;
    }
    const std::string where = std::to_string(peer_size);
    auto it = stuck_.find(peer);
    if (it == stuck_.end() || it->second.where != where) {
      stuck_[peer] = Stuck{where, now};
    } else if (now - it->second.since >= kDisagreementGrace) {
      fail("rank " + std::to_string(peer) + " is joining a group of " + where +
           " ranks, this rank a group of " + std::to_string(size_) +
           ": the ranks disagree on the group's size");
    }
  }
}

// Whether `peer` waits in a group of another size that needs our rank and
// that we have not joined: then it and we wait for each other forever.
bool Rendezvous::in_unfinished_group_without_us(int peer, int* peer_size) {
  const std::string where_key = name_space_ + "rank" + std::to_string(peer);
  if (!store_.check({where_key})) return false;
  const std::vector<uint8_t> where = store_.get(where_key);
  const std::string text(where.begin(), where.end());
  const size_t space = text.find(' ');
  int64_t size = 0, epoch = 0;
  if (space == std::string::npos || !parse_int(text.substr(0, space), &size) ||
      !parse_int(text.substr(space + 1), &epoch)) {
    return false;
  }
  if (size == size_ || size <= rank_ || size > INT32_MAX) return false;
  if (read_epoch(static_cast<int>(size)) != epoch) return false;  // that group is done
  const std::string their_space =
      name_space_ + "size" + std::to_string(size) + "/epoch" + std::to_string(epoch) + "/";
  if (store_.check({their_space + "claim/" + std::to_string(rank_)})) return false;
  *peer_size = static_cast<int>(size);
  return true;
}

void Rendezvous::retract() {
  // Only tidying: every peer is connected by now, and the store's server
  // (rank 0's process) may already be gone.
  try {
    store_.deleteKey(address_key(rank_));
  } catch (const std::exception&) {
  }
}

}  // namespace orbel::ucx
