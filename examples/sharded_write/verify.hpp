#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <orbel/io_context.hpp>

#include "layout.hpp"

namespace sharded_write {

// One rank's shard as written and as read back.
struct ShardCheck {
  int rank = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t expected = 0;  // checksum of the generated shard
  std::uint64_t actual = 0;    // checksum of the bytes read back
  double write_seconds = 0;
  std::string error;  // set when the range could not be read back
};

// Reads this rank's range of `path` back with plain POSIX reads and hashes it.
ShardCheck check_own_range(int rank, const std::string& path, const Layout& layout,
                           std::uint64_t expected, double write_seconds,
                           std::uint64_t buffer_bytes);

// Collective: every rank's check, in rank order, on rank 0; empty elsewhere.
std::vector<ShardCheck> gather_checks(orbel::IOContext& ctx, const ShardCheck& mine);

// Rank 0: what is wrong with the written file, or "" if nothing is: every
// range read back with the checksum its rank generated, where the layout put
// it, and the file exactly as long as all shards together.
std::string find_problems(const std::vector<ShardCheck>& checks, const Layout& layout,
                          const std::string& path);

}  // namespace sharded_write
