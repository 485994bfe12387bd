#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace orbel {
class IOContext;
class ProcessGroupUCX;
}  // namespace orbel

namespace orbel_bench {

// How a point-to-point size is measured: ping-pong for latency, one-way
// streaming for bandwidth.
enum class P2pMode { kLatency, kBandwidth };

struct SizeIters {
  std::size_t size = 0;
  int iters = 0;
  P2pMode mode = P2pMode::kLatency;
};

// The run plan; scripts/bench passes the same plan to every peer program.
struct Options {
  int ranks = 2;
  int rank = -1;  // -1: this process launches the ranks
  int port = 0;
  std::string out;
  std::string dir;
  int repeats = 5;
  std::vector<SizeIters> p2p;
  std::vector<SizeIters> coll;
  int small_iters = 1000;
  int fsync_iters = 50;
  int idle_ms = 0;
  int timeout_s = 900;
};

// Throws std::invalid_argument with a usage hint.
Options parse_options(int argc, char** argv);

enum class Metric { kPerIter, kHalfRoundTrip, kBandwidth };

// Appends one JSON object per line to the shared results file; every line
// goes out in one write(2) on an O_APPEND descriptor, so ranks never
// interleave.
class Reporter {
 public:
  explicit Reporter(const Options& opt);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void emit(const std::string& key, Metric metric, std::size_t size, int iters,
            int repeat, double seconds);
  void emit_idle(int repeat, double cpu_ms, double wall_ms);

 private:
  void write_line(const std::string& line);
  int fd_;
  int ranks_;
  int rank_;
};

struct Bench {
  const Options& opt;
  orbel::IOContext& io;
  orbel::ProcessGroupUCX& pg;
  Reporter& rep;
  int rank;
  int ranks;
};

void run_barrier_rows(Bench& b);
void run_p2p_rows(Bench& b);
void run_collective_rows(Bench& b);
void run_file_rows(Bench& b);
void run_idle_row(Bench& b);

// Every row is timed on rank 0 between two of our barriers; the trailing
// one makes the time cover the slowest rank.
void fence(Bench& b);

template <class Body>
double fenced_seconds(Bench& b, int iters, Body&& body) {
  fence(b);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iters; ++i) body();
  fence(b);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

// A short untimed pass first (connections, first-touch pages), then one
// figure per repeat.
template <class Body>
void run_row(Bench& b, const std::string& key, Metric metric, std::size_t size,
             int iters, Body&& body) {
  fenced_seconds(b, iters / 10 > 0 ? iters / 10 : 1, body);
  for (int r = 0; r < b.opt.repeats; ++r) {
    double s = fenced_seconds(b, iters, body);
    if (b.rank == 0) b.rep.emit(key, metric, size, iters, r, s);
  }
}

}  // namespace orbel_bench
