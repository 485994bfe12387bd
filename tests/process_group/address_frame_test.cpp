// The frame around a published worker address: every malformed value is a
// clear error naming the rank, and no value, however damaged, crashes.
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/expect_throw.hpp"
#include "ucx_process_group/address_frame.hpp"

namespace orbel::ucx {
namespace {

using testing::expect_throw;

const UcxVersion kUcx{1, 13, 1};
const std::string kAddress = [] {
  std::string a(180, '\0');
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 37 + 11);
  return a;
}();

std::vector<uint8_t> with_byte(std::vector<uint8_t> frame, size_t at, uint8_t value) {
  frame[at] = value;
  return frame;
}

TEST(AddressFrame, RoundTripsForEveryRankAndSize) {
  for (int size : {1, 2, 7, 1 << 20}) {
    for (int rank : {0, size / 2, size - 1}) {
      const auto frame = make_address_frame(kAddress, rank, size, kUcx);
      EXPECT_EQ(read_address_frame(frame, rank, size, kUcx), kAddress);
    }
  }
  // Another release of the same UCX minor version is accepted.
  const auto frame = make_address_frame(kAddress, 0, 2, UcxVersion{1, 13, 0});
  EXPECT_EQ(read_address_frame(frame, 0, 2, kUcx), kAddress);
}

TEST(AddressFrame, EachBadValueGetsItsOwnMessageNamingTheRank) {
  const auto good = make_address_frame(kAddress, 3, 4, kUcx);
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  std::vector<uint8_t> flipped = good;
  flipped[100] ^= 0x01;
  std::vector<uint8_t> random(200);
  std::mt19937 gen(7);
  for (auto& b : random) b = static_cast<uint8_t>(gen());
  struct Case {
    const char* what;
    std::vector<uint8_t> value;
    int rank, size;
    UcxVersion ucx;
    std::string text;
  };
  const Case cases[] = {
      {"empty", {}, 3, 4, kUcx, "rank 3 is 0 bytes, shorter than the 32-byte frame header"},
      {"seven zero bytes", std::vector<uint8_t>(7, 0), 3, 4, kUcx, "rank 3 is 7 bytes, shorter"},
      {"200 random bytes", random, 3, 4, kUcx, "rank 3 does not start with this process group's frame marker"},
      {"a raw worker address", std::vector<uint8_t>(kAddress.begin(), kAddress.end()), 3, 4, kUcx,
       "frame marker"},
      {"another frame format", with_byte(good, 4, 2), 3, 4, kUcx,
       "uses frame format 2, this rank reads format 1"},
      {"truncated by one byte", truncated, 3, 4, kUcx,
       "declares a 180-byte worker address but carries 179 bytes"},
      {"one byte too many", longer, 3, 4, kUcx, "declares a 180-byte worker address but carries 181"},
      {"one bit flipped", flipped, 3, 4, kUcx, "rank 3 fails its checksum"},
      {"made for another size", good, 3, 5, kUcx,
       "was made for a group of 4 ranks, this rank joins a group of 5"},
      {"published by another rank", good, 2, 4, kUcx, "for rank 2 was published by rank 3"},
      {"another UCX version", good, 3, 4, UcxVersion{1, 14, 0},
       "comes from UCX 1.13.1, this rank runs UCX 1.14.0"},
      {"an empty address", make_address_frame("", 3, 4, kUcx), 3, 4, kUcx,
       "holds a worker address of 0 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_throw<std::runtime_error>([&] { read_address_frame(c.value, c.rank, c.size, c.ucx); },
                                     c.text);
  }
}

// Every call either returns an address or throws std::runtime_error; the
// sanitizer builds check that nothing is read out of bounds.
void read_or_refuse(const std::vector<uint8_t>& value, bool must_refuse) {
  try {
    read_address_frame(value, 1, 2, kUcx);
    EXPECT_FALSE(must_refuse) << "a damaged frame of " << value.size() << " bytes was accepted";
  } catch (const std::runtime_error&) {
  }
}

TEST(AddressFrame, DamagedAndRandomValuesAreRefusedWithoutCrashing) {
  const auto good = make_address_frame(kAddress, 1, 2, kUcx);
  // Every truncation and every single-byte change of a good frame.
  for (size_t n = 0; n < good.size(); ++n) {
    read_or_refuse(std::vector<uint8_t>(good.begin(), good.begin() + n), true);
  }
  for (size_t at = 0; at < good.size(); ++at) {
    for (int delta : {1, 0x80, 0xFF}) {
      read_or_refuse(with_byte(good, at, static_cast<uint8_t>(good[at] + delta)), true);
    }
  }
  // Random values, some behind a valid marker and format so that the later
  // checks see them too.
  std::mt19937_64 gen(20240601);
  for (int i = 0; i < 200000; ++i) {
    std::vector<uint8_t> value(gen() % 300);
    for (auto& b : value) b = static_cast<uint8_t>(gen());
    if (i % 2 == 0 && value.size() >= 8) std::copy(good.begin(), good.begin() + 6, value.begin());
    if (i % 4 == 0 && value.size() >= 24) {
      // A length field that matches, so only the checksum stands between.
      const auto length = static_cast<uint32_t>(value.size() - 32);
      for (int k = 0; k < 4; ++k) value[20 + k] = static_cast<uint8_t>(length >> (8 * k));
    }
    read_or_refuse(value, i % 2 == 0);
  }
}

}  // namespace
}  // namespace orbel::ucx
