#include "run.hpp"

#include <iostream>

#include "agree.hpp"
#include "index_file.hpp"
#include "launch.hpp"
#include "layout.hpp"
#include "log.hpp"
#include "report.hpp"
#include "shard.hpp"
#include "verify.hpp"
#include "write_phase.hpp"

namespace sharded_write {

int run_rank(const Options& opts) {
  const LaunchInfo info = resolve_launch(opts);
  if (!opts.shard_bytes_per_rank.empty() &&
      opts.shard_bytes_per_rank.size() != static_cast<std::size_t>(info.world_size)) {
    throw UsageError("--shard-bytes-per-rank lists " +
                     std::to_string(opts.shard_bytes_per_rank.size()) + " sizes for " +
                     std::to_string(info.world_size) + " ranks (world size from " +
                     info.source + ")");
  }
  const std::uint64_t my_length = shard_bytes_for(opts, info.rank);
  const int rank = info.rank;

  PhaseClock clock;
  const auto ctx = connect(info);
  clock.lap("connect");

  const RunHeader header = agree_header(*ctx, rank, opts);
  if (header.output != opts.output) {
    log_line("orbel_sharded_write[rank " + std::to_string(rank) + "]: note: writing '" +
             opts.output + "' while rank 0 writes '" + header.output +
             "'; they must name the same file");
  }
  clock.lap("header");

  const auto shard = generate_shard(header.seed, rank, my_length);
  const std::uint64_t expected = fnv1a64(shard.data(), shard.size());
  clock.lap("generate");

  const Layout layout = agree_layout(*ctx, rank, my_length, opts.output);
  clock.lap("layout");

  const WriteJob job{opts.output, &layout, &shard, opts.chunk_bytes};
  const double write_seconds = write_phase(*ctx, rank, job, clock, std::cout);

  const ShardCheck mine =
      check_own_range(rank, opts.output, layout, expected, write_seconds, opts.chunk_bytes);
  const auto checks = gather_checks(*ctx, mine);
  clock.lap("verify");

  std::string problems;
  if (rank == 0) {
    problems = find_problems(checks, layout, opts.output);
    if (problems.empty()) {
      try {
        write_index(opts.output, header.seed, layout, checks);
      } catch (const std::exception& e) {
        problems = e.what();
      }
    }
  }
  const Verdict verified = agree(*ctx, rank, "verification", problems.empty(), problems);
  if (!verified.ok) {
    discard_output(layout, opts.output);
    throw AgreedFailure(verified.reason);
  }
  clock.lap("index");

  if (rank == 0) {
    Summary summary;
    summary.world_size = info.world_size;
    summary.output = opts.output;
    summary.index = index_path(opts.output);
    summary.seed = header.seed;
    summary.layout = &layout;
    summary.checks = &checks;
    summary.clock = &clock;
    print_summary(std::cout, summary);
  }
  return 0;
}

}  // namespace sharded_write
