#include "report.hpp"

#include <cstdio>
#include <iomanip>

#include "layout.hpp"
#include "verify.hpp"

namespace sharded_write {
namespace {

// Beyond this many ranks the per-rank table is left to the index file.
constexpr int kMaxRankRows = 16;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

std::string rate(std::uint64_t bytes, double seconds) {
  if (seconds <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f GB/s", static_cast<double>(bytes) / seconds / 1e9);
  return text;
}

}  // namespace

double PhaseClock::lap(const std::string& name) {
  const auto now = std::chrono::steady_clock::now();
  const double s = std::chrono::duration<double>(now - last_).count();
  phases_.emplace_back(name, s);
  last_ = now;
  return s;
}

double PhaseClock::seconds(const std::string& name) const {
  for (const auto& [phase, s] : phases_) {
    if (phase == name) return s;
  }
  return 0;
}

Progress::Progress(bool enabled, std::uint64_t total, std::ostream& out)
    : enabled_(enabled), total_(total), out_(out) {}

void Progress::advance(std::uint64_t done) {
  if (!enabled_ || total_ == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::seconds(1)) return;
  last_ = now;
  out_ << "rank 0 write: " << std::fixed << std::setprecision(1) << mib(done) << " / "
       << mib(total_) << " MiB (" << (100 * done / total_) << "%)" << std::endl;
}

void print_summary(std::ostream& out, const Summary& s) {
  const Layout& layout = *s.layout;
  const PhaseClock& clock = *s.clock;
  out << std::fixed;
  out << "orbel_sharded_write: " << s.world_size << " ranks wrote " << std::setprecision(1)
      << mib(layout.total) << " MiB (" << layout.total << " bytes) to " << s.output
      << ", all checksums match\n";
  out << "  seed " << s.seed << ", index " << s.index << "\n";
  out << "  phase        seconds\n";
  double total = 0;
  for (const auto& [phase, seconds] : clock.phases()) {
    total += seconds;
    out << "  " << std::left << std::setw(12) << phase << std::right << std::setw(8)
        << std::setprecision(3) << seconds;
    if (phase == "write" || phase == "verify") out << "   " << rate(layout.total, seconds);
    out << "\n";
  }
  out << "  " << std::left << std::setw(12) << "total" << std::right << std::setw(8)
      << std::setprecision(3) << total << "\n";
  out << "  write+sync throughput: "
      << rate(layout.total, clock.seconds("write") + clock.seconds("sync")) << "\n";
  if (s.world_size > kMaxRankRows) return;
  out << "  rank        offset        length  checksum          write s\n";
  for (const ShardCheck& c : *s.checks) {
    char checksum[17];
    std::snprintf(checksum, sizeof(checksum), "%016llx",
                  static_cast<unsigned long long>(c.actual));
    out << "  " << std::setw(4) << c.rank << std::setw(14) << c.offset << std::setw(14)
        << c.length << "  " << checksum << std::setw(9) << std::setprecision(3)
        << c.write_seconds << "\n";
  }
}

}  // namespace sharded_write
