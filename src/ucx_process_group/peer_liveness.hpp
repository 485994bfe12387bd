#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace orbel::ucx {

struct PullIdentity;

// UCX's shared-memory transports take a peer for alive while its pid is
// in /proc with the start time it had, and so it is for a process that
// was killed but not yet reaped (a zombie): a rank whose parent does not
// wait for it at once (torchrun between its checks) would leave its peers
// waiting for ever. Here a peer on this host is looked up in /proc now
// and then, and one whose process has ended counts as lost.

// The start time of this process (/proc/self/stat's 22nd field), or 0
// when /proc does not show this process under its own pid (a /proc of
// another pid namespace): a pid read there would mean another process.
uint64_t own_start_time();

// Whether process `pid`, which started at `start_time`, has ended: its
// pid is gone from /proc, belongs to a process started at another time
// (reused), or is a zombie (Z with no thread left; a leader thread that
// exited while others run shows Z too) or dead (X). A stopped process
// (T) is alive. Only for a pid of this process's own pid namespace.
bool process_ended(uint64_t pid, uint64_t start_time);

// Whether `peer`'s pid means the same process here: same kernel, same
// host name and IPC namespaces (ranks apart in them count as on other
// hosts, as in a job emulating several machines on one), same pid
// namespace, and a start time known on both sides.
bool pid_means_the_same_here(const PullIdentity& peer);

// The peers on this host whose processes are watched, and when they were
// last looked at: at most once per interval (UCX's keep-alive).
class PeerLiveness {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PeerLiveness(std::chrono::milliseconds interval) : interval_(interval) {}

  void watch(int rank, uint64_t pid, uint64_t start_time);
  // A peer known absent needs no more looks.
  void forget(int rank);

  // Cheap enough for every round of progress: only one call in
  // kRoundsPerLook reads the clock, and only when peers are watched.
  // The ranks found ended meanwhile (forgotten from then on), usually none.
  std::vector<int> poll() {
    if (watched_.empty() || ++rounds_ < kRoundsPerLook) return {};
    return look(Clock::now());
  }
  // The same for a thread about to sleep, which polls too seldom to count.
  std::vector<int> look(Clock::time_point now);

 private:
  struct Watched {
    int rank;
    uint64_t pid;
    uint64_t start_time;
  };
  static constexpr unsigned kRoundsPerLook = 1024;

  const std::chrono::milliseconds interval_;
  std::vector<Watched> watched_;
  unsigned rounds_ = 0;
  Clock::time_point last_look_{};
};

}  // namespace orbel::ucx
