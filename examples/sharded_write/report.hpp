#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace sharded_write {

struct Layout;
struct ShardCheck;

// Seconds spent in each phase, in order, as rank 0 saw them. Phases that end
// in a collective include the wait for the slowest rank.
class PhaseClock {
 public:
  // Ends the running phase under `name` and starts the next one.
  double lap(const std::string& name);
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
  Progress(bool enabled, std::uint64_t total, std::ostream& out);
  void advance(std::uint64_t done);

 private:
  bool enabled_;
  std::uint64_t total_;
  std::ostream& out_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

struct Summary {
  int world_size = 0;
  std::string output;
  std::string index;
  std::uint64_t seed = 0;
  const Layout* layout = nullptr;
  const std::vector<ShardCheck>* checks = nullptr;
  const PhaseClock* clock = nullptr;
};

void print_summary(std::ostream& out, const Summary& summary);

}  // namespace sharded_write
