/*
 * Decides this process's rank, job size and meeting point, then opens the IOContext from them.
 * Explicit options take precedence over the environment, which is parsed strictly and raises
 * UsageError on bad input. The resulting LaunchInfo also selects how to connect: through a store
 * that already runs, or through the library's own TCP helper.
 */
#include "launch.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>

#include <torch/csrc/distributed/c10d/PrefixStore.hpp>
#include <torch/csrc/distributed/c10d/TCPStore.hpp>

namespace sharded_write {
namespace {

constexpr std::chrono::seconds kStoreTimeout{300};

// An empty variable is treated like an unset one.
std::string require_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw UsageError(std::string("RANK is set, so this looks like torchrun, but ") + name +
                     " is not");
  }
  return value;
}

int env_int(const char* name, const std::string& text, long min, long max) {
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so a stale value would look like a failure.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Rejects text without digits and trailing characters such as "12x". The range test runs on the
  // long, before the cast to int could truncate it.
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < min || value > max) {
    throw UsageError(std::string(name) + "='" + text + "' is not an integer in " +
                     std::to_string(min) + ".." + std::to_string(max));
  }
  return static_cast<int>(value);
}

}  // namespace

LaunchInfo resolve_launch(const Options& opts) {
  LaunchInfo info;
  if (opts.rank) {
    info.rank = *opts.rank;
    info.world_size = *opts.world_size;
    info.host = opts.host.value_or("127.0.0.1");
    info.port = *opts.port;
    return info;  // parse_options has checked these against each other
  }
  if (std::getenv("RANK") == nullptr) {
    throw UsageError(
        "no launch settings: run under torchrun, pass --rank/--world-size/--port, or use "
        "--local N");
  }
  constexpr long kIntMax = std::numeric_limits<int>::max();
  // The world size is read first because it bounds the rank: a WORLD_SIZE of 4 admits ranks 0 to
  // 3.
  info.world_size = env_int("WORLD_SIZE", require_env("WORLD_SIZE"), 1, kIntMax);
  info.rank = env_int("RANK", require_env("RANK"), 0, info.world_size - 1);
  info.host = require_env("MASTER_ADDR");
  info.port = env_int("MASTER_PORT", require_env("MASTER_PORT"), 1, 65535);
  const char* agent = std::getenv("TORCHELASTIC_USE_AGENT_STORE");
  info.agent_store = agent != nullptr && std::string(agent) == "True";
  if (const char* restarts = std::getenv("TORCHELASTIC_RESTART_COUNT")) {
    info.restart_count = env_int("TORCHELASTIC_RESTART_COUNT", restarts, 0, kIntMax);
  }
  // Under torchrun the number of ranks is known only here, so the list of sizes is checked now; an
  // empty list means the flag sets nothing and passes.
  const auto sizes = opts.shard_bytes_per_rank.size();
  if (sizes != 0 && sizes != static_cast<std::size_t>(info.world_size)) {
    throw UsageError("--shard-bytes-per-rank lists " + std::to_string(sizes) + " sizes for " +
                     std::to_string(info.world_size) + " ranks (world size from torchrun)");
  }
  return info;
}

std::shared_ptr<orbel::IOContext> connect(const LaunchInfo& info) {
  if (!info.agent_store) {
    return orbel::make_tcp_io_context(info.host, info.port, info.rank, info.world_size);
  }
  c10d::TCPStoreOptions store_opts;
  store_opts.port = static_cast<std::uint16_t>(info.port);
  // The agent already serves this port, so every rank joins as a client and does not wait for a
  // worker count.
  store_opts.isServer = false;
  store_opts.waitWorkers = false;
  store_opts.timeout = kStoreTimeout;
  auto agent = c10::make_intrusive<c10d::TCPStore>(info.host, store_opts);
  // The agent keeps its store across worker restarts and uses it itself; a
  // prefix per attempt keeps our keys apart from its keys and from those of
  // an earlier attempt.
  auto store = c10::make_intrusive<c10d::PrefixStore>(
      "orbel_sharded_write/attempt_" + std::to_string(info.restart_count), agent);
  return std::make_shared<orbel::IOContext>(store, info.rank, info.world_size);
}

}  // namespace sharded_write
