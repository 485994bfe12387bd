#pragma once

#include <stdexcept>

#include "options.hpp"

namespace sharded_write {

// Thrown on every rank once all ranks know the run failed; every rank exits
// non-zero with the same reason.
struct RunFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One rank's whole job: connect, agree on the header and layout, write,
// read back and verify; rank 0 writes the index and prints the summary.
// Returns the exit code; throws UsageError for settings it cannot run with,
// RunFailed when every rank has learnt that the run failed.
int run_rank(const Options& opts);

}  // namespace sharded_write
