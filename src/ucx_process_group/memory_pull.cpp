#include "memory_pull.hpp"

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "peer_liveness.hpp"

namespace orbel::ucx {
namespace {

// The kernel's boot id: ranks that differ in it cannot share memory, and
// are not asked to try.
void read_boot_id(unsigned char (&out)[16]) {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string text;
  std::getline(in, text);
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Parsed into a local first, so a short or malformed id leaves the caller's array untouched.
  unsigned char id[16] = {};
  size_t n = 0;
  for (size_t i = 0; i + 1 < text.size() && n < 16; ++i) {
    if (text[i] == '-') continue;
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return;  // unreadable: left all zeros
    // Two hex digits make one byte: "3f" gives 3 * 16 + 15 = 63. The extra step of i skips the
    // second digit.
    id[n++] = static_cast<unsigned char>(high * 16 + low);
    ++i;
  }
  if (n == 16) std::memcpy(out, id, sizeof(id));
}

// Which namespace of a kind ("ipc", "pid", "uts") this process is in.
uint64_t namespace_of(const std::string& kind) {
  struct stat st {};
  const std::string path = "/proc/self/ns/" + kind;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

struct Proof {
  uint64_t bytes[2] = {};
  Proof() {
    // Without random bytes there is no proof: zeros are never accepted.
    if (::getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
      bytes[0] = bytes[1] = 0;
    }
  }
};

// Static, so the published address stays valid and its bytes unchanged while peers may still read
// them back.
const Proof& proof() {
  static const Proof p;
  return p;
}

}  // namespace

PullIdentity own_pull_identity() {
  static const PullIdentity identity = [] {
    PullIdentity id;
    id.pid = static_cast<uint64_t>(::getpid());
    id.proof_address = reinterpret_cast<uint64_t>(&proof().bytes);
    id.proof[0] = proof().bytes[0];
    id.proof[1] = proof().bytes[1];
    read_boot_id(id.boot_id);
    id.ipc_namespace = namespace_of("ipc");
    id.uts_namespace = namespace_of("uts");
    id.pid_namespace = namespace_of("pid");
    return id;
  }();
  PullIdentity id = identity;
  // A forked child has the parent's proof at the same address: the pid
  // tells them apart.
  id.pid = static_cast<uint64_t>(::getpid());
  id.start_time = own_start_time();
  return id;
}

bool can_read(const PullIdentity& peer) {
  const PullIdentity own = own_pull_identity();
  // An all-zero proof is what a failed getrandom leaves, so it proves nothing.
  if (peer.pid == 0 || (peer.proof[0] == 0 && peer.proof[1] == 0)) return false;
  if (std::memcmp(peer.boot_id, own.boot_id, sizeof(own.boot_id)) != 0) return false;
  if (peer.ipc_namespace != own.ipc_namespace || peer.pid == own.pid) return false;
  return proof_intact(peer);
}

// A process that has since taken over the pid would not hold the same random bytes at that
// address.
bool proof_intact(const PullIdentity& peer) {
  uint64_t seen[2] = {};
  if (!read_remote(peer.pid, peer.proof_address, seen, sizeof(seen)).empty()) return false;
  return seen[0] == peer.proof[0] && seen[1] == peer.proof[1];
}

namespace {

// Moves `length` bytes between us and process `pid`, through
// process_vm_readv or process_vm_writev, in as many calls as it takes.
template <typename Move>
std::string move_remote(const char* what, const char* with, uint64_t pid, uint64_t remote,
                        unsigned char* local, size_t length, Move&& move) {
  size_t done = 0;
  while (done < length) {
    // One call moves at most a little under 2 GiB.
    const size_t part = std::min<size_t>(length - done, size_t{1} << 30);
    iovec mine{local + done, part};
    iovec theirs{reinterpret_cast<void*>(remote + done), part};
    const ssize_t n = move(static_cast<pid_t>(pid), &mine, &theirs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string(what) + " of " + std::to_string(part) + " bytes " + with + " process " +
             std::to_string(pid) + ": " + std::strerror(errno);
    }
    if (n == 0) {
      return std::string(what) + " " + with + " process " + std::to_string(pid) + " moved nothing";
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::string read_remote(uint64_t pid, uint64_t remote, void* local, size_t length) {
  return move_remote("process_vm_readv", "from", pid, remote, static_cast<unsigned char*>(local), length,
                     [](pid_t p, const iovec* mine, const iovec* theirs) {
                       return ::process_vm_readv(p, mine, 1, theirs, 1, 0);
                     });
}

std::string write_remote(uint64_t pid, uint64_t remote, const void* local, size_t length) {
  // process_vm_writev only reads the local side.
  auto* from = const_cast<unsigned char*>(static_cast<const unsigned char*>(local));
  return move_remote("process_vm_writev", "to", pid, remote, from, length,
                     [](pid_t p, const iovec* mine, const iovec* theirs) {
                       return ::process_vm_writev(p, mine, 1, theirs, 1, 0);
                     });
}

}  // namespace orbel::ucx
