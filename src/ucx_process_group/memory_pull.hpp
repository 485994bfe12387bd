#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orbel::ucx {

// Ranks on one host can move a large message with a single copy: the
// receiver reads it straight out of the sender's memory (process_vm_readv),
// where UCX's shared-memory path, with the error handling our endpoints
// need, copies it twice. Whether a rank may read a peer's memory is proved,
// never assumed: the peer publishes random bytes and where they lie, and
// the rank reads them back. That fails for a rank on another host (even
// one with the same host name), in another PID namespace, or without the
// permission to read (another user, a hardened kernel). Ranks in different
// IPC namespaces are not asked to try.
struct PullIdentity {
  uint64_t pid = 0;
  uint64_t proof_address = 0;  // where the proof lies in the peer's memory
  uint64_t proof[2] = {};
  unsigned char boot_id[16] = {};
  // Its IPC namespace: ranks apart in it are on different hosts as UCX
  // sees them (no shared memory between them), and are kept apart here too.
  uint64_t ipc_namespace = 0;
  // Whether its pid means the same process here, and which process that
  // is (a pid is reused once its process is gone): see peer_liveness.hpp.
  uint64_t uts_namespace = 0;
  uint64_t pid_namespace = 0;
  uint64_t start_time = 0;
  // Sender's word to the receiver: "I have read your proof". Until a peer
  // says so, we send it data, never offers to read.
  uint32_t can_read_you = 0;
  uint32_t reserved = 0;
};

// Collective messages of these sizes, to a peer that can read our memory,
// go as offers to read them. Below, the answer would cost more than the
// copy it saves. A message of kShareFrom bytes or more that is the
// sender's only transfer of its round (kShareBesideStepFrom beside a step
// of its own), and that it may write into the receiver's memory, goes as
// an offer whose copy both make, whatever its size (shared_pull.hpp;
// between two ranks a 512 KiB broadcast 1.6 times as fast as by the
// reader alone, a 4 MiB one 1.7 times, a 64 MiB one 1.3 times, a 4 MiB
// gather 1.3 to 1.45 times). Else, above the limit, such a message goes as UCX
// sends it: UCX's two copies run at once on both cores, through a segment
// that stays in cache, where the reader alone pulls every byte from
// memory (a 64 MiB broadcast between two ranks 0.7 to 0.9 times as fast
// by one copy, a 1 MiB one 1.4 to 2 times). A sender with other transfers
// in the round has no core to spare for a copy, and a sender read by
// several peers at once has their cores copying: its large messages go as
// offers whatever their size (64 MiB all-to-all 1.25 times as fast at two
// ranks, 1.3 at four; a scatter's root at four ranks 1.9 times).
//
// Below the limit, three kinds of send go as UCX sends them (marked
// through_ucx). One whose bytes the sender writes again before its
// collective ends (recursive doubling folds into what it sent): a reader
// that took the bytes straight from our memory holds their lines, and
// every write of ours then waits for its copy to be dropped, where UCX's
// copies leave the lines ours alone (a 64 KiB all-reduce 1.5 to 1.6 times
// as fast at two ranks, 1.35 at three). One that passes on bytes the
// sender has received or folded in the same collective (a broadcast's or
// reduce's inner ranks, a broadcast's all-gather step): its next call
// writes them again, and waits the same way (a 64 KiB broadcast 1.9
// times as fast at four ranks, a 256 KiB reduce 1.4 times). And one to a
// receiver that takes parts from several peers at once (a gather's root
// among three ranks or more): reading them all, its one core would make
// every copy, where through UCX the senders' cores copy at the same time
// (a gather of 256 KiB to 4 MiB 1.0 to 1.5 times as fast at three to
// eight ranks; between two ranks one copy is faster still).
//
// How much a second copy costs depends on where the two cores lie. Two
// that share a cache pass bytes through shared memory at about twice the
// rate of one copy, two that do not at about half of it, while one copy
// runs at one rate on either (bench/copy/copy_paths.c). The figures above
// are for cores apart, where one copy wins, as it does at three ranks or
// more either way. Two ranks on cores that share a cache would run most
// calls of 256 KiB to 4 MiB 1.1 to 1.8 times as fast through UCX's two
// copies (a scatter, whose root also copies its own part, 1.2 times
// slower). Nothing here measures where the cores are: on virtual machines
// it changes over minutes, and so it does for processes that are not
// pinned.
inline constexpr size_t kPullThreshold = size_t{64} << 10;
inline constexpr size_t kPullLimit = size_t{4} << 20;

// This process's identity (its proof is made once, at the first call).
PullIdentity own_pull_identity();

// Whether this process can read the memory of the process `peer`
// describes: same kernel, and its proof read back intact.
bool can_read(const PullIdentity& peer);

// Whether the process that proved itself with `peer` still holds its
// proof: after a read, that the bytes came from that very process.
bool proof_intact(const PullIdentity& peer);

// Reads `length` bytes at `remote` in process `pid` into `local`; an empty
// string on success, else what failed.
std::string read_remote(uint64_t pid, uint64_t remote, void* local, size_t length);
// Writes `length` bytes from `local` to `remote` in process `pid`; the same.
std::string write_remote(uint64_t pid, uint64_t remote, const void* local, size_t length);

// What a sender sends, in place of a large message, to a receiver that has
// read its proof: where the bytes lie.
struct PullOffer {
  uint64_t address = 0;
  uint64_t length = 0;
  // The sender has nothing else to send meanwhile and will write part of
  // it into the receiver's memory if asked (shared_pull.hpp).
  uint64_t shared = 0;
};

// A receiver's request that the sender of a shared offer write chunks of
// it: which offer, which share of the receiver's words, and where the
// bytes go in the receiver's memory.
struct ShareRequest {
  uint64_t offer_tag = 0;
  uint64_t id = 0;
  uint64_t from = 0;  // the offer's address, in the sender's memory
  uint64_t to = 0;    // the receive's buffer
  uint64_t length = 0;
};

// The receiver's answer once it is done with an offer (read, or failed):
// the offer's tag, so the sender knows which send is done. A failure is
// the receiver's to report, as with a message of the wrong length.
struct PullDone {
  uint64_t tag = 0;
};

}  // namespace orbel::ucx
