/*
 * Packs a UCX worker address into a checksummed frame and unpacks it on the reading side. Both
 * directions use the same fixed offsets and go through the bytewise put and get helpers, so the
 * layout does not depend on the host's byte order. The reader checks the frame's structure first,
 * then the checksum, then the fields which that sum covers; a failed check throws with the
 * expected rank in its text, and the address is returned only after all of them pass.
 */
#include "address_frame.hpp"

#include <stdexcept>

#include <ucp/api/ucp.h>

#include "ucx_status.hpp"

namespace orbel::ucx {
namespace {

constexpr uint8_t kMagic[4] = {'O', 'R', 'B', 'U'};
// A worker address is a few hundred bytes; anything near this is not one.
constexpr uint32_t kMaxAddressLength = 1u << 20;

// Low byte first: 300 is 0x012C and is stored as 2C 01. The caller has already sized `out`.
void put16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  for (int i = 0; i < 2; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(std::vector<uint8_t>& out, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get(const std::vector<uint8_t>& in, size_t at, int bytes) {
  uint64_t v = 0;
  // Widened before the shift: the eighth byte moves up by 56 bits, more than an int holds.
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(in[at + i]) << (8 * i);
  return v;
}

uint64_t checksum(const uint8_t* header, const uint8_t* address, size_t length) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 0x100000001b3ull;
    }
  };
  // Just the 24 header bytes before the checksum field, which cannot cover itself.
  mix(header, 24);
  mix(address, length);
  return h;
}

std::string version_text(unsigned major, unsigned minor, unsigned release) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
}

}  // namespace

UcxVersion running_ucx_version() {
  UcxVersion v;
  ucp_get_version(&v.major, &v.minor, &v.release);
  return v;
}

std::vector<uint8_t> make_address_frame(const std::string& address, int rank, int size,
                                        UcxVersion ucx) {
  std::vector<uint8_t> frame(kAddressFrameHeader + address.size());
  for (int i = 0; i < 4; ++i) frame[i] = kMagic[i];
  put16(frame, 4, kAddressFrameFormat);
  put16(frame, 6, static_cast<uint16_t>(ucx.major));
  put16(frame, 8, static_cast<uint16_t>(ucx.minor));
  put16(frame, 10, static_cast<uint16_t>(ucx.release));
  put32(frame, 12, static_cast<uint32_t>(size));
  put32(frame, 16, static_cast<uint32_t>(rank));
  put32(frame, 20, static_cast<uint32_t>(address.size()));
  auto* body = frame.data() + kAddressFrameHeader;
  std::copy(address.begin(), address.end(), body);
  // Comes last, because it sums the header fields and the address as they now stand in the frame.
  put64(frame, 24, checksum(frame.data(), body, address.size()));
  return frame;
}

std::string read_address_frame(const std::vector<uint8_t>& frame, int expected_rank,
                               int expected_size, UcxVersion ucx) {
  const std::string who = std::string(kErrorPrefix) + "rendezvous: the address published for rank " +
                          std::to_string(expected_rank) + " ";
  // Always throws, so the code after each check may rely on that check having passed.
  auto fail = [&who](const std::string& problem) { throw std::runtime_error(who + problem); };

  // Must come first: the reads at fixed offsets below, and the subtraction of the header size from
  // the frame size, need at least 32 bytes.
  if (frame.size() < kAddressFrameHeader) {
    fail("is " + std::to_string(frame.size()) + " bytes, shorter than the " +
         std::to_string(kAddressFrameHeader) +
         "-byte frame header: truncated, or not written by this process group");
  }
  if (!std::equal(kMagic, kMagic + 4, frame.begin())) {
    fail("does not start with this process group's frame marker: a stale or foreign value, "
         "or not written by this process group");
  }
  const auto format = static_cast<unsigned>(get(frame, 4, 2));
  // Checked before the remaining fields, whose offsets hold for this format only.
  if (format != kAddressFrameFormat) {
    fail("uses frame format " + std::to_string(format) + ", this rank reads format " +
         std::to_string(kAddressFrameFormat) + ": the ranks run different versions of liborbel");
  }
  const uint64_t length = get(frame, 20, 4);
  // A 300-byte address needs a frame of exactly 332 bytes; trailing bytes are refused just like
  // missing ones.
  if (length != frame.size() - kAddressFrameHeader) {
    fail("declares a " + std::to_string(length) + "-byte worker address but carries " +
         std::to_string(frame.size() - kAddressFrameHeader) + " bytes: truncated or corrupted");
  }
  // The length check has shown that `length` bytes follow the header, so the sum stays inside the
  // frame. The fields compared after this are covered by it, so a mismatch there points to ranks
  // that disagree rather than to damage.
  if (get(frame, 24, 8) != checksum(frame.data(), frame.data() + kAddressFrameHeader, length)) {
    fail("fails its checksum: corrupted");
  }
  const auto size = static_cast<uint32_t>(get(frame, 12, 4));
  if (size != static_cast<uint32_t>(expected_size)) {
    fail("was made for a group of " + std::to_string(size) + " ranks, this rank joins a group of " +
         std::to_string(expected_size) + ": the ranks disagree on the group's size");
  }
  const auto rank = static_cast<uint32_t>(get(frame, 16, 4));
  if (rank != static_cast<uint32_t>(expected_rank)) {
    fail("was published by rank " + std::to_string(rank) + ": a misplaced or copied value");
  }
  const auto major = static_cast<unsigned>(get(frame, 6, 2));
  const auto minor = static_cast<unsigned>(get(frame, 8, 2));
  // Read for the message alone: a different release by itself is accepted.
  const auto release = static_cast<unsigned>(get(frame, 10, 2));
  // Worker addresses are only known to be understood between the same
  // major and minor version.
  if (major != ucx.major || minor != ucx.minor) {
    fail("comes from UCX " + version_text(major, minor, release) + ", this rank runs UCX " +
         version_text(ucx.major, ucx.minor, ucx.release) +
         ": their worker addresses are not compatible");
  }
  // An empty address gets this far, since a bare 32-byte header can have a matching length and
  // checksum.
  if (length == 0 || length > kMaxAddressLength) {
    fail("holds a worker address of " + std::to_string(length) + " bytes, which cannot be one");
  }
  const auto* body = reinterpret_cast<const char*>(frame.data() + kAddressFrameHeader);
  // Built from a range, not a C string, so zero bytes within the address are kept.
  return std::string(body, body + length);
}

}  // namespace orbel::ucx
