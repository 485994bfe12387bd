#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orbel_scale {

// The run plan. Without --role the process is the launcher: it serves the
// TCPStore and starts itself once per rank (or store client) with --role.
struct Options {
  std::string mode;  // "startup" or "store"
  int ranks = 0;                 // startup: the world size
  std::vector<int> clients;      // store: the concurrent client counts
  double seconds = 1.0;          // store: how long each client keeps asking
  std::string out;               // JSON lines, one per rank or client
  std::string label = "this";    // which libraries, for the report
  std::string transport = "default";
  int repeat = 0;
  int timeout_s = 120;
  std::string expect_lib_dir;    // fail unless our libraries come from here

  std::string role;  // "", "rank" or "client"
  int index = -1;
  int port = 0;
  std::string op;    // store client: get, multiGet or compareSet
  int group = 0;     // store client: how many clients ask at once
};

// Throws std::invalid_argument with a usage hint.
Options parse_options(int argc, char** argv);

// Nanoseconds on CLOCK_MONOTONIC, which every process on the machine shares:
// the launcher's start signal and the ranks' timestamps compare directly.
std::int64_t now_ns();
// CPU time of this process, all threads (UCX may run its own).
double cpu_seconds();

// One JSON object per line, in one write(2) on an O_APPEND descriptor so
// processes never interleave.
void append_line(const std::string& path, const std::string& line);
std::string json_string(const std::string& s);

// The shared objects of ours this process mapped (resolved paths; empty
// when not mapped).
struct LoadedLibraries {
  std::string orbel_io;
  std::string orbel;
};
LoadedLibraries loaded_libraries();
// Throws std::runtime_error unless both come from `dir`.
void require_libraries_from(const std::string& dir, const LoadedLibraries& libs);

// Starts /proc/self/exe once per entry of `extra` (argv + that entry), then
// reaps them, calling `tick` every 20 ms. A child that fails, or the time
// limit, kills the rest. Returns 0 when every child exited with 0.
int run_children(int argc, char** argv, const std::vector<std::vector<std::string>>& extra,
                 int timeout_s, const std::string& what, const std::function<void()>& tick);

int launch_startup(const Options& o, int argc, char** argv);
int run_startup_rank(const Options& o);
int launch_store_throughput(const Options& o, int argc, char** argv);
int run_store_client(const Options& o);

}  // namespace orbel_scale
