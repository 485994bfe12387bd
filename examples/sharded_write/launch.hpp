#pragma once

#include <memory>
#include <string>

#include <orbel/io_context.hpp>

#include "options.hpp"

namespace sharded_write {

// Where this process sits in the job and how it meets the other ranks.
struct LaunchInfo {
  int rank = 0;
  int world_size = 1;
  std::string host;
  int port = 0;
  // torchrun's agent already serves a store at host:port; join it as a
  // client instead of serving one from rank 0.
  bool agent_store = false;
  int restart_count = 0;
};

// Flags (--rank/--world-size/--host/--port) win; otherwise torchrun's
// RANK, WORLD_SIZE, MASTER_ADDR, MASTER_PORT and TORCHELASTIC_USE_AGENT_STORE.
// This is the only place the program reads the environment. Throws
// UsageError for settings the run cannot go on with.
LaunchInfo resolve_launch(const Options& opts);

std::shared_ptr<orbel::IOContext> connect(const LaunchInfo& info);

}  // namespace sharded_write
