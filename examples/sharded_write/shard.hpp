#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sharded_write {

// Shard contents are a pure function of (seed, rank, position): 64-bit
// little-endian words from a counter-based splitmix64 stream, the last word
// cut short when the size is not a multiple of 8. Anyone can regenerate and
// check a shard without the program (the tests do, in Python).
std::vector<unsigned char> generate_shard(std::uint64_t seed, int rank, std::uint64_t size);

// Checksums are xxHash's XXH3, 64 bits, seed 0; the index names it so.
inline constexpr const char* kChecksumName = "xxh3_64";
std::uint64_t checksum(const std::vector<unsigned char>& data);
std::string checksum_text(std::uint64_t checksum);  // 16 hex digits

// The checksum of `length` bytes of `path` from `offset`, read with plain
// POSIX reads. Throws std::runtime_error saying what could not be read.
std::uint64_t checksum_of_range(const std::string& path, std::uint64_t offset,
                                std::uint64_t length);

}  // namespace sharded_write
