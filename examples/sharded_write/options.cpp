#include "options.hpp"

#include <charconv>
#include <limits>
#include <sstream>

namespace sharded_write {
namespace {

std::uint64_t parse_u64(const std::string& flag, const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    throw UsageError(flag + ": expected a non-negative integer, got '" + text + "'");
  }
  return value;
}

int parse_int(const std::string& flag, const std::string& text, int min, int max) {
  const std::uint64_t value = parse_u64(flag, text);
  if (value < static_cast<std::uint64_t>(min) || value > static_cast<std::uint64_t>(max)) {
    throw UsageError(flag + ": " + text + " is outside " + std::to_string(min) + ".." +
                     std::to_string(max));
  }
  return static_cast<int>(value);
}

std::uint64_t scaled(const std::string& flag, std::uint64_t value, unsigned shift) {
  if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
    throw UsageError(flag + ": " + std::to_string(value) + " is too large");
  }
  return value << shift;
}

std::vector<std::uint64_t> parse_list(const std::string& flag, const std::string& text) {
  std::vector<std::uint64_t> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) values.push_back(parse_u64(flag, item));
  if (values.empty() || text.back() == ',') {
    throw UsageError(flag + ": expected a comma-separated list of byte counts, got '" +
                     text + "'");
  }
  return values;
}

bool is_known(const std::string& name) {
  static const char* const names[] = {"--output", "--shard-mib", "--shard-bytes-per-rank",
                                      "--chunk-kib", "--seed", "--rank", "--world-size",
                                      "--host", "--port", "--local"};
  for (const char* known : names) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
  Options opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--help" || flag == "-h") {
      opts.help = true;
      continue;
    }
    // Every other option takes one value, as "--flag value" or "--flag=value".
    std::string name = flag;
    std::string value;
    const auto eq = flag.find('=');
    const bool inline_value = flag.rfind("--", 0) == 0 && eq != std::string::npos;
    if (inline_value) name = flag.substr(0, eq);
    if (!is_known(name)) throw UsageError("unknown option '" + name + "'");
    if (inline_value) {
      value = flag.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      throw UsageError(name + ": missing value");
    }

    if (name == "--output") {
      opts.output = value;
    } else if (name == "--shard-mib") {
      opts.shard_bytes = scaled(name, parse_u64(name, value), 20);
    } else if (name == "--shard-bytes-per-rank") {
      opts.shard_bytes_per_rank = parse_list(name, value);
    } else if (name == "--chunk-kib") {
      opts.chunk_bytes = scaled(name, parse_u64(name, value), 10);
      if (opts.chunk_bytes == 0) throw UsageError(name + ": must be at least 1");
    } else if (name == "--seed") {
      opts.seed = parse_u64(name, value);
    } else if (name == "--rank") {
      opts.rank = parse_int(name, value, 0, std::numeric_limits<int>::max() - 1);
    } else if (name == "--world-size") {
      opts.world_size = parse_int(name, value, 1, std::numeric_limits<int>::max());
    } else if (name == "--host") {
      opts.host = value;
    } else if (name == "--port") {
      opts.port = parse_int(name, value, 1, 65535);
    } else if (name == "--local") {
      opts.local_ranks = parse_int(name, value, 1, 1024);
    }
  }
  if (opts.help) return opts;

  if (opts.output.empty()) throw UsageError("--output PATH is required");
  if (opts.local_ranks && (opts.rank || opts.world_size || opts.port || opts.host)) {
    throw UsageError("--local starts its own ranks; drop --rank, --world-size, --host and --port");
  }
  const bool manual = opts.rank || opts.world_size || opts.port || opts.host;
  if (manual && !(opts.rank && opts.world_size && opts.port)) {
    throw UsageError("launching by hand needs --rank, --world-size and --port together");
  }
  if (opts.rank && opts.world_size && *opts.rank >= *opts.world_size) {
    throw UsageError("--rank " + std::to_string(*opts.rank) + " is not below --world-size " +
                     std::to_string(*opts.world_size));
  }
  const auto known_world = opts.local_ranks ? opts.local_ranks : opts.world_size;
  if (known_world && !opts.shard_bytes_per_rank.empty() &&
      opts.shard_bytes_per_rank.size() != static_cast<std::size_t>(*known_world)) {
    throw UsageError("--shard-bytes-per-rank lists " +
                     std::to_string(opts.shard_bytes_per_rank.size()) + " sizes for " +
                     std::to_string(*known_world) + " ranks");
  }
  return opts;
}

std::uint64_t shard_bytes_for(const Options& opts, int rank) {
  if (opts.shard_bytes_per_rank.empty()) return opts.shard_bytes;
  if (rank < 0 || static_cast<std::size_t>(rank) >= opts.shard_bytes_per_rank.size()) {
    throw UsageError("--shard-bytes-per-rank lists " +
                     std::to_string(opts.shard_bytes_per_rank.size()) +
                     " sizes, none for rank " + std::to_string(rank));
  }
  return opts.shard_bytes_per_rank[static_cast<std::size_t>(rank)];
}

std::string usage(const std::string& program) {
  return "usage: " + program + " --output PATH [options]\n"
R"(
Every rank generates a shard from its rank and a common seed, writes it at its
own offset into one shared file, reads its range back, and rank 0 checks the
checksums and writes PATH.index (JSON: rank, offset, length, checksum).

Data:
  --output PATH              file to write (its directory must exist on every rank)
  --shard-mib N              shard size of every rank in MiB (default 64)
  --shard-bytes-per-rank L   comma-separated shard sizes in bytes, one per rank
  --chunk-kib N              bytes per write call in KiB (default 4096)
  --seed N                   data seed (default: chosen by rank 0)

Launch (one of):
  torchrun --no-python )" + program + R"( ...
                             RANK, WORLD_SIZE, MASTER_ADDR and MASTER_PORT come
                             from the environment; with
                             TORCHELASTIC_USE_AGENT_STORE=True the ranks join the
                             agent's store
  --rank R --world-size N --port P [--host H]
                             by hand; rank 0 serves the store at H:P
                             (default host 127.0.0.1). These flags win over the
                             environment.
  --local N                  start N ranks on this machine on a free port

  --help                     show this text
)";
}

}  // namespace sharded_write
