// The claims by which a receiver and a sender copy one large message
// together, on two threads with memcpy in place of the reads and writes
// between processes: every chunk arrives once and whole whatever the
// sender does (never comes, comes at once, fails, goes while writing),
// and nothing is written into the receiver's buffer once its part has
// returned.
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ucx_process_group/shared_pull.hpp"

namespace orbel::ucx {
namespace {

using namespace std::chrono_literals;

// What the sending thread does in the test that crosses every sender with every length. Both
// failing kinds return false before they copy, so nothing of that chunk lands in the target. The
// third-chunk kind fails only if the sender gets as far as a third call; with few chunks it may
// end as an ordinary sender.
enum class Sender { never_comes, comes, comes_to_a_slow_receiver, fails_first, fails_third };

struct Case {
  Sender sender;
  size_t length;
};

const char* name(Sender s) {
  switch (s) {
    case Sender::never_comes: return "never comes";
    case Sender::comes: return "comes";
    case Sender::comes_to_a_slow_receiver: return "comes to a slow receiver";
    case Sender::fails_first: return "fails its first chunk";
    case Sender::fails_third: return "fails its third chunk";
  }
  // Reached only by a value that is no enumerator. Without a default case above, compilers that
  // check enum switches can warn when an enumerator is added.
  return "?";
}

// The second term tells chunks apart: 7 * i alone repeats every 256 bytes, so a chunk copied to a
// wrong multiple of 256 would look right. With it, byte 0 is 0 and byte 65536 is 15.
std::vector<unsigned char> pattern(size_t length) {
  std::vector<unsigned char> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 4099);
  return bytes;
}

// The share is opened here, before any sender thread starts. Both sides must then pass the same id
// and length.
std::unique_ptr<ShareWords> words_for(uint16_t id, size_t length) {
  auto words = std::make_unique<ShareWords>();
  open_share(*words, id, length);
  return words;
}

// Chunks in whole steps, a few to a message below the largest chunk's
// four, covering the message with no chunk left empty.
TEST(SharedPull, ChunksCoverTheMessageInWholeSteps) {
  // Lengths on and just past the points where the chunk size or count may change. If the largest
  // chunk exceeds one step, four steps plus one byte would take five one-step chunks, so the chunk
  // has to grow to stay within four.
  const size_t lengths[] = {kShareFrom,          kShareFrom + 1,   4 * kShareChunkStep,
                            4 * kShareChunkStep + 1, 300 * 1024 + 7, 4 * kMostShareChunk - 1,
                            4 * kMostShareChunk, 4 * kMostShareChunk + 1, size_t{64} << 20};
  for (const size_t length : lengths) {
    SCOPED_TRACE(length);
    const size_t chunk = share_chunk(length);
    const uint64_t chunks = share_chunks(length);
    EXPECT_EQ(chunk % kShareChunkStep, 0u);
    EXPECT_GE(chunk, kShareChunkStep);
    EXPECT_LE(chunk, kMostShareChunk);
    // With the next check this pins the count to the length divided by the chunk, rounded up: the
    // chunks reach the end, and the last holds at least one byte.
    EXPECT_GE(chunks * chunk, length);
    EXPECT_LT((chunks - 1) * chunk, length);
    EXPECT_GE(chunks, 2u);
    if (length <= 4 * kMostShareChunk) {
      EXPECT_LE(chunks, 4u);
    }
  }
}

TEST(SharedPull, EveryChunkArrivesOnceWhateverTheSenderDoes) {
  const size_t lengths[] = {kShareFrom, kShareFrom + 1, 300 * 1024 + 7,
                            10 * kMostShareChunk + 12345};
  for (const Sender sender : {Sender::never_comes, Sender::comes, Sender::comes_to_a_slow_receiver,
                              Sender::fails_first, Sender::fails_third}) {
    for (const size_t length : lengths) {
      SCOPED_TRACE(testing::Message() << "the sender " << name(sender) << ", " << length
                                      << " bytes");
      const std::vector<unsigned char> source = pattern(length);
      std::vector<unsigned char> target(length, 0);
      const uint64_t chunks = share_chunks(length);
      const size_t chunk = share_chunk(length);
      // Copies made of each chunk by either side, starting at zero. Dividing an offset by the
      // chunk size gives its index, as chunks start at multiples of that size.
      std::vector<std::atomic<int>> copies(chunks);
      auto words = words_for(7, length);
      std::atomic<bool> returned{false};
      std::atomic<uint64_t> sender_chunks{0};
      std::atomic<int> sender_calls{0};

      std::thread sending([&] {
        if (sender == Sender::never_comes) return;
        sender_chunks = send_share(*words, 7, length, [&](size_t offset, size_t bytes) {
          EXPECT_FALSE(returned.load()) << "written after the receiver returned";
          // Counts the failing call too, so after the join a count of three or more means the
          // third call did fail.
          const int call = ++sender_calls;
          if ((sender == Sender::fails_first && call == 1) ||
              (sender == Sender::fails_third && call == 3)) {
            return false;
          }
          std::memcpy(target.data() + offset, source.data() + offset, bytes);
          ++copies[offset / chunk];
          return true;
        });
      });
      const std::string error = receive_share(
          *words, 7, length,
          [&](size_t offset, size_t bytes) {
            // The first read holds its chunk until the sender has begun one of its own, which
            // needs a message of at least two chunks. The sleep then slows every read, leaving
            // most of the rest to the sender.
            if (sender == Sender::comes_to_a_slow_receiver) {
              while (sender_calls.load() == 0) std::this_thread::yield();
              std::this_thread::sleep_for(2ms);
            }
            std::memcpy(target.data() + offset, source.data() + offset, bytes);
            ++copies[offset / chunk];
            return std::string();
          },
          [] { return std::string(); });
      // Set before the join, while the sender may still be running, so that a write begun after
      // this point is caught in its callback.
      returned = true;
      sending.join();

      EXPECT_EQ(error, "");
      EXPECT_TRUE(target == source);
      const bool failed = sender == Sender::fails_first ||
                          (sender == Sender::fails_third && sender_calls >= 3);
      for (uint64_t i = 0; i < chunks; ++i) {
        // A chunk the sender wrote before it failed is read again.
        if (failed) {
          EXPECT_GE(copies[i].load(), 1) << "chunk " << i;
        } else {
          EXPECT_EQ(copies[i].load(), 1) << "chunk " << i;
        }
      }
      if (sender == Sender::comes_to_a_slow_receiver) {
        // Rounded down: of three chunks the sender must have written at least one.
        EXPECT_GE(sender_chunks.load(), chunks / 2) << "the sender wrote its share";
      }
    }
  }
}

TEST(SharedPull, AReadThatFailsStopsTheSenderAndWaitsForItsChunks) {
  // No chunk is larger than the maximum, so this makes at least 16 of them.
  const size_t length = 16 * kMostShareChunk;
  auto words = words_for(3, length);
  std::atomic<bool> returned{false};
  std::atomic<int> writing{0};
  std::thread sending([&] {
    send_share(*words, 3, length, [&](size_t, size_t) {
      EXPECT_FALSE(returned.load()) << "written after the receiver returned";
      ++writing;
      // Keeps a chunk in progress long enough for the receiver's read to fail meanwhile; the
      // receiver must still wait for it before returning.
      std::this_thread::sleep_for(3ms);
      return true;
    });
  });
  int reads = 0;
  const std::string error = receive_share(
      *words, 3, length,
      [&](size_t, size_t) {
        // Fails once the sender is at work.
        while (writing.load() == 0) std::this_thread::yield();
        // The first read succeeds and the second fails. A plain int is enough, since reads run on
        // the receiving thread.
        return ++reads == 2 ? std::string("process_vm_readv: gone") : std::string();
      },
      [] { return std::string(); });
  returned = true;
  sending.join();
  EXPECT_EQ(error, "process_vm_readv: gone");
  EXPECT_EQ(reads, 2);
  // Two of at least 16 chunks went to the receiver, so a sender that carried on to the end would
  // have written 14 or more.
  EXPECT_LT(writing.load(), 14) << "the sender went on claiming after the failed read";
}

TEST(SharedPull, ASenderThatGoesWhileWritingFailsTheReceiveInsteadOfAHang) {
  const size_t length = 8 * kMostShareChunk;
  auto words = words_for(9, length);
  // Holds the sender inside its write until the receiver has given up.
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  // The receiver starts only once this is set; otherwise it could read every chunk alone and never
  // have to wait for the sender.
  std::atomic<bool> claimed{false};
  // Claims a chunk and never finishes it, as a process killed while it
  // writes.
  std::thread sending([&] {
    send_share(*words, 9, length, [&](size_t, size_t) {
      claimed = true;
      resumed.wait();
      return false;
    });
  });
  while (!claimed.load()) std::this_thread::yield();
  // Counts how often the receiver, left waiting for the claimed chunk, asks whether the sender is
  // still there. An empty answer keeps it waiting; the third answer is an error and ends the
  // receive.
  int asked = 0;
  const std::string error = receive_share(
      *words, 9, length, [](size_t, size_t) { return std::string(); },
      [&] { return ++asked >= 3 ? std::string("rank 1 went while writing") : std::string(); });
  EXPECT_EQ(error, "rank 1 went while writing");
  EXPECT_EQ(asked, 3);
  // Must come before the join, which would otherwise wait forever on the blocked write.
  resume.set_value();
  sending.join();
}

TEST(SharedPull, ASenderOfAnEarlierShareClaimsNothingOfALaterOne) {
  const size_t length = 4 * kMostShareChunk;
  auto words = words_for(5, length);
  // The receiver read share 5 alone and opened share 6; the request of 5
  // comes late.
  EXPECT_EQ(receive_share(
                *words, 5, length, [](size_t, size_t) { return std::string(); },
                [] { return std::string(); }),
            "");
  // Reuses the same words, so only the id tells the late request for share 5 from one for share 6.
  open_share(*words, 6, length);
  int calls = 0;
  EXPECT_EQ(send_share(*words, 5, length,
                       [&](size_t, size_t) {
                         ++calls;
                         return true;
                       }),
            0u);
  EXPECT_EQ(calls, 0);
  // No calls alone would not rule out a chunk claimed but never written; the back of the claims
  // must still stand at the full count.
  EXPECT_EQ(share_claims::back(words->claims.load()), share_chunks(length));
}

}  // namespace
}  // namespace orbel::ucx
