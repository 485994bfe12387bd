#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sharded_write {

// Shard contents are a pure function of (seed, rank, position): 64-bit
// little-endian words from a counter-based splitmix64 stream, the last word
// cut short when the size is not a multiple of 8. Anyone can regenerate and
// check a shard without the program (the tests do, in Python).
std::vector<unsigned char> generate_shard(std::uint64_t seed, int rank, std::uint64_t size);

// 64-bit FNV-1a over bytes, fed piecewise so a shard can be hashed as it is
// read back.
class Fnv1a64 {
 public:
  void update(const void* data, std::size_t size);
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

std::uint64_t fnv1a64(const void* data, std::size_t size);

}  // namespace sharded_write
