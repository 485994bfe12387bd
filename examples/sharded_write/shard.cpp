#include "shard.hpp"

namespace sharded_write {
namespace {

constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ull;

std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void store_le(unsigned char* out, std::uint64_t word, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(word >> (8 * i));
}

}  // namespace

std::vector<unsigned char> generate_shard(std::uint64_t seed, int rank, std::uint64_t size) {
  std::vector<unsigned char> data(size);
  const std::uint64_t key = mix64(seed ^ (kGamma * (static_cast<std::uint64_t>(rank) + 1)));
  for (std::uint64_t pos = 0, word = 1; pos < size; pos += 8, ++word) {
    const std::uint64_t bytes = size - pos < 8 ? size - pos : 8;
    store_le(data.data() + pos, mix64(key + kGamma * word), bytes);
  }
  return data;
}

void Fnv1a64::update(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t h = hash_;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  hash_ = h;
}

std::uint64_t fnv1a64(const void* data, std::size_t size) {
  Fnv1a64 h;
  h.update(data, size);
  return h.value();
}

}  // namespace sharded_write
