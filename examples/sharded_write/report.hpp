#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "records.hpp"

namespace sharded_write {

// Seconds spent in each phase, in order, as rank 0 saw them. Phases that end
// in a collective include the wait for the slowest rank.
class PhaseClock {
 public:
  // Ends the running phase under `name` and starts the next one.
  void lap(const std::string& name);
  double seconds(const std::string& name) const;
  const std::vector<std::pair<std::string, double>>& phases() const { return phases_; }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, double>> phases_;
};

// Prints how far this rank's write has come, at most once a second, so a
// long write shows it is moving and a short one prints nothing.
class Progress {
 public:
  Progress(bool enabled, std::uint64_t total, std::ostream& out)
      : enabled_(enabled), total_(total), out_(out) {}
  void advance(std::uint64_t done);

 private:
  bool enabled_;
  std::uint64_t total_;
  std::ostream& out_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// "<output>.index": the file's layout as JSON, for readers that want one
// rank's shard without knowing the job that wrote it:
//   {"format": "orbel_sharded_write.index/2", "file": "<name>",
//    "total_bytes": N, "world_size": W, "seed": S, "checksum": "xxh3_64",
//    "shards": [{"rank": 0, "offset": 0, "length": L, "checksum": "<16 hex>"}, ...]}
// Checksums are hex strings since not every JSON reader keeps 64-bit integers.
std::string index_path(const std::string& output);

// Writes the index through a temporary file and a rename, so a reader never
// sees half an index. Throws std::runtime_error saying which file failed.
void write_index(const std::string& output, std::uint64_t seed, const Layout& layout,
                 const std::vector<ShardCheck>& checks);

void print_summary(std::ostream& out, const std::string& output, std::uint64_t seed,
                   const Layout& layout, const std::vector<ShardCheck>& checks,
                   const PhaseClock& clock);

}  // namespace sharded_write
