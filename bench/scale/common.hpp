#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <c10/util/intrusive_ptr.h>

namespace c10d {
class Store;
}

namespace orbel_scale {

// The run plan.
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
};

// Throws std::invalid_argument with a usage hint.
Options parse_options(int argc, char** argv);

// Nanoseconds on CLOCK_MONOTONIC, which every process on the machine shares:
// the start signal and the ranks' timestamps compare directly.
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

// Forks `count` processes that run body(index) and leave with its result,
// then reaps them. A child that fails, or the time limit, kills the rest.
// Returns 0 when every child exited with 0.
int run_children(int count, int timeout_s, const std::string& what,
                 const std::function<int(int)>& body);

// Tells the launcher that this child has connected to the store, so it may
// start the next one; meet_and_start does it.
void announce_connected();

// A TCPStore server on a free loopback port, in a process of its own so the
// launcher never starts a thread; it ends with this object.
class StoreServer {
 public:
  explicit StoreServer(int timeout_s);
  ~StoreServer();
  StoreServer(const StoreServer&) = delete;
  StoreServer& operator=(const StoreServer&) = delete;
  int port() const { return port_; }

 private:
  int pid_ = -1;
  int life_fd_ = -1;
  int port_ = 0;
};

// A client of the store server on loopback, as every rank has its own.
c10::intrusive_ptr<c10d::Store> connect_to_store(int port, int timeout_s);

// The last process to arrive (add returns `expected`) sends the start
// signal: a timestamp on the shared clock under `go_key`.
std::int64_t meet_and_start(c10d::Store& store, const std::string& ready_key,
                            const std::string& go_key, int expected);

int launch_startup(const Options& o);
int launch_store_throughput(const Options& o);

}  // namespace orbel_scale
