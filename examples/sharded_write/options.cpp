/*
 * Turns the command line into an Options value or a UsageError. CLI11 validates and stores the
 * single values first, then sizes are scaled to bytes, and last the options are checked against
 * each other. Under --local the launcher starts each rank with explicit launch options, and the
 * same parse runs again there.
 */
#include "options.hpp"

#include <charconv>
#include <limits>

#include <CLI/CLI.hpp>

namespace sharded_write {
namespace {

// Sizes, seeds, ranks and ports are plain non-negative integers: no sign, no
// suffix, nothing after the digits.
const CLI::Validator kCount(
    [](std::string& text) -> std::string {
      std::uint64_t value = 0;
      const char* end = text.data() + text.size();
      const auto [ptr, ec] = std::from_chars(text.data(), end, value);
      // from_chars stops at the first character that is not a digit, so 10k leaves `ptr` short of
      // the end; 18446744073709551616 sets `ec`, being one above the largest value.
      if (text.empty() || ec != std::errc() || ptr != end) {
        return "expected a non-negative integer, got '" + text + "'";
      }
      return "";
    },
    "", "count");

std::uint64_t scaled(const std::string& flag, std::uint64_t value, unsigned shift) {
  // Tested before shifting, since high bits would be lost silently: with a shift of 20 the largest
  // accepted value is 2^44 - 1.
  if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
    throw UsageError(flag + ": " + std::to_string(value) + " is too large");
  }
  return value << shift;
}

void int_option(CLI::App& app, const std::string& flag, const std::string& value_name,
                std::optional<int>& into, int min, int max, const std::string& help) {
  // The callback runs only when the flag is given, so an unset `into` means the flag was absent.
  // It holds a reference, so `into` must outlive the parse.
  app.add_option_function<int>(flag, [&into](int v) { into = v; }, help)
      ->type_name(value_name)
      ->check(kCount)
      ->check(CLI::Range(min, max).description(""));
}

// Cross-option rules that CLI11 cannot say in our words.
void check_combination(const Options& opts) {
  if (opts.output.empty()) throw UsageError("--output PATH is required");
  const bool manual = opts.rank || opts.world_size || opts.port || opts.host;
  if (opts.local_ranks && manual) {
    throw UsageError("--local starts its own ranks; drop --rank, --world-size, --host and --port");
  }
  // --host alone also fails here. Past this point a set rank implies a set world size, which the
  // next test dereferences.
  if (manual && !(opts.rank && opts.world_size && opts.port)) {
    throw UsageError("launching by hand needs --rank, --world-size and --port together");
  }
  if (opts.rank && *opts.rank >= *opts.world_size) {
    throw UsageError("--rank " + std::to_string(*opts.rank) + " is not below --world-size " +
                     std::to_string(*opts.world_size));
  }
  // The list needs one size per rank, so --local 4 with three sizes is refused. With neither
  // option given, the rank count is not known here and the list is not compared.
  const auto world = opts.local_ranks ? opts.local_ranks : opts.world_size;
  if (world && !opts.shard_bytes_per_rank.empty() &&
      opts.shard_bytes_per_rank.size() != static_cast<std::size_t>(*world)) {
    throw UsageError("--shard-bytes-per-rank lists " +
                     std::to_string(opts.shard_bytes_per_rank.size()) + " sizes for " +
                     std::to_string(*world) + " ranks");
  }
}

}  // namespace

Options parse_options(int argc, const char* const* argv) {
  constexpr int kIntMax = std::numeric_limits<int>::max();
  Options opts;
  // Kept in the flags' units until the parse is over. The help texts below repeat both defaults
  // and have to change with them.
  std::uint64_t shard_mib = 64;
  std::uint64_t chunk_kib = 4096;

  CLI::App app(
      "Every rank generates a shard from its rank and a common seed, writes it at its\n"
      "own offset into one shared file, reads its range back, and rank 0 checks the\n"
      "checksums and writes PATH.index (JSON: rank, offset, length, checksum).",
      "orbel_sharded_write");
  app.allow_extras();  // reported below in our own words
  app.set_help_flag("-h,--help", "show this text");
  app.get_formatter()->column_width(27);
  // Options added afterwards copy these defaults, and the policy outlasts the later group changes:
  // a repeated single-value option takes its last value instead of being an error.
  app.option_defaults()->group("Data")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--output", opts.output,
                 "file to write (its directory must exist on every rank)")
      ->type_name("PATH");
  app.add_option("--shard-mib", shard_mib, "shard size of every rank in MiB (default 64)")
      ->type_name("N")
      ->check(kCount);
  app.add_option("--shard-bytes-per-rank", opts.shard_bytes_per_rank,
                 "comma-separated shard sizes in bytes, one per rank")
      ->type_name("L")
      ->delimiter(',')
      ->check(kCount);
  app.add_option("--chunk-kib", chunk_kib, "bytes per write call in KiB (default 4096)")
      ->type_name("N")
      ->check(kCount);
  app.add_option_function<std::uint64_t>(
         "--seed", [&](std::uint64_t v) { opts.seed = v; },
         "data seed (default: chosen by rank 0)")
      ->type_name("N")
      ->check(kCount);

  app.option_defaults()->group("Launch by hand (rank 0 serves the store at H:P)");
  int_option(app, "--rank", "R", opts.rank, 0, kIntMax - 1, "this process's rank");
  int_option(app, "--world-size", "N", opts.world_size, 1, kIntMax, "number of ranks");
  app.add_option_function<std::string>(
         "--host", [&](const std::string& v) { opts.host = v; },
         "store host (default 127.0.0.1)")
      ->type_name("H");
  int_option(app, "--port", "P", opts.port, 1, 65535, "store port");
  app.option_defaults()->group("Launch on this machine");
  int_option(app, "--local", "N", opts.local_ranks, 1, 1024,
             "start N ranks on a free loopback port");
  app.footer(
      "Under torchrun (torchrun --no-python orbel_sharded_write ...), RANK, WORLD_SIZE,\n"
      "MASTER_ADDR and MASTER_PORT come from the environment; with\n"
      "TORCHELASTIC_USE_AGENT_STORE=True the ranks join the agent's store. --rank,\n"
      "--world-size, --host and --port win over the environment.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Caught ahead of ParseError, its base class. Returning at once skips the later checks, so
    // --help works without --output.
    opts.help = app.help();
    return opts;
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  if (const auto extras = app.remaining(); !extras.empty()) {
    // --foo=3 is reported as --foo.
    throw UsageError("unknown option '" + extras.front().substr(0, extras.front().find('=')) +
                     "'");
  }
  opts.shard_bytes = scaled("--shard-mib", shard_mib, 20);
  opts.chunk_bytes = scaled("--chunk-kib", chunk_kib, 10);
  // The write loop advances by at most this much per call, so with zero it would never finish.
  if (opts.chunk_bytes == 0) throw UsageError("--chunk-kib: must be at least 1");
  check_combination(opts);
  return opts;
}

}  // namespace sharded_write
