#pragma once

#include "options.hpp"

namespace sharded_write {

// One rank's whole job: connect, agree on the header and layout, write,
// read back and verify; rank 0 writes the index and prints the summary.
// Returns the exit code; throws UsageError for settings it cannot run with,
// AgreedFailure when every rank has learnt that the run failed.
int run_rank(const Options& opts);

}  // namespace sharded_write
