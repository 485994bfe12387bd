#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <ucp/api/ucp.h>

#include "shared_pull.hpp"

namespace orbel::ucx {

// Small collective messages between two ranks on one host go through a
// ring of cells in the receiver's shared memory, written by the sender with
// plain stores, which the writing core hands on without stalling. UCX's
// shared-memory send takes an atomic on the receiver's queue, shared by
// every sender, and costs about 0.17 us; this write costs a few
// nanoseconds (see near_mail.hpp for who uses it when).
//
// One ring per sender, read by the receiver alone, written by that sender
// alone. A cell is half a cache line: its stamp, the message's length and
// tag, and up to kNearNarrowBytes bytes. A message of no more takes one
// cell, so that two of them share a line. The lines pass between the two
// cores, and the sender's store into a line the receiver holds waits for
// it to come back (about 250 ns between cores that share no cache): paid
// once for two messages, as is the receiver's read (a two-rank 8-byte
// broadcast's root 1.3 times as fast there). A longer message, of up to
// kNearPayload bytes, takes a whole line, both its cells, the second all
// bytes: one line to fetch, not two. It starts on a line, after a pad cell
// if need be.
//
// Cells are counted from 0 as they are written; cell n lies at n %
// kNearCells. A message or pad starting at cell n is there once that
// cell's stamp reads n + 1. A cell not yet written this lap holds what was
// written kNearCells cells before, which the reader must never take for
// that. Only the second cell of a line can hold a user's bytes where a
// stamp lies (a long message's), and the reader looks at it only after a
// short message in the first: whoever writes one stamps the second cell
// n + 1 + 2^31 first, which no reader takes. The sender reuses cells only
// once the receiver has published that it consumed them.
inline constexpr size_t kNearPayload = 48;
inline constexpr size_t kNearNarrowBytes = 16;
inline constexpr uint32_t kNearCells = 64;

struct alignas(32) NearCell {
  std::atomic<uint32_t> stamp;
  uint32_t length;  // kNearPad for a pad
  uint64_t tag;
  unsigned char bytes[kNearNarrowBytes];
};
static_assert(sizeof(NearCell) == 32 && kNearPayload == kNearNarrowBytes + sizeof(NearCell));
inline constexpr uint32_t kNearPad = ~uint32_t{0};
inline constexpr uint32_t kNearUnused = uint32_t{1} << 31;

struct NearRing {
  // Written by the receiver as it takes messages, read by the sender only
  // when the ring looks full.
  alignas(64) std::atomic<uint64_t> consumed;
  // Set by the receiver before it sleeps; a sender that finds it set after
  // writing wakes it (see NearMail::prepare_to_sleep). A line of its own:
  // the sender reads it after every message.
  alignas(64) std::atomic<uint32_t> asleep;
  alignas(64) NearCell cells[kNearCells];
  // For large messages from the same sender that both copy (shared_pull.hpp).
  ShareWords share;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<uint32_t>::is_always_lock_free);

// The sender's side of one ring.
class NearWriter {
 public:
  NearWriter() = default;
  explicit NearWriter(NearRing* ring) : ring_(ring) {}

  bool attached() const { return ring_ != nullptr; }
  NearRing* ring() const { return ring_; }

  // Writes one message of up to kNearPayload bytes; false when the ring
  // has no room for it (nothing written then).
  bool write(ucp_tag_t tag, const void* data, size_t length) {
    if (!has_room_for(cells_for(length))) return false;
    const bool wide = length > kNearNarrowBytes;
    const bool on_line = head_ % 2 == 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (wide) {
      if (!on_line) publish(head_++, kNearPad, 0, nullptr, 0);
      std::memcpy(static_cast<void*>(&cell(head_ + 1)), bytes + kNearNarrowBytes,
                  length - kNearNarrowBytes);
      publish(head_, static_cast<uint32_t>(length), tag, bytes, kNearNarrowBytes);
      head_ += 2;
      return true;
    }
    if (on_line) {
      cell(head_ + 1).stamp.store(static_cast<uint32_t>(head_ + 2) + kNearUnused,
                                  std::memory_order_relaxed);
    }
    publish(head_++, static_cast<uint32_t>(length), tag, bytes, length);
    return true;
  }

  // Whether a message of `length` bytes would fit now.
  bool has_room(size_t length) { return has_room_for(cells_for(length)); }

  // Whether the receiver had gone to sleep; clears its word, so that one
  // wake-up is sent per sleep.
  bool take_sleeper() {
    // Kept after the write by the compiler; the processor's ordering is
    // the sleeper's barrier's to enforce (NearMail::prepare_to_sleep).
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return ring_->asleep.load(std::memory_order_relaxed) != 0 &&
           ring_->asleep.exchange(0, std::memory_order_relaxed) != 0;
  }

 private:
  NearCell& cell(uint64_t n) { return ring_->cells[n % kNearCells]; }

