// The ring that carries small messages between two ranks on one host,
// written and read here within one process: every length from 0 to the
// largest comes out as it went in, across many laps and wherever a
// message's cells wrap; a cell not yet written this lap is never taken
// for a message, whatever bytes it holds; a writer stops at a full ring
// and goes on once the reader has published; and a writer and a reader on
// two threads agree on every message.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ucx_process_group/near_ring.hpp"

namespace orbel::ucx {
namespace {

struct Message {
  ucp_tag_t tag;
  std::vector<unsigned char> bytes;
};

// Message `n`: its length cycles through every one the ring takes, and
// its bytes differ from those of its neighbours.
Message message(uint64_t n) {
  Message m{0x5a00000000000000ULL + n, std::vector<unsigned char>(n % (kNearPayload + 1))};
  for (size_t at = 0; at < m.bytes.size(); ++at) {
    m.bytes[at] = static_cast<unsigned char>(n * 131 + at * 7 + 1);
  }
  return m;
}

std::unique_ptr<NearRing> empty_ring() {
  auto ring = std::make_unique<NearRing>();
  std::memset(static_cast<void*>(ring.get()), 0, sizeof(NearRing));
  return ring;
}

// Drains `reader`, checking each message against the next expected one.
unsigned drain_checked(NearReader& reader, uint64_t& next) {
  return reader.drain([&](ucp_tag_t tag, const unsigned char* data, size_t length) {
    const Message want = message(next);
    EXPECT_EQ(tag, want.tag) << "message " << next;
    ASSERT_EQ(length, want.bytes.size()) << "message " << next;
    EXPECT_TRUE(std::equal(data, data + length, want.bytes.begin())) << "message " << next;
    ++next;
  });
}

TEST(NearRing, EveryLengthComesOutAsItWentInAcrossLaps) {
  // Batches of these many messages between drains, so that the ring is
  // found full, nearly empty and every way between, at every offset.
  for (const unsigned batch : {1u, 2u, 5u, 21u, 64u}) {
    SCOPED_TRACE(testing::Message() << "batches of " << batch);
    auto ring = empty_ring();
    NearWriter writer(ring.get());
    NearReader reader(ring.get());
    uint64_t written = 0, read = 0;
    while (written < 2000) {
      for (unsigned i = 0; i < batch; ++i) {
        const size_t length = written % (kNearPayload + 1);
        if (!writer.has_room(length)) break;
        const Message m = message(written);
        ASSERT_TRUE(writer.write(m.tag, m.bytes.data(), m.bytes.size()));
        ++written;
      }
      drain_checked(reader, read);
      ASSERT_EQ(read, written);
      EXPECT_EQ(reader.look_at_head(0, 0), NearReader::Head::empty);
      ASSERT_EQ(drain_checked(reader, read), 0u);
    }
  }
}

TEST(NearRing, TakeHeadMatchesTagAndLengthAndLeavesOthersWaiting) {
  auto ring = empty_ring();
  NearWriter writer(ring.get());
  NearReader reader(ring.get());
  unsigned char out[kNearPayload] = {};
  EXPECT_EQ(reader.take_head(7, out, 8), NearReader::Head::empty);
  const unsigned char sent[kNearPayload] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                           15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                                           27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38,
                                           39, 40, 41, 42, 43, 44, 45, 46, 47, 48};
  ASSERT_TRUE(writer.write(7, sent, kNearPayload));
  ASSERT_TRUE(writer.write(9, sent, 3));
  EXPECT_EQ(reader.take_head(8, out, kNearPayload), NearReader::Head::other);
  EXPECT_EQ(reader.take_head(7, out, 8), NearReader::Head::other);
  ASSERT_EQ(reader.take_head(7, out, kNearPayload), NearReader::Head::taken);
  EXPECT_EQ(std::memcmp(out, sent, kNearPayload), 0);
  ASSERT_EQ(reader.take_head(9, out, 3), NearReader::Head::taken);
  EXPECT_EQ(reader.take_head(9, out, 3), NearReader::Head::empty);
}

TEST(NearRing, AWriterStopsAtAFullRingAndGoesOnOnceTheReaderPublishes) {
  // Lengths written in turn until the unread ring takes no more: short
  // messages two to a line, long ones a line each, and a long one after a
  // short one padded to the next line.
  struct Case {
    std::vector<size_t> lengths;
    unsigned fit;
    bool room_for_short;  // once the ring is full for the next one
  };
  const Case cases[] = {
      {{0}, kNearCells, false},
      {{kNearNarrowBytes}, kNearCells, false},
      {{kNearNarrowBytes + 1}, kNearCells / 2, false},
      {{kNearPayload}, kNearCells / 2, false},
      {{8, kNearPayload}, kNearCells / 2, false},
      // The short one after the last long one takes the ring's last line,
      // its second cell left: room for a short message, none for a long one
      // (a pad and a line).
      {{kNearPayload, 8}, kNearCells / 2, true},
      // Six cells for every four messages; the last long one fills the ring.
      {{8, 8, kNearPayload, kNearPayload}, 43, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lengths.size() << " lengths, from " << c.lengths[0]);
    auto ring = empty_ring();
    NearWriter writer(ring.get());
    NearReader reader(ring.get());
    const std::vector<unsigned char> bytes(kNearPayload, 0xab);
    unsigned fitted = 0;
    while (writer.write(1, bytes.data(), c.lengths[fitted % c.lengths.size()])) ++fitted;
    EXPECT_EQ(fitted, c.fit);
    const size_t next = c.lengths[fitted % c.lengths.size()];
    EXPECT_FALSE(writer.has_room(next));
    EXPECT_EQ(writer.has_room(0), c.room_for_short);
    EXPECT_EQ(reader.drain([](ucp_tag_t, const unsigned char*, size_t) {}), fitted);
    EXPECT_TRUE(writer.has_room(next));
    EXPECT_TRUE(writer.write(1, bytes.data(), next));
  }
}

TEST(NearRing, ALengthNoSenderWritesIsRefusedWithoutReadingPastItsCells) {
  // What a broken sender could leave at the head: a length past the
  // largest, or a long message off a line's start (in the ring's last
  // cell, its bytes would run past the ring).
  struct Case {
    uint64_t at;
    uint32_t length;
  };
  for (const Case c : {Case{0, kNearPayload + 1}, Case{2, 1u << 30},
                       Case{kNearCells - 1, kNearPayload}, Case{1, kNearNarrowBytes + 1}}) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << " at cell " << c.at);
    auto ring = empty_ring();
    NearWriter writer(ring.get());
    NearReader reader(ring.get());
    for (uint64_t n = 0; n < c.at; ++n) {
      ASSERT_TRUE(writer.write(1, nullptr, 0));
      ASSERT_EQ(reader.drain([](ucp_tag_t, const unsigned char*, size_t) {}), 1u);
    }
    NearCell& forged = ring->cells[c.at];
    forged.length = c.length;
    forged.tag = 9;
    forged.stamp.store(static_cast<uint32_t>(c.at + 1));
    unsigned char out[kNearPayload];
    EXPECT_EQ(reader.take_head(9, out, std::min<size_t>(c.length, kNearPayload)),
              NearReader::Head::other);
    std::vector<size_t> lengths;
    reader.drain([&](ucp_tag_t, const unsigned char*, size_t length) { lengths.push_back(length); });
    EXPECT_EQ(lengths, std::vector<size_t>{kNearPayload + 1});
  }
}

TEST(NearRing, AWriterAndAReaderOnTwoThreadsAgreeOnEveryMessage) {
  constexpr uint64_t kMessages = 200000;
  auto ring = empty_ring();
  std::atomic<bool> stop{false};
  std::thread writing([&] {
    NearWriter writer(ring.get());
    for (uint64_t n = 0; n < kMessages && !stop.load(); ++n) {
      const Message m = message(n);
      while (!writer.write(m.tag, m.bytes.data(), m.bytes.size()) && !stop.load()) {
        std::this_thread::yield();
      }
    }
  });
  NearReader reader(ring.get());
  uint64_t read = 0;
  while (read < kMessages && !testing::Test::HasFailure()) {
    if (drain_checked(reader, read) == 0) std::this_thread::yield();
  }
  stop = true;
  writing.join();
  EXPECT_EQ(read, kMessages);
}

}  // namespace
}  // namespace orbel::ucx
