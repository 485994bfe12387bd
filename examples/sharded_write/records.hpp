#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <orbel/io_context.hpp>

namespace sharded_write {

// What the ranks tell each other. Each record travels as one line of JSON
// text: the same on every rank whatever its compiler lays out, and readable
// in a debugger.

// Rank 0's choices for the whole run.
struct Header {
  std::uint64_t seed = 0;
  std::string output;  // rank 0's path, to spot ranks aimed elsewhere
};

// One rank's part, before the layout.
struct ShardSize {
  std::uint64_t length = 0;
  bool existed = false;  // the output was there before this run
};

// Where each rank's shard goes, decided by rank 0.
struct Layout {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> lengths;
  std::uint64_t total = 0;
  // Only a file that no rank saw before this run may be removed when the
  // run fails: it cannot be anyone else's.
  bool created_by_run = false;
  std::string error;  // set when the shards do not fit one file
};

// One rank's shard as written and as read back.
struct ShardCheck {
  std::uint64_t expected = 0;  // checksum of the generated shard
  std::uint64_t actual = 0;    // checksum of the bytes read back
  double write_seconds = 0;
  std::string failed;  // "" or the step that failed here: "write" or "read-back"
  std::string error;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Header, seed, output)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ShardSize, length, existed)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Layout, offsets, lengths, total, created_by_run, error)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ShardCheck, expected, actual, write_seconds, failed, error)

// One line of JSON. dump() escapes newlines inside strings, so the line
// ends at its only '\n'; bytes that are not UTF-8 (a path may hold them)
// become U+FFFD rather than an exception.
inline std::vector<unsigned char> json_line(const nlohmann::json& value) {
  const std::string text =
      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return {text.begin(), text.end()};
}

// Collective: rank 0's record on every rank (`from_root` is read on rank 0
// only).
template <typename Record>
Record broadcast_record(orbel::IOContext& ctx, int rank, const Record& from_root) {
  std::vector<unsigned char> bytes;
  if (rank == 0) bytes = json_line(from_root);
  ctx.broadcast_bytes(bytes, 0);
  return nlohmann::json::parse(bytes).get<Record>();
}

// Collective: every rank's record on rank 0, in rank order; empty elsewhere.
// gather_bytes concatenates, so the line ends separate the records.
template <typename Record>
std::vector<Record> gather_records(orbel::IOContext& ctx, const Record& mine) {
  const std::vector<unsigned char> all = ctx.gather_bytes(json_line(mine), 0);
  std::vector<Record> records;
  for (auto line = all.begin(); line != all.end();) {
    const auto end = std::find(line, all.end(), '\n');
    records.push_back(nlohmann::json::parse(line, end).get<Record>());
    line = end == all.end() ? end : end + 1;
  }
  return records;
}

}  // namespace sharded_write
