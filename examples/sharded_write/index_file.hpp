#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "layout.hpp"
#include "verify.hpp"

namespace sharded_write {

// "<output>.index": the file's layout as JSON, for readers that want one
// rank's shard without knowing the job that wrote it:
//   {"format": "orbel_sharded_write.index/1", "file": "<name>",
//    "total_bytes": N, "world_size": W, "seed": S, "checksum": "fnv1a64",
//    "shards": [{"rank": 0, "offset": 0, "length": L, "checksum": "<16 hex>"}, ...]}
// Checksums are hex strings since not every JSON reader keeps 64-bit integers.
std::string index_path(const std::string& output);

// Writes the index beside `output` (through a temporary file and a rename,
// so a reader never sees half an index). Throws std::runtime_error saying
// which file failed and why.
void write_index(const std::string& output, std::uint64_t seed, const Layout& layout,
                 const std::vector<ShardCheck>& checks);

}  // namespace sharded_write
