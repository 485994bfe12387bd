/*
 * Fills shards with reproducible bytes and hashes them, either straight from memory or by
 * streaming a range of a file. Both paths use XXH3 with its default seed, so equal bytes give
 * equal values whether hashed in one call or piece by piece. No state is kept between calls.
 */
#include "shard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <xxhash.h>

namespace sharded_write {
namespace {

constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ull;

// Small enough to stay in the core's cache between the read and the hash,
// large enough that a read call costs little per byte.
constexpr std::size_t kReadBuffer = 256 << 10;

// Each step can be undone modulo 2^64 (xor-shifts and odd multipliers), so distinct inputs never
// give the same output.
std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

std::vector<unsigned char> generate_shard(std::uint64_t seed, int rank, std::uint64_t size) {
  std::vector<unsigned char> data(size);
  // Adding 1 keeps rank 0 from leaving the seed unchanged by the xor.
  const std::uint64_t key = mix64(seed ^ (kGamma * (static_cast<std::uint64_t>(rank) + 1)));
  for (std::uint64_t pos = 0, word = 1; pos < size; pos += 8, ++word) {
    // The value depends only on key and word, so no earlier word is needed; for size 10, word 1
    // fills bytes 0 to 7 and word 2 fills bytes 8 and 9.
    const std::uint64_t value = mix64(key + kGamma * word);
    for (std::uint64_t i = 0; i < 8 && pos + i < size; ++i) {
      data[pos + i] = static_cast<unsigned char>(value >> (8 * i));
    }
  }
  return data;
}

std::uint64_t checksum(const std::vector<unsigned char>& data) {
  return XXH3_64bits(data.data(), data.size());
}

std::string checksum_text(std::uint64_t checksum) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(checksum));
  return text;
}

std::uint64_t checksum_of_range(const std::string& path, std::uint64_t offset,
                                std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("opening '" + path + "' to read back: " + std::strerror(errno));
  const std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                        XXH3_freeState);
  XXH3_64bits_reset(state.get());
  std::vector<unsigned char> buffer(kReadBuffer);
  std::string error;
  // A failed read is stored and ends the loop instead of throwing, so the descriptor is closed
  // before the throw below. Length 0 reads nothing and gives the hash of empty input.
  for (std::uint64_t done = 0; done < length && error.empty();) {
    const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), length - done);
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;  // a plain read may simply be asked again
    if (got < 0) {
      error = "reading '" + path + "' at offset " + std::to_string(offset + done) + ": " +
              std::strerror(errno);
    } else if (got == 0) {
      error = "'" + path + "' ends at offset " + std::to_string(offset + done) +
              ", before this shard's end at " + std::to_string(offset + length);
    } else {
      XXH3_64bits_update(state.get(), buffer.data(), static_cast<std::size_t>(got));
      done += static_cast<std::uint64_t>(got);
    }
  }
  ::close(fd);
  if (!error.empty()) throw std::runtime_error(error);
  return XXH3_64bits_digest(state.get());
}

}  // namespace sharded_write
