#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <immintrin.h>

namespace orbel::ucx {

// A large message whose sender has nothing else to send in its round is
// copied by both ranks at once: the receiver reads chunks from the front
// out of the sender's memory, the sender writes chunks from the back into
// the receiver's (process_vm_writev), each claiming its next chunk from a
// word both map, in the receiver's ring segment (near_ring.hpp). One copy
// made by two cores runs at 1.7 to 2 times one copy's rate whether or not
// the cores share a cache, where UCX's two copies run at twice it on cores
// that do and at half of it on cores that do not (bench/copy/copy_paths.c).
//
// The receiver owns the share: it opens it, claims from the front until
// the two ends meet, and returns only once every chunk the sender claimed
// is written, so that nothing writes into its buffer after the receive has
// finished. A sender that never comes leaves every chunk to the receiver;
// one that fails to write has the receiver read its chunks again; one whose
// process goes while writing fails the receive.
//
// A chunk is a quarter of the message, in whole steps of 64 KiB, and at
// most 256 KiB: a message under 1 MiB still has a chunk for each rank,
// and 64 KiB chunks throughout made messages of 1 to 4 MiB a fifth slower
// (a claim and a system call per chunk). Both ends know the message's
// length, and so its chunks.
inline constexpr size_t kShareChunkStep = size_t{64} << 10;
inline constexpr size_t kMostShareChunk = size_t{256} << 10;
inline size_t share_chunk(size_t length) {
  const size_t quarter = (length + 3) / 4;
  const size_t steps = (quarter + kShareChunkStep - 1) / kShareChunkStep;
  return std::clamp(steps * kShareChunkStep, kShareChunkStep, kMostShareChunk);
}
// The smallest message shared: two chunks.
inline constexpr size_t kShareFrom = 2 * kShareChunkStep;
// The smallest shared by a sender that has a step of its own in the round
// (a scatter's root copies its own part): below, the receiver has read
// most of the message alone while the sender made that step, and the
// sender's joining costs more than the rest it would copy.
inline constexpr size_t kShareBesideStepFrom = size_t{1} << 20;

// One pair of words per sender, written by both ranks.
struct ShareWords {
  // The open share's number (16 bits), its next chunk from the front (24)
  // and one past its next chunk from the back (24).
  alignas(64) std::atomic<uint64_t> claims;
  // Chunks the sender has finished, with kShareFailed once one failed.
  alignas(64) std::atomic<uint64_t> finished;
};
inline constexpr uint64_t kShareFailed = uint64_t{1} << 63;
inline constexpr uint64_t kMostShareChunks = (uint64_t{1} << 24) - 1;

inline uint64_t share_chunks(size_t length) {
  const size_t chunk = share_chunk(length);
  return (length + chunk - 1) / chunk;
}

// Whether a message of `length` bytes is shared at all.
inline bool shareable(size_t length) {
  return length >= kShareFrom && share_chunks(length) <= kMostShareChunks;
}

namespace share_claims {
inline uint64_t pack(uint16_t id, uint64_t front, uint64_t back) {
  return (uint64_t{id} << 48) | (front << 24) | back;
}
inline uint16_t id(uint64_t c) { return static_cast<uint16_t>(c >> 48); }
inline uint64_t front(uint64_t c) { return (c >> 24) & kMostShareChunks; }
inline uint64_t back(uint64_t c) { return c & kMostShareChunks; }
}  // namespace share_claims

// The receiver opens share `id` (never 0) of a message of `length` bytes.
inline void open_share(ShareWords& words, uint16_t id, size_t length) {
  words.finished.store(0, std::memory_order_relaxed);
  words.claims.store(share_claims::pack(id, 0, share_chunks(length)), std::memory_order_release);
}

// The receiver's part of share `id`: `copy(offset, bytes)` reads a chunk
// (an empty string, or what failed) until the two ends meet; then it waits
// for the sender's chunks, asking `gone()` now and then whether the
// sender's process has gone (a string saying so, or empty), and reads
// them too if one failed. An empty string once every byte is in.
template <typename Copy, typename Gone>
std::string receive_share(ShareWords& words, uint16_t id, size_t length, Copy&& copy,
                          Gone&& gone) {
  namespace c = share_claims;
  const size_t chunk = share_chunk(length);
  const uint64_t chunks = share_chunks(length);
  const auto chunk_bytes = [&](uint64_t i) {
    return std::min(chunk, length - static_cast<size_t>(i) * chunk);
  };
  std::string error;
  uint64_t claims = words.claims.load(std::memory_order_acquire);
  uint64_t theirs_from = chunks;  // the sender's chunks: from here to the end
  for (;;) {
    const uint64_t front = c::front(claims), back = c::back(claims);
    if (front >= back) {
      theirs_from = back;
      break;
    }
    // After a failed read, the ends meet here: the sender claims no more.
    const uint64_t next = error.empty() ? c::pack(id, front + 1, back) : c::pack(id, front, front);
    if (!words.claims.compare_exchange_weak(claims, next, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
      continue;
    }
    if (!error.empty()) {
      theirs_from = back;
      break;
    }
    error = copy(front * chunk, chunk_bytes(front));
    claims = next;  // a stale view only makes the next exchange fail
  }
  const uint64_t theirs = chunks - theirs_from;
  uint64_t finished = words.finished.load(std::memory_order_acquire);
  for (unsigned spins = 0; (finished & ~kShareFailed) < theirs; ++spins) {
    // A chunk takes the sender some microseconds.
    _mm_pause();
    if (spins % 4096 == 4095) {
      std::string went = gone();
      if (!went.empty()) return went;
    }
    finished = words.finished.load(std::memory_order_acquire);
  }
  if ((finished & kShareFailed) != 0) {
    for (uint64_t i = theirs_from; i < chunks && error.empty(); ++i) {
      error = copy(i * chunk, chunk_bytes(i));
    }
  }
  return error;
}

// The sender's part of share `id`: `copy(offset, bytes)` writes a chunk
// (true if it did) while the share is open and has chunks left between
// the ends; how many it wrote. It stops at its first failure.
template <typename Copy>
uint64_t send_share(ShareWords& words, uint16_t id, size_t length, Copy&& copy) {
  namespace c = share_claims;
  const size_t chunk_size = share_chunk(length);
  uint64_t written = 0;
  uint64_t claims = words.claims.load(std::memory_order_acquire);
  while (c::id(claims) == id && c::front(claims) < c::back(claims)) {
    const uint64_t chunk = c::back(claims) - 1;
    if (!words.claims.compare_exchange_weak(claims, c::pack(id, c::front(claims), chunk),
                                            std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
      continue;
    }
    const size_t offset = static_cast<size_t>(chunk) * chunk_size;
    const bool ok = copy(offset, std::min(chunk_size, length - offset));
    words.finished.fetch_add(ok ? 1 : 1 | kShareFailed, std::memory_order_release);
    if (!ok) break;
    ++written;
    claims = words.claims.load(std::memory_order_acquire);
  }
  return written;
}

}  // namespace orbel::ucx
