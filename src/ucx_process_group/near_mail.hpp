#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include <ucp/api/ucp.h>

#include "near_ring.hpp"
#include "transfer.hpp"
#include "worker.hpp"

namespace orbel::ucx {

// What two ranks tell each other to set up and use their rings (see
// near_ring.hpp), as control messages.
struct NearNote {
  enum What : uint32_t { introduce = 1, start = 2, wake = 3 };
  uint32_t what = 0;
  // introduce: the receiver's segment, which holds a ring for each rank:
  // a memory file that its process holds open as descriptor `descriptor`.
  int32_t descriptor = -1;
  uint64_t pid = 0;
  uint64_t length = 0;
  uint64_t nonce = 0;
  // start: the first collective whose small messages the sender writes to
  // the ring; the earlier ones went through UCX.
  uint64_t first_sequence = 0;
};

// The rings of one communicator: a segment of shared memory (a memory
// file) with a ring for each rank that writes to this one; the rings of
// peers on this host that it writes to; and the matching of their messages
// to receives.
//
// Only collective messages of up to kNearPayload bytes travel so, only
// while UCX_TLS lets UCX use shared memory itself, and only to a peer whose
// memory this rank has proved it can read (memory_pull.hpp): one host, one
// IPC namespace, and the right to open its descriptors through /proc,
// which is how a sender maps the receiver's segment. Both ranks must agree on which
// messages go which way, and they learn of the rings at different times:
// the receiver introduces its segment when it connects to the sender; the
// sender maps it and writes from its next collective on, and says from
// which. Until the receiver hears that, it receives through UCX; then it
// moves its receives of that collective and later ones here (no message of
// theirs can have come through UCX).
//
// A receiver that sleeps must be woken: it marks its rings before sleeping,
// and a sender that then writes sends it a wake-up note through UCX. Every
// process registers for membarrier(2)'s expedited global barrier, which
// the sleeper issues so that no write before its mark can go unseen while
// senders pay no fence of their own. Without it, no rings.
//
// Not thread-safe: the communicator serialises every call.
class NearMail {
 public:
  using Wake = std::function<void(int peer)>;

  // `wake(peer)` sends a wake-up note to `peer`.
  NearMail(int rank, int size, Wake wake);
  ~NearMail();
  NearMail(const NearMail&) = delete;
  NearMail& operator=(const NearMail&) = delete;

  // The note that introduces our segment to a peer, or nothing when this
  // rank has no rings.
  bool introduction(NearNote& note) const;
  // `peer`, whose memory we have proved we can read, introduced its
  // segment: maps it and writes to it from collective `first_sequence` on;
  // whether it will.
  bool on_introduction(int peer, const NearNote& note, uint64_t first_sequence);
  // `peer` writes to us from collective `first_sequence` on.
  void on_start(int peer, uint64_t first_sequence);

  // Whether collective `sequence`'s message of `length` bytes to or from
  // `peer` goes through a ring.
  bool sends_near(int peer, uint64_t sequence, size_t length) const {
    return length <= kNearPayload && peer >= 0 && writers_[peer].attached() &&
           sequence >= write_from_[peer];
  }
  bool receives_near(int peer, uint64_t sequence, size_t length) const {
    return length <= kNearPayload && peer >= 0 && readers_[peer].attached() &&
           sequence >= read_from_[peer];
  }
  // The words by which `peer` and this rank share the copy of a large
  // message (shared_pull.hpp) from this rank to it, or from it to us; null
  // without a ring between us that way.
  ShareWords* share_words_to(int peer) const {
    return peer >= 0 && writers_[peer].attached() ? &writers_[peer].ring()->share : nullptr;
  }
  ShareWords* share_words_from(int peer) const {
    return peer >= 0 && readers_[peer].attached() ? &readers_[peer].ring()->share : nullptr;
  }
  // Whether `peer` writes to us at all (some of its messages may be here).
  bool reads_from(int peer) const { return peer >= 0 && readers_[peer].attached(); }

  // Sends `t` (sends_near) now, or queues it while the ring is full.
  void post_send(Transfer& t);
  // Receives `t` (receives_near) from what has arrived, or waits for it.
  void post_recv(Transfer& t);
  // Withdraws `t` if it is ours (completed as cancelled); whether it was.
  bool cancel(Transfer& t);
  // Takes back the receive `t` still waiting here, unposted, to be posted
  // elsewhere; false if it was not waiting here.
  bool withdraw(Transfer& t);
  // A send that fits the ring now, or nothing.
  bool send_now(int peer, ucp_tag_t tag, const void* data, size_t length);
  // Takes the message with `tag` from `peer` that has arrived, if it is
  // `length` bytes long.
  Worker::Arrival receive_now(int peer, ucp_tag_t tag, void* data, size_t length);
  // Whether a message with `tag` from `peer` has arrived and waits.
  bool waiting(int peer, ucp_tag_t tag);
  // Whether send_now() to `peer` would go through now.
  bool has_room(int peer, size_t length) {
    return queued_sends_[peer].empty() && writers_[peer].has_room(length);
  }
  // Whether receive_now() of that message would take it now.
  bool ready(int peer, ucp_tag_t tag, size_t length);
  // Starts fetching the line of the next message from `peer`.
  void fetch_next(int peer) const {
    if (reads_from(peer)) readers_[peer].fetch_head();
  }

  // Takes in what has arrived and sends what waited for room; how many
  // transfers completed.
  unsigned poll();
  // Completions of transfers here so far.
  uint64_t completions() const { return completions_; }
  // Whether sends wait for room: nothing wakes this rank when it comes.
  bool sends_waiting() const { return queued_ != 0; }
  // `peer` is gone and will never make room: its waiting sends fail, as
  // UCX fails a send to a closed endpoint.
  void close_to(int peer);
  // Marks our rings before this rank sleeps; false if a message came in
  // meanwhile (progress instead).
  bool prepare_to_sleep();

 private:
  struct Message {
    ucp_tag_t tag = 0;
    uint32_t length = 0;
    unsigned char payload[kNearPayload];
  };
  struct Mapping {
    void* address = nullptr;
    size_t length = 0;
  };

  void take(int peer, ucp_tag_t tag, const unsigned char* data, size_t length);
  void deliver(Transfer& t, const unsigned char* data, size_t length);
  bool write(int peer, ucp_tag_t tag, const void* data, size_t length);
  unsigned drain(int peer);
  // The oldest message with `tag` from `peer` that waits for a receive, or
  // the end of arrived_[peer].
  std::deque<Message>::iterator arrived(int peer, ucp_tag_t tag);

  const int rank_;
  const int size_;
  Wake wake_;
  int descriptor_ = -1;
  unsigned char* base_ = nullptr;
  size_t length_ = 0;
  uint64_t nonce_ = 0;
  std::vector<NearWriter> writers_;
  std::vector<uint64_t> write_from_;
  std::vector<Mapping> mappings_;
  std::vector<NearReader> readers_;
  std::vector<uint64_t> read_from_;
  std::vector<int> reading_;  // peers whose rings we read
  // Per peer: receives waiting for a message, messages waiting for a
  // receive (both in order), sends waiting for room.
  std::vector<std::vector<Transfer*>> receives_;
  std::vector<std::deque<Message>> arrived_;
  std::vector<std::deque<Transfer*>> queued_sends_;
  size_t queued_ = 0;
  bool marked_asleep_ = false;
  uint64_t completions_ = 0;
};

}  // namespace orbel::ucx
