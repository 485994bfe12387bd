#include "rendezvous.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <c10/util/Exception.h>

#include "address_frame.hpp"
#include "host_cores.hpp"
#include "ucx_status.hpp"

namespace orbel::ucx {
namespace {

using Clock = std::chrono::steady_clock;

// A waiting rank polls the store, first often, then less and less; the
// longest pause grows with the group, so that all its waiting ranks
// together keep within a fraction of what one store server answers (some
// 100,000 requests a second), while a small group still notices promptly.
// Now and then it also looks for trouble (an abandoned group, a peer in a
// group of another size, the store's time limit).
constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kPausePerRank = std::chrono::microseconds(100);
constexpr auto kShortestLongestPause = std::chrono::milliseconds(2);
constexpr auto kLongestLongestPause = std::chrono::milliseconds(500);
constexpr auto kLookInterval = std::chrono::milliseconds(500);
// A peer must be seen stuck in a group of another size this long before we
// call it a disagreement: a legitimately earlier group finishes quickly.
constexpr auto kDisagreementGrace = std::chrono::seconds(2);
// Peers looked at per slice, so a large group arriving slowly does not
// flood the store.
constexpr size_t kPeersLookedAt = 8;
// Claims rank 0 checks per look while it waits for every rank to join.
constexpr size_t kClaimsScanned = 256;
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

std::string host_name() {
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);
  return host;
}

std::string this_process() {
  const std::string host = host_name();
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

std::string Rendezvous::claim_key(int rank) const {
  return key_space_ + "claim/" + std::to_string(rank);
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
  const std::string key = claim_key(rank_);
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

void Rendezvous::enter_key_space() {
  epoch_ = read_epoch(size_);
  key_space_ = name_space_ + "size" + std::to_string(size_) + "/epoch" + std::to_string(epoch_) + "/";
}

void Rendezvous::join(const std::string& own_address) {
  identity_ = this_process();
  enter_key_space();
  claim_rank();
  try {
    look_for_trouble({});
    store_.set(address_key(rank_), make_address_frame(own_address, rank_, size_));
    host_key_ = key_space_ + "host/" + host_name();
    ranks_here_at_join_ = store_.add(host_key_, 1);
    own_cpus_ = own_cpus_line();
    store_.append(host_key_ + "/cpus", bytes(own_cpus_));
    // Counted in only now: rank 0 moves the counter on once all are, and
    // every rank has read it by then.
    store_.add(key_space_ + "joined", 1);
  } catch (const std::exception& e) {
    abandon(e.what());
    throw;
  }
}

void Rendezvous::give_up(const std::string& reason) noexcept {
  try {
    // The others still wait in this key space: rank 0 moves the counter
    // on only once every rank, this one included, has joined.
    enter_key_space();
    abandon(reason);
  } catch (const std::exception&) {
  }
}

std::vector<std::string> Rendezvous::fetch(const std::vector<int>& peers,
                                           const std::function<void()>& between_polls) {
  std::vector<std::string> keys;
  for (int peer : peers) keys.push_back(address_key(peer));
  std::vector<std::string> addresses;
  try {
    // Once the group is up every address is there: one request.
    if (!store_.check(keys)) await_addresses(peers, between_polls);
    const std::vector<std::vector<uint8_t>> values = store_.multiGet(keys);
    for (size_t i = 0; i < peers.size(); ++i) {
      addresses.push_back(read_address_frame(values[i], peers[i], size_));
    }
  } catch (const c10::Error& e) {
    // The store itself failed; most likely the rank that served it has
    // left. Torch's own text carries a stack trace: keep its first line.
    std::string cause = e.what_without_backtrace();
    cause = cause.substr(0, cause.find('\n'));
    std::string wanted;
    for (int peer : peers) wanted += (wanted.empty() ? "" : ", ") + std::to_string(peer);
    fail("cannot read the address of rank" + std::string(peers.size() > 1 ? "s " : " ") + wanted +
         ": the store is gone (" + cause + "); a rank can reach a peer it was not yet connected "
         "to only while the store is served");
  } catch (const std::exception& e) {
    abandon(e.what());
    throw;
  }
  return addresses;
}

int64_t Rendezvous::ranks_on_this_host() {
  // Asked once the first barrier is done, when a rank that serves the
  // store may already have finished with the group and taken the store
  // down with it. The count is a hint, and the one seen on joining is a
  // lower bound of it.
  try {
    return store_.add(host_key_, 0);
  } catch (const std::exception&) {
    return ranks_here_at_join_;
  }
}

int Rendezvous::cores_of_this_host() {
  // Read when the host count is, and for the same reason never fails.
  try {
    const std::vector<uint8_t> lines = store_.get(host_key_ + "/cpus");
    return cpus_named(std::string(lines.begin(), lines.end()));
  } catch (const std::exception&) {
    return cpus_named(own_cpus_);
  }
}

class Rendezvous::Poll {
 public:
  Poll(c10d::Store& store, int group_size)
      : limit_(store.getTimeout()),
        begin_(Clock::now()),
        next_look_(begin_ + kLookInterval),
        longest_(std::clamp<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kPausePerRank * group_size),
            kShortestLongestPause, kLongestLongestPause)) {}

  // Waits a little before the next poll, keeping `between_polls` going;
  // true when it is time to look for trouble as well.
  bool pause(const std::function<void()>& between_polls) {
    const auto until = Clock::now() + pause_;
    do {
      if (between_polls) between_polls();
      std::this_thread::sleep_for(std::min<Clock::duration>(pause_, kFirstPause));
    } while (Clock::now() < until);
    pause_ = std::min(pause_ * 2, longest_);
    const auto now = Clock::now();
    if (now < next_look_) return false;
    next_look_ = now + kLookInterval;
    return true;
  }
  void progressed() { pause_ = kFirstPause; }
  bool out_of_time() const { return limit_.count() > 0 && Clock::now() - begin_ >= limit_; }

 private:
  const std::chrono::milliseconds limit_;
  const Clock::time_point begin_;
  Clock::time_point next_look_;
  const std::chrono::milliseconds longest_;
  std::chrono::milliseconds pause_ = kFirstPause;
};

void Rendezvous::not_arrived(const std::vector<int>& missing, int64_t more) {
  const size_t count = missing.size() + static_cast<size_t>(more);
  std::string who = (count == 1 ? "rank " : "ranks ") + rank_list(missing);
  if (more > 0) who += (missing.empty() ? "" : " and ") + std::to_string(more) + " more";
  fail(who + (count == 1 ? " has" : " have") + " not arrived within the store's time limit of " +
       std::to_string(store_.getTimeout().count()) + " ms (key space " + key_space_ + ")");
}

void Rendezvous::await_addresses(std::vector<int> missing,
                                 const std::function<void()>& between_polls) {
  // Polled rather than waited on: a store's wait cannot be interrupted to
  // look for trouble, and TCPStore logs every wait that times out.
  Poll poll(store_, size_);
  for (;;) {
    while (!missing.empty() && store_.check({address_key(missing.front())})) {
      missing.erase(missing.begin());
      poll.progressed();
    }
    if (missing.empty()) return;
    if (!poll.pause(between_polls)) continue;
    std::erase_if(missing, [&](int r) { return store_.check({address_key(r)}); });
    if (missing.empty()) return;
    look_for_trouble(missing);
    if (poll.out_of_time()) not_arrived(missing, 0);
  }
}

void Rendezvous::await_everyone(const std::function<void()>& between_polls) {
  const std::string joined_key = key_space_ + "joined";
  Poll poll(store_, size_);
  int64_t joined = store_.add(joined_key, 0);
  // Which ranks are missing, found a slice at a time so that a large group
  // arriving slowly does not flood the store.
  std::set<int> missing;
  int next_scanned = 0;
  while (joined < size_) {
    if (poll.pause(between_polls)) {
      std::erase_if(missing, [&](int r) { return store_.check({claim_key(r)}); });
      for (size_t n = 0; n < kClaimsScanned && next_scanned < size_; ++n, ++next_scanned) {
        if (!store_.check({claim_key(next_scanned)})) missing.insert(next_scanned);
      }
      const std::vector<int> known(missing.begin(), missing.end());
      look_for_trouble(known);
      if (poll.out_of_time()) {
        const int64_t unnamed = std::max<int64_t>(0, size_ - joined - static_cast<int64_t>(known.size()));
        not_arrived(known, next_scanned < size_ ? unnamed : 0);
      }
    }
    const int64_t now = store_.add(joined_key, 0);
    if (now != joined) poll.progressed();
    joined = now;
  }
  const std::string epoch_key = name_space_ + "size" + std::to_string(size_) + "/epoch";
  store_.compareSet(epoch_key, bytes(std::to_string(epoch_)), bytes(std::to_string(epoch_ + 1)));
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

}  // namespace orbel::ucx
