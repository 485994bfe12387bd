/*
 * Carries small messages between ranks of one host through rings in shared memory. Each rank owns
 * a segment with one incoming ring per sender; a peer maps it in on_introduction() and then
 * writes, while the owner reads that ring from on_start() on. Messages taken off a ring go to a
 * posted receive with the same tag or wait in arrived_, and sends that the ring does not take wait
 * in queued_sends_ until poll() retries them. Before blocking, a rank calls prepare_to_sleep(), so
 * that a later write calls wake_. Without a segment, base_ stays null and no ring is attached.
 */
#include "near_mail.hpp"

#include <fcntl.h>
#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

#include "ucx_settings.hpp"

namespace orbel::ucx {
namespace {

// The segment starts with this, then holds one ring per rank of the group.
struct alignas(64) SegmentHeader {
  uint64_t magic;
  uint64_t nonce;
  uint64_t rings;
  uint64_t owner;
};
constexpr uint64_t kSegmentMagic = 0x3152414e4c42524fULL;  // "ORBLNAR1"

// A group this large would reserve several MiB of shared memory per rank
// (only pages that a peer writes to are ever backed), most of it for peers
// on other hosts: its ranks use UCX alone.
constexpr int kLargestGroup = 1024;

// The header's four words take 32 bytes, which its alignment pads to 64, so a group of 4 needs 64
// bytes plus four rings.
size_t segment_length(int size) {
  return sizeof(SegmentHeader) + static_cast<size_t>(size) * sizeof(NearRing);
}

// The index is the sender's rank, in the receiver's segment: what rank 2 sends to rank 0 lies in
// ring 2 of rank 0's segment. The reader and the writer must both follow this.
NearRing* ring_in(unsigned char* segment, int sender) {
  return reinterpret_cast<NearRing*>(segment + sizeof(SegmentHeader) +
                                     static_cast<size_t>(sender) * sizeof(NearRing));
}

// Drops a message that a receive took: nearly always the oldest.
template <typename Queue, typename Iterator>
void forget(Queue& queue, Iterator it) {
  if (it == queue.begin()) {
    queue.pop_front();
  } else {
    queue.erase(it);
  }
}

int membarrier(int command) { return static_cast<int>(syscall(__NR_membarrier, command, 0, 0)); }

// The query returns a bit mask of supported commands, or a negative value on failure. Registration
// matters on the sending side: the barrier in prepare_to_sleep() reaches only processes that have
// registered.
bool register_for_barriers() {
  const int supported = membarrier(MEMBARRIER_CMD_QUERY);
  return supported > 0 && (supported & MEMBARRIER_CMD_GLOBAL_EXPEDITED) != 0 &&
         membarrier(MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED) == 0;
}

}  // namespace

NearMail::NearMail(int rank, int size, Wake wake)
    : rank_(rank),
      size_(size),
      wake_(std::move(wake)),
      writers_(size),
      write_from_(size, UINT64_MAX),
      mappings_(size),
      readers_(size),
      read_from_(size, UINT64_MAX),
      receives_(size),
      arrived_(size),
      queued_sends_(size) {
  if (size_ < 2 || size_ > kLargestGroup || !shared_memory_selected() ||
      !register_for_barriers()) {
    return;
  }
  const size_t length = segment_length(size_);
  const int fd = ::memfd_create("orbel-near-rings", MFD_CLOEXEC);
  // Here and below, a failure leaves base_ null, which turns the rings off without raising an
  // error.
  if (fd < 0) return;
  void* mapped = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(length)) == 0) {
    mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (mapped == MAP_FAILED) {
    ::close(fd);
    return;
  }
  descriptor_ = fd;
  base_ = static_cast<unsigned char*>(mapped);
  length_ = length;
  std::random_device random;
  nonce_ = (static_cast<uint64_t>(random()) << 32) ^ random();
  auto* header = reinterpret_cast<SegmentHeader*>(base_);  // a new file reads as zeros
  // The header is filled in before introduction() can hand out the descriptor, so a peer that maps
  // the segment finds it complete.
  header->magic = kSegmentMagic;
  header->nonce = nonce_;
  header->rings = static_cast<uint64_t>(size_);
  header->owner = static_cast<uint64_t>(rank_);
}

