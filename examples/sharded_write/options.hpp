#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sharded_write {

// Command-line settings of one process. Launch settings (rank, world size,
// store address) are optional here: under torchrun they come from the
// environment instead.
struct Options {
  std::string output;
  std::uint64_t shard_bytes = 64ull << 20;
  std::vector<std::uint64_t> shard_bytes_per_rank;  // empty: all equal
  std::uint64_t chunk_bytes = 4ull << 20;
  std::optional<std::uint64_t> seed;  // unset: rank 0 picks one

  std::optional<int> rank;
  std::optional<int> world_size;
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<int> local_ranks;

  std::string help;  // set when --help was asked for: the text to print
};

// A command line we cannot run; what() says which argument and why.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws UsageError for a command line we cannot run.
Options parse_options(int argc, const char* const* argv);

}  // namespace sharded_write
