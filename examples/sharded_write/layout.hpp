#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <orbel/io_context.hpp>

#include "options.hpp"

namespace sharded_write {

// What rank 0 decides for the whole run and broadcasts first.
struct RunHeader {
  std::uint64_t seed = 0;
  std::string output;  // rank 0's output path, to spot ranks aimed elsewhere
};

// Collective: rank 0's header (seed from --seed or picked at random) on
// every rank.
RunHeader agree_header(orbel::IOContext& ctx, int rank, const Options& opts);

// Where each rank's shard goes in the output file.
struct Layout {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> lengths;
  std::uint64_t total = 0;
  // True when no rank saw the output before this run: only then may a failed
  // run remove it, since it cannot be anyone else's file.
  bool created_by_run = false;
};

// Collective: gathers every rank's shard size and whether it sees `output`
// already; rank 0 lays the shards out back to back in rank order and
// broadcasts the result. Throws AgreedFailure on every rank if the sizes do
// not fit one file.
Layout agree_layout(orbel::IOContext& ctx, int rank, std::uint64_t my_length,
                    const std::string& output);

}  // namespace sharded_write