NearMail::~NearMail() {
  for (Mapping& m : mappings_) {
    if (m.address != nullptr) ::munmap(m.address, m.length);
  }
  if (base_ != nullptr) ::munmap(base_, length_);
  // The descriptor stays open until now because peers open the segment through it. A peer that has
  // already mapped the segment keeps the memory until it unmaps it.
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool NearMail::introduction(NearNote& note) const {
  if (base_ == nullptr) return false;
  note = NearNote{};
  note.what = NearNote::introduce;
  note.descriptor = descriptor_;
  note.pid = static_cast<uint64_t>(::getpid());
  note.length = length_;
  note.nonce = nonce_;
  return true;
}

// Attaches our writer to the peer's segment, at most once per peer. A differing length means
// another group size or ring layout, so it is refused before anything is opened. On false, nothing
// stays mapped and the writer is unchanged.
bool NearMail::on_introduction(int peer, const NearNote& note, uint64_t first_sequence) {
  if (base_ == nullptr || peer < 0 || peer >= size_ || peer == rank_ ||
      writers_[peer].attached() || note.length != length_ || note.descriptor < 0) {
    return false;
  }
  const std::string path =
      "/proc/" + std::to_string(note.pid) + "/fd/" + std::to_string(note.descriptor);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat about{};
  void* mapped = MAP_FAILED;
  // The size is checked before mapping, since touching pages past the end of a file raises SIGBUS.
  if (::fstat(fd, &about) == 0 && static_cast<size_t>(about.st_size) == length_) {
    mapped = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (mapped == MAP_FAILED) return false;
  // The very segment the peer made: its header says so.
  const auto* header = static_cast<const SegmentHeader*>(mapped);
  // The pid or descriptor number may by now refer to something else, so the nonce must match the
  // note, and the owner must be the peer it is said to come from.
  if (header->magic != kSegmentMagic || header->nonce != note.nonce ||
      header->rings != static_cast<uint64_t>(size_) || header->owner != static_cast<uint64_t>(peer)) {
    ::munmap(mapped, length_);
    return false;
  }
  mappings_[peer] = Mapping{mapped, length_};
  writers_[peer] = NearWriter(ring_in(static_cast<unsigned char*>(mapped), rank_));
  write_from_[peer] = first_sequence;
  return true;
}

// Starts reading the peer's ring in our own segment. The attached() test also keeps a peer from
// entering reading_ twice.
void NearMail::on_start(int peer, uint64_t first_sequence) {
  if (base_ == nullptr || peer < 0 || peer >= size_ || peer == rank_ ||
      readers_[peer].attached()) {
    return;
  }
  readers_[peer] = NearReader(ring_in(base_, peer));
  read_from_[peer] = first_sequence;
  reading_.push_back(peer);
}

bool NearMail::write(int peer, ucp_tag_t tag, const void* data, size_t length) {
  NearWriter& writer = writers_[peer];
  if (!writer.write(tag, data, length)) return false;
  // The sleeper's mark is looked at only after the message is written. The receiver does the
  // opposite, marking first and then draining, so one of the two notices the other.
  if (writer.take_sleeper()) wake_(peer);
  return true;
}

void NearMail::post_send(Transfer& t) {
  t.near = true;
  t.posted = true;
  std::deque<Transfer*>& queue = queued_sends_[t.peer];
  // A send may go straight to the ring only when no earlier one is queued for this peer, or it
  // would overtake it.
  if (queue.empty() && write(t.peer, t.tag, t.buffer, t.length)) {
    t.status = UCS_OK;
    t.done = true;
    return;
  }
  // Only the pointer is queued: the transfer and its buffer must stay in place until it is done or
  // cancelled.
  queue.push_back(&t);
  ++queued_;
}

// Unlike post_send(), queues nothing: on false the message has not been sent and remains the
// caller's to send.
bool NearMail::send_now(int peer, ucp_tag_t tag, const void* data, size_t length) {
  return queued_sends_[peer].empty() && write(peer, tag, data, length);
}

// A message longer than the buffer fails the receive and copies nothing; a shorter one succeeds,
// with its size in `received`. The kNearPayload test matters for messages kept by take(), which
// hold no more bytes than that.
void NearMail::deliver(Transfer& t, const unsigned char* data, size_t length) {
  if (length > t.length || length > kNearPayload) {
    t.status = UCS_ERR_MESSAGE_TRUNCATED;
    t.received = 0;
  } else {
    if (length != 0) std::memcpy(t.buffer, data, length);
    t.status = UCS_OK;
    t.received = length;
  }
  t.sender_tag = t.tag;
  t.done = true;
  ++completions_;
}

void NearMail::take(int peer, ucp_tag_t tag, const unsigned char* data, size_t length) {
  std::vector<Transfer*>& waiting = receives_[peer];
  const auto match = std::find_if(waiting.begin(), waiting.end(),
                                  [tag](const Transfer* t) { return t->tag == tag; });
  if (match != waiting.end()) {
    Transfer* t = *match;
    waiting.erase(match);
    deliver(*t, data, length);
    return;
  }
  Message& m = arrived_[peer].emplace_back();
  m.tag = tag;
  // The full length is kept even where the payload is cut, so that deliver() can still report the
  // truncation.
  m.length = static_cast<uint32_t>(length);
  std::memcpy(m.payload, data, std::min(length, kNearPayload));
}

unsigned NearMail::drain(int peer) {
  return readers_[peer].drain([this, peer](ucp_tag_t tag, const unsigned char* data,
                                           size_t length) { take(peer, tag, data, length); });
}

std::deque<NearMail::Message>::iterator NearMail::arrived(int peer, ucp_tag_t tag) {
  std::deque<Message>& queue = arrived_[peer];
  return std::find_if(queue.begin(), queue.end(), [tag](const Message& m) { return m.tag == tag; });
}

void NearMail::post_recv(Transfer& t) {
  t.near = true;
  t.posted = true;
  std::deque<Message>& arrived = arrived_[t.peer];
  // Messages in arrived_ left the ring earlier than anything still on it, so they are searched
  // first.
  const auto match = this->arrived(t.peer, t.tag);
  if (match != arrived.end()) {
    deliver(t, match->payload, match->length);
    forget(arrived, match);
    return;
  }
  // The receive is listed before draining, so that take() can match it; it may therefore be done
  // when this returns.
  receives_[t.peer].push_back(&t);
  drain(t.peer);
}

Worker::Arrival NearMail::receive_now(int peer, ucp_tag_t tag, void* data, size_t length) {
  std::deque<Message>& arrived = arrived_[peer];
  // Most often nothing else waits and its message is next on the ring.
  if (arrived.empty()) {
    const NearReader::Head head = readers_[peer].take_head(tag, data, length);
    if (head == NearReader::Head::taken) return Worker::Arrival::taken;
    if (head == NearReader::Head::empty) return Worker::Arrival::none;
  }
  auto match = this->arrived(peer, tag);
  if (match == arrived.end()) {
    if (drain(peer) == 0) return Worker::Arrival::none;
    match = this->arrived(peer, tag);
    if (match == arrived.end()) return Worker::Arrival::none;
  }
  // A message of another length stays in arrived_, where a later receive can still find it.
  if (match->length != length) return Worker::Arrival::other_length;
  if (length != 0) std::memcpy(data, match->payload, length);
  forget(arrived, match);
  return Worker::Arrival::taken;
}

bool NearMail::ready(int peer, ucp_tag_t tag, size_t length) {
  // Where receive_now() will take it from: off the ring's head when nothing
  // else waits, else among the messages that came before it.
  std::deque<Message>& queue = arrived_[peer];
  if (queue.empty()) {
    const NearReader::Head head = readers_[peer].look_at_head(tag, length);
    if (head != NearReader::Head::other) return head == NearReader::Head::taken;
  }
  auto match = arrived(peer, tag);
  if (match == queue.end()) {
    drain(peer);
    match = arrived(peer, tag);
  }
  return match != queue.end() && match->length == length;
}

bool NearMail::waiting(int peer, ucp_tag_t tag) {
  if (!reads_from(peer)) return false;
  drain(peer);
  return arrived(peer, tag) != arrived_[peer].end();
}

// Takes back an unfinished receive and clears its flags, leaving it as if never posted here. Sends
// and finished transfers are refused.
bool NearMail::withdraw(Transfer& t) {
  if (!t.near || t.done || t.kind != Transfer::Kind::recv) return false;
  std::erase(receives_[t.peer], &t);
  t.near = false;
  t.posted = false;
  return true;
}

// False means only that the transfer was not posted here; one that is already done keeps its
// status. Removing the pointer from its list ensures that no later message or retry touches the
// buffer.
bool NearMail::cancel(Transfer& t) {
  if (!t.near) return false;
  if (t.done) return true;
  if (t.kind == Transfer::Kind::recv) {
    std::erase(receives_[t.peer], &t);
  } else {
    std::deque<Transfer*>& queue = queued_sends_[t.peer];
    const auto it = std::find(queue.begin(), queue.end(), &t);
    if (it != queue.end()) {
      queue.erase(it);
      --queued_;
    }
  }
  t.status = UCS_ERR_CANCELED;
  t.done = true;
  ++completions_;
  return true;
}

// Fails the sends still queued for this peer. Posted receives and messages that have already
// arrived are left alone.
void NearMail::close_to(int peer) {
  if (peer < 0 || peer >= size_) return;
  for (Transfer* t : queued_sends_[peer]) {
    t->status = UCS_ERR_CONNECTION_RESET;
    t->done = true;
    ++completions_;
  }
  queued_ -= queued_sends_[peer].size();
  queued_sends_[peer].clear();
}

unsigned NearMail::poll() {
  const uint64_t before = completions_;
  unsigned messages = 0;
  // We are awake again, so the marks come off before draining and senders need not call wake_.
  if (marked_asleep_) {
    for (int peer : reading_) readers_[peer].set_asleep(false);
    marked_asleep_ = false;
  }
  for (int peer : reading_) messages += drain(peer);
  if (queued_ != 0) {
    for (int peer = 0; peer < size_; ++peer) {
      std::deque<Transfer*>& queue = queued_sends_[peer];
      // Retries in order and stops at the first refusal: if the ring takes two of three queued
      // sends, the third stays at the front for the next poll.
      while (!queue.empty() && write(peer, queue.front()->tag, queue.front()->buffer,
                                     queue.front()->length)) {
        Transfer* t = queue.front();
        queue.pop_front();
        --queued_;
        t->status = UCS_OK;
        t->done = true;
        ++completions_;
      }
    }
  }
  // A message that completes a receive adds to both terms, so this tells whether there was
  // progress, not how many messages came.
  return messages + static_cast<unsigned>(completions_ - before);
}

// True means the caller may block, with the marks left set until the next poll(); false means
// messages turned up and it should handle them first.
bool NearMail::prepare_to_sleep() {
  if (reading_.empty()) return true;
  for (int peer : reading_) readers_[peer].set_asleep(true);
  marked_asleep_ = true;
  // Every sender's write before this point is now visible to us, and every
  // later one finds the mark (near_ring.hpp).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // A fence orders only this thread; this command makes the running threads of registered
  // processes, the senders among them, pass a barrier too.
  membarrier(MEMBARRIER_CMD_GLOBAL_EXPEDITED);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  unsigned messages = 0;
  // A message written before its sender could see the mark causes no wake-up, so the rings are
  // checked once more after marking.
  for (int peer : reading_) messages += drain(peer);
  if (messages == 0) return true;
  for (int peer : reading_) readers_[peer].set_asleep(false);
  marked_asleep_ = false;
  return false;
}

}  // namespace orbel::ucx
