#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orbel::ucx {

// What a rank publishes in the store so its peers can reach it: its UCP
// worker address in a frame that says who published it, for which group
// size and with which UCX, and that carries a checksum. Peers check the
// frame before UCX ever sees the address: UCX trusts an address blindly and
// aborts the process on some malformed ones.
//
// Layout, little-endian:
//   0  magic "ORBU"         4  frame format version (u16)
//   6  UCX major (u16)      8  UCX minor (u16)      10  UCX release (u16)
//  12  group size (u32)    16  publisher's rank (u32)
//  20  address length (u32)
//  24  FNV-1a 64 over bytes 0..23 and the address (u64)
//  32  the worker address
// The checksum catches mistakes (truncation, stale or foreign values), not
// forgery: anyone who can write to the store can write a valid frame.

struct UcxVersion {
  unsigned major = 0, minor = 0, release = 0;
};

// The UCX library this process runs with.
UcxVersion running_ucx_version();

inline constexpr size_t kAddressFrameHeader = 32;
inline constexpr uint16_t kAddressFrameFormat = 1;

std::vector<uint8_t> make_address_frame(const std::string& address, int rank, int size,
                                        UcxVersion ucx = running_ucx_version());

// The worker address in `frame`, published for `expected_rank` of a group of
// `expected_size`. Throws std::runtime_error naming the rank and the problem
// when the frame is not one of ours, is damaged, or was made for another
// rank, group size or UCX version. Never reads outside `frame`.
std::string read_address_frame(const std::vector<uint8_t>& frame, int expected_rank,
                               int expected_size, UcxVersion ucx = running_ucx_version());

}  // namespace orbel::ucx
