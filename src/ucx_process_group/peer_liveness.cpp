#include "peer_liveness.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "memory_pull.hpp"

namespace orbel::ucx {
namespace {

// What /proc/PID/stat says of a process that still has a pid.
struct Stat {
  char state = '?';
  uint64_t threads = 0;
  uint64_t start_time = 0;
};

enum class Lookup { found, gone, unreadable };

// Reads /proc/`which`/stat. The command name (second field) may hold
// spaces and parentheses, so the fields are counted from its last ')'.
Lookup read_stat(const std::string& which, Stat& out) {
  const std::string path = "/proc/" + which + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? Lookup::gone : Lookup::unreadable;
  char text[1024];
  ssize_t n;
  do {
    n = ::read(fd, text, sizeof(text) - 1);
  } while (n < 0 && errno == EINTR);
  const int read_error = n < 0 ? errno : 0;
  ::close(fd);
  // The pid went between the open and the read.
  if (n < 0) return read_error == ESRCH ? Lookup::gone : Lookup::unreadable;
  text[n] = '\0';
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return Lookup::unreadable;
  const char* const end = text + n;
  // Field 3 (the state) follows ") "; field 20 is the thread count and
  // field 22 the start time.
  int field = 2;
  ++p;
  while (p < end) {
    while (p < end && *p == ' ') ++p;
    const char* word = p;
    while (p < end && *p != ' ' && *p != '\n') ++p;
    if (word == p) break;
    ++field;
    if (field == 3) out.state = *word;
    if (field == 20) std::from_chars(word, p, out.threads);
    if (field == 22) {
      const auto result = std::from_chars(word, p, out.start_time);
      return result.ec == std::errc() ? Lookup::found : Lookup::unreadable;
    }
  }
  return Lookup::unreadable;
}

}  // namespace

uint64_t own_start_time() {
  Stat self, by_pid;
  if (read_stat("self", self) != Lookup::found) return 0;
  if (read_stat(std::to_string(::getpid()), by_pid) != Lookup::found) return 0;
  return self.start_time == by_pid.start_time ? self.start_time : 0;
}

bool process_ended(uint64_t pid, uint64_t start_time) {
  Stat stat;
  switch (read_stat(std::to_string(pid), stat)) {
    case Lookup::gone:
      return true;
    case Lookup::unreadable:
      return false;  // nothing learnt: UCX and the time limits judge
    case Lookup::found:
      break;
  }
  if (stat.start_time != start_time) return true;  // its pid is another's now
  return stat.state == 'X' || (stat.state == 'Z' && stat.threads <= 1);
}

bool pid_means_the_same_here(const PullIdentity& peer) {
  const PullIdentity own = own_pull_identity();
  return peer.pid != 0 && peer.start_time != 0 && own.start_time != 0 &&
         std::memcmp(peer.boot_id, own.boot_id, sizeof(own.boot_id)) == 0 &&
         peer.ipc_namespace == own.ipc_namespace && peer.uts_namespace == own.uts_namespace &&
         peer.pid_namespace == own.pid_namespace && own.pid_namespace != 0 &&
         peer.pid != own.pid;
}

void PeerLiveness::watch(int rank, uint64_t pid, uint64_t start_time) {
  if (std::any_of(watched_.begin(), watched_.end(),
                  [rank](const Watched& w) { return w.rank == rank; })) {
    return;
  }
  // A pid missing from /proc already, while its process talks to us, is
  // hidden from this one (another user's, under hidepid): its absence
  // later says nothing. (A reaped peer is UCX's to find.)
  Stat stat;
  if (read_stat(std::to_string(pid), stat) == Lookup::gone) return;
  watched_.push_back({rank, pid, start_time});
}

void PeerLiveness::forget(int rank) {
  std::erase_if(watched_, [rank](const Watched& w) { return w.rank == rank; });
}

std::vector<int> PeerLiveness::look(Clock::time_point now) {
  rounds_ = 0;
  std::vector<int> ended;
  if (watched_.empty() || now - last_look_ < interval_) return ended;
  last_look_ = now;
  std::erase_if(watched_, [&](const Watched& w) {
    if (!process_ended(w.pid, w.start_time)) return false;
    ended.push_back(w.rank);
    return true;
  });
  return ended;
}

}  // namespace orbel::ucx
