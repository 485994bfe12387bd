#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <c10/util/intrusive_ptr.h>
#include <torch/csrc/distributed/c10d/Store.hpp>

namespace orbel::testing {

// What one rank of a test job knows about the job.
struct RankEnv {
  int rank;
  int world_size;
  int port;                       // of the job's TCP store on 127.0.0.1
  std::string host = "127.0.0.1";

  // This rank's client (or, on rank 0, server) of the job's TCP store.
  c10::intrusive_ptr<c10d::Store> connect_store() const;
};

struct RunOptions {
  // A job still running after this long is killed and reported.
  std::chrono::seconds timeout{120};
  // Ranks that are expected to die by a signal (a peer killed on purpose).
  std::set<int> may_die;
  // Ranks whose process, once it has ended, is reaped only after every
  // other rank has: it stays a zombie meanwhile, as under a parent that
  // does not wait for its children at once.
  std::set<int> left_unreaped;
};

struct RankOutcome {
  bool passed = false;
  bool killed = false;
  std::vector<std::string> failures;
};

// Forks one process per rank, each running `body` with its RankEnv, and
// waits for all of them. Failed expectations and uncaught exceptions in a
// rank are reported to the test (with the rank) and returned.
//
// The parent process stays free of torch and UCX: every test runs its
// distributed code in the children only, so forks never inherit threads.
std::vector<RankOutcome> run_ranks(int world_size, const std::function<void(const RankEnv&)>& body,
                                   const RunOptions& options = {});

// A TCP port that was free a moment ago on 127.0.0.1.
int free_port();

}  // namespace orbel::testing
