/*
 * Reports a run from rank 0's side: progress during the write, the JSON index, then the summary
 * that names the index. Phase times are stored under the names run.cpp passes to lap(), and
 * print_summary looks for "write", "sync" and "verify" among them, so a lap renamed there loses
 * its rate without an error.
 */
#include "report.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <stdexcept>

#include "shard.hpp"

namespace sharded_write {
namespace {

// Beyond this many ranks the per-rank table is left to the index file.
constexpr std::size_t kMaxRankRows = 16;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

std::string rate(std::uint64_t bytes, double seconds) {
  // Avoids a division by zero. GB here is 10^9 bytes, unlike the binary MiB of mib(): 2000000000
  // bytes in 4 s give 0.50 GB/s.
  if (seconds <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f GB/s", static_cast<double>(bytes) / seconds / 1e9);
  return text;
}

}  // namespace

void PhaseClock::lap(const std::string& name) {
  // One reading ends this phase and starts the next, so no time is lost between them.
  const auto now = std::chrono::steady_clock::now();
  phases_.emplace_back(name, std::chrono::duration<double>(now - last_).count());
  last_ = now;
}

double PhaseClock::seconds(const std::string& name) const {
  // The first match wins if a name was lapped twice; an unknown name counts as 0 seconds.
  for (const auto& [phase, s] : phases_) {
    if (phase == name) return s;
  }
  return 0;
}

void Progress::advance(std::uint64_t done) {
  const auto now = std::chrono::steady_clock::now();
  // The zero test also guards the division below. `last_` moves only when a line is printed, so
  // calls in between do not postpone the next one.
  if (!enabled_ || total_ == 0 || now - last_ < std::chrono::seconds(1)) return;
  last_ = now;
  out_ << "rank 0 write: " << std::fixed << std::setprecision(1) << mib(done) << " / "
       << mib(total_) << " MiB (" << (100 * done / total_) << "%)" << std::endl;
}

std::string index_path(const std::string& output) { return output + ".index"; }

void write_index(const std::string& output, std::uint64_t seed, const Layout& layout,
                 const std::vector<ShardCheck>& checks) {
  nlohmann::ordered_json shards = nlohmann::ordered_json::array();
  // Checks arrive in rank order, so `r` is the rank and also indexes the layout.
  for (std::size_t r = 0; r < checks.size(); ++r) {
    shards.push_back({{"rank", r},
                      {"offset", layout.offsets[r]},
                      {"length", layout.lengths[r]},
                      {"checksum", checksum_text(checks[r].actual)}});
  }
  // data/out.bin is stored as out.bin. Without a slash, npos + 1 wraps to 0 and the whole name is
  // kept.
  const nlohmann::ordered_json index = {{"format", "orbel_sharded_write.index/2"},
                                {"file", output.substr(output.find_last_of('/') + 1)},
                                {"total_bytes", layout.total},
                                {"world_size", layout.lengths.size()},
                                {"seed", seed},
                                {"checksum", kChecksumName},
                                {"shards", shards}};
  const std::string path = index_path(output);
  const std::string tmp = path + ".tmp";
  const auto fail = [&](const std::string& what) {
    // Read before remove(), which may overwrite errno.
    const std::string reason = std::strerror(errno);
    std::remove(tmp.c_str());
    throw std::runtime_error(what + ": " + reason);
  };
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << index.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    // Flushing brings out write errors still hidden by the buffer; the end of the block then
    // closes the file before the rename.
    out.flush();
    if (!out) fail("writing index '" + tmp + "'");
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    fail("renaming index '" + tmp + "' to '" + path + "'");
  }
}

void print_summary(std::ostream& out, const std::string& output, std::uint64_t seed,
                   const Layout& layout, const std::vector<ShardCheck>& checks,
                   const PhaseClock& clock) {
  // States that all checksums match without testing it, so call this only after verify() has
  // returned.
  out << std::fixed << "orbel_sharded_write: " << checks.size() << " ranks wrote "
      << std::setprecision(1) << mib(layout.total) << " MiB (" << layout.total << " bytes) to "
      << output << ", all checksums match\n"
      << "  seed " << seed << ", index " << index_path(output) << "\n"
      << "  phase        seconds\n";
  double total = 0;
  for (const auto& [phase, seconds] : clock.phases()) {
    total += seconds;
    out << "  " << std::left << std::setw(12) << phase << std::right << std::setw(8)
        << std::setprecision(3) << seconds;
    if (phase == "write" || phase == "verify") out << "   " << rate(layout.total, seconds);
    out << "\n";
  }
  out << "  " << std::left << std::setw(12) << "total" << std::right << std::setw(8)
      << std::setprecision(3) << total << "\n"
      << "  write+sync throughput: "
      << rate(layout.total, clock.seconds("write") + clock.seconds("sync")) << "\n";
  if (checks.size() > kMaxRankRows) return;
  out << "  rank        offset        length  checksum          write s\n";
  // The last column is each rank's own writing time, without the barrier that the write phase
  // above includes.
  for (std::size_t r = 0; r < checks.size(); ++r) {
    out << "  " << std::setw(4) << r << std::setw(14) << layout.offsets[r] << std::setw(14)
        << layout.lengths[r] << "  " << checksum_text(checks[r].actual) << std::setw(9)
        << std::setprecision(3) << checks[r].write_seconds << "\n";
  }
}

}  // namespace sharded_write