  // The cells a message of `length` bytes needs free: a short message at a
  // line's start claims the line's second cell too, to stamp it unused; a
  // long one off a line's start pads to the next.
  uint32_t cells_for(size_t length) const {
    if (head_ % 2 == 0) return 2;
    return length > kNearNarrowBytes ? 3 : 1;
  }

  // Fills cell `n` and stamps it, which hands it and every write before it
  // to the reader.
  void publish(uint64_t n, uint32_t length, ucp_tag_t tag, const unsigned char* bytes,
               size_t count) {
    NearCell& c = cell(n);
    c.length = length;
    c.tag = tag;
    if (count != 0) std::memcpy(c.bytes, bytes, count);
    c.stamp.store(static_cast<uint32_t>(n + 1), std::memory_order_release);
  }

  bool has_room_for(uint32_t cells) {
    if (head_ + cells - consumed_seen_ <= kNearCells) return true;
    consumed_seen_ = ring_->consumed.load(std::memory_order_acquire);
    return head_ + cells - consumed_seen_ <= kNearCells;
  }

  NearRing* ring_ = nullptr;
  uint64_t head_ = 0;
  uint64_t consumed_seen_ = 0;
};

// The receiver's side of one ring.
class NearReader {
 public:
  NearReader() = default;
  explicit NearReader(NearRing* ring) : ring_(ring) {}

  bool attached() const { return ring_ != nullptr; }
  NearRing* ring() const { return ring_; }

  // Hands every message that has arrived, in order, to
  // `take(ucp_tag_t tag, const unsigned char* data, size_t length)`, and
  // frees their cells; returns how many.
  template <typename Take>
  unsigned drain(Take&& take) {
    unsigned taken = 0;
    while (arrived()) {
      const NearCell& c = head();
      const size_t length = well_placed(c.length) ? c.length : kNearPayload + 1;
      take(c.tag, bytes_at_head(), length);
      tail_ += cells_of(length);
      ++taken;
    }
    if (taken != 0) publish();
    return taken;
  }

  // Starts fetching the line the next message will arrive in, so that
  // looking at several rings in turn waits for their lines together.
  void fetch_head() const { __builtin_prefetch(&head()); }

  // What the oldest message waiting is to a receive of `tag` and `length`.
  enum class Head { empty, taken, other };
  Head look_at_head(ucp_tag_t tag, size_t length) {
    if (!arrived()) return Head::empty;
    const NearCell& c = head();
    return c.tag == tag && c.length == length && well_placed(c.length) ? Head::taken
                                                                       : Head::other;
  }

  // Takes the oldest message waiting if it is `tag`'s and `length` bytes
  // long, straight into `data`.
  Head take_head(ucp_tag_t tag, void* data, size_t length) {
    const Head head = look_at_head(tag, length);
    if (head != Head::taken) return head;
    if (length != 0) std::memcpy(data, bytes_at_head(), length);
    tail_ += cells_of(length);
    publish();
    // The next message is most often on its way or there already.
    fetch_head();
    return Head::taken;
  }

  void set_asleep(bool asleep) { ring_->asleep.store(asleep ? 1 : 0, std::memory_order_relaxed); }

 private:
  const NearCell& head() const { return ring_->cells[tail_ % kNearCells]; }

  // The cells a message of `length` bytes fills; one for a length past
  // kNearPayload, which is refused.
  static uint64_t cells_of(size_t length) {
    return length > kNearNarrowBytes && length <= kNearPayload ? 2 : 1;
  }

  // A long message's bytes lie in a row, from its cell into the next.
  const unsigned char* bytes_at_head() const {
    return reinterpret_cast<const unsigned char*>(&head()) + offsetof(NearCell, bytes);
  }

  // Whether a message of `length` at the head lies within the ring: a long
  // one only at a line's start (else the sender is broken).
  bool well_placed(uint32_t length) const {
    return length <= kNearNarrowBytes || (length <= kNearPayload && tail_ % 2 == 0);
  }

  // Whether a message has arrived at the head; steps over pads.
  bool arrived() {
    for (;;) {
      const NearCell& c = head();
      if (c.stamp.load(std::memory_order_acquire) != static_cast<uint32_t>(tail_ + 1)) {
        return false;
      }
      if (c.length != kNearPad) return true;
      ++tail_;
    }
  }

  // The sender polls `consumed` while its ring is full; a store after every
  // message would take that line back from it each time, and the reader's
  // next atomic instruction would wait for that. Publishing every
  // kPublishEvery cells cannot leave a sender waiting for good: it waits
  // only with fewer than 3 cells free, so with more than kNearCells - 3 -
  // kPublishEvery cells still unread, and reading those publishes.
  static constexpr uint64_t kPublishEvery = 8;
  static_assert(kNearCells > 3 + kPublishEvery);
  void publish() {
    if (tail_ - published_ < kPublishEvery) return;
    published_ = tail_;
    ring_->consumed.store(tail_, std::memory_order_release);
  }

  NearRing* ring_ = nullptr;
  uint64_t tail_ = 0;
  uint64_t published_ = 0;
};

}  // namespace orbel::ucx
