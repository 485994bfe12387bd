#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <ucp/api/ucp.h>

namespace orbel::ucx {

// Small collective messages between two ranks on one host go through a
// ring of slots in the receiver's shared memory, written by the sender with
// plain stores: one cache line a message, which the writing core hands on
// without stalling. UCX's shared-memory send takes an atomic on the
// receiver's queue, shared by every sender, and costs about 0.17 us; this
// write costs a few nanoseconds (see near_mail.hpp for who uses it when).
//
// One ring per sender, read by the receiver alone, written by that sender
// alone. Message n (counted from 0) lies in slot n % kNearSlots, complete
// once its stamp reads n + 1; the sender reuses a slot only once the
// receiver has published that it consumed the message before.
inline constexpr size_t kNearPayload = 48;
inline constexpr uint32_t kNearSlots = 32;

struct alignas(64) NearSlot {
  std::atomic<uint32_t> stamp;
  uint32_t length;
  uint64_t tag;
  unsigned char payload[kNearPayload];
};
static_assert(sizeof(NearSlot) == 64);

struct NearRing {
  // Written by the receiver as it takes messages, read by the sender only
  // when the ring looks full.
  alignas(64) std::atomic<uint64_t> consumed;
  // Set by the receiver before it sleeps; a sender that finds it set after
  // writing wakes it (see NearMail::prepare_to_sleep). A line of its own:
  // the sender reads it after every message.
  alignas(64) std::atomic<uint32_t> asleep;
  NearSlot slots[kNearSlots];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<uint32_t>::is_always_lock_free);

// The sender's side of one ring.
class NearWriter {
 public:
  NearWriter() = default;
  explicit NearWriter(NearRing* ring) : ring_(ring) {}

  bool attached() const { return ring_ != nullptr; }

  // Writes one message of up to kNearPayload bytes; false when the ring is
  // full (nothing written then).
  bool write(ucp_tag_t tag, const void* data, size_t length) {
    if (head_ - consumed_seen_ >= kNearSlots) {
      consumed_seen_ = ring_->consumed.load(std::memory_order_acquire);
      if (head_ - consumed_seen_ >= kNearSlots) return false;
    }
    NearSlot& slot = ring_->slots[head_ % kNearSlots];
    slot.length = static_cast<uint32_t>(length);
    slot.tag = tag;
    if (length != 0) std::memcpy(slot.payload, data, length);
    slot.stamp.store(static_cast<uint32_t>(head_ + 1), std::memory_order_release);
    ++head_;
    return true;
  }

  // Whether a message would fit now.
  bool has_room() {
    if (head_ - consumed_seen_ < kNearSlots) return true;
    consumed_seen_ = ring_->consumed.load(std::memory_order_acquire);
    return head_ - consumed_seen_ < kNearSlots;
  }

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

  // Hands every message that has arrived, in order, to
  // `take(ucp_tag_t tag, const unsigned char* data, size_t length)`, and
  // frees their slots; returns how many.
  template <typename Take>
  unsigned drain(Take&& take) {
    unsigned taken = 0;
    for (;;) {
      NearSlot& slot = ring_->slots[tail_ % kNearSlots];
      if (slot.stamp.load(std::memory_order_acquire) != static_cast<uint32_t>(tail_ + 1)) break;
      const size_t length = slot.length <= kNearPayload ? slot.length : kNearPayload + 1;
      take(slot.tag, slot.payload, length);
      ++tail_;
      ++taken;
    }
    if (taken != 0) publish();
    return taken;
  }

  // Starts fetching the line the next message will arrive in, so that
  // looking at several rings in turn waits for their lines together.
  void fetch_head() const { __builtin_prefetch(&ring_->slots[tail_ % kNearSlots]); }

  // What the oldest message waiting is to a receive of `tag` and `length`.
  enum class Head { empty, taken, other };
  Head look_at_head(ucp_tag_t tag, size_t length) const {
    const NearSlot& slot = ring_->slots[tail_ % kNearSlots];
    if (slot.stamp.load(std::memory_order_acquire) != static_cast<uint32_t>(tail_ + 1)) {
      return Head::empty;
    }
    return slot.tag == tag && slot.length == length ? Head::taken : Head::other;
  }

  // Takes the oldest message waiting if it is `tag`'s and `length` bytes
  // long, straight into `data`.
  Head take_head(ucp_tag_t tag, void* data, size_t length) {
    const Head head = look_at_head(tag, length);
    if (head != Head::taken) return head;
    NearSlot& slot = ring_->slots[tail_ % kNearSlots];
    if (length != 0) std::memcpy(data, slot.payload, length);
    ++tail_;
    publish();
    // The next message is most often on its way or there already.
    fetch_head();
    return Head::taken;
  }

  void set_asleep(bool asleep) { ring_->asleep.store(asleep ? 1 : 0, std::memory_order_relaxed); }

 private:
  // The sender polls `consumed` while its ring is full; a store after every
  // message would take that line back from it each time, and the reader's
  // next atomic instruction would wait for that. Publishing every
  // kPublishEvery messages cannot leave a sender waiting for good: it waits
  // only with kNearSlots messages unpublished, so with more than
  // kNearSlots - kPublishEvery still unread, and reading those publishes.
  static constexpr uint64_t kPublishEvery = 8;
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
