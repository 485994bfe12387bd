#pragma once

#include <string>
#include <vector>

namespace sharded_write {

// Runs `ranks` copies of this program on this machine, meeting on a free
// loopback port: each copy gets `args` without --local, plus --rank,
// --world-size, --host and --port. Returns 0 if every rank exited 0.
int run_local(int ranks, const std::vector<std::string>& args);

}  // namespace sharded_write
