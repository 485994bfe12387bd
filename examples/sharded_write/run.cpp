// One rank of the sharded write, step by step, as a program uses
// orbel::IOContext:
//
//   1. header   rank 0 picks the seed and broadcasts it        broadcast_bytes
//   2. layout   rank 0 gathers the shard sizes, lays the       gather_bytes
//               shards out and broadcasts the offsets          broadcast_bytes
//   3. open     every rank opens the file; all fail together   open_file
//   4. write    each rank writes its shard at its offset       write_at
//   5. sync, close   together, failing together                sync_file, close_file
//   6. verify   each rank reads its range back; rank 0         gather_bytes
//               gathers the checksums, writes the index and
//               broadcasts its verdict                         broadcast_bytes
//
// Every rank makes the same collective calls in the same order, on the
// failure paths too: a rank that skipped one would leave the others waiting.
// Records travel as JSON lines (records.hpp); the launch (torchrun's
// environment, --local N) is in launch.cpp and local_launcher.cpp.

#include "run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>

#include "launch.hpp"
#include "log.hpp"
#include "records.hpp"
#include "report.hpp"
#include "shard.hpp"

namespace sharded_write {
namespace {

// What an agreed failure tells this rank: the library's words, how many
// ranks failed, and whether (and why) this one did.
std::string explain(const orbel::AgreedFailure& e, int world_size) {
  return std::string(e.what()) + " on " + std::to_string(e.failed_ranks()) + " of " +
         std::to_string(world_size) + " ranks; " +
         (e.local_errno() != 0 ? "here: " + std::string(std::strerror(e.local_errno()))
                               : "not here");
}

// Anything but a clear "not there" counts as existing: a failed run must
// never remove a file it cannot prove it created.
bool exists_here(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Several ranks may try on a shared file system, so "already gone" is fine.
void discard_output(const Layout& layout, const std::string& path) {
  if (layout.created_by_run && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log_line("orbel_sharded_write: could not remove partial output '" + path +
             "': " + std::strerror(errno));
  }
}

// 1. Rank 0's choices.
Header choose_header(const Options& opts) {
  std::random_device entropy;
  const std::uint64_t random_seed = (std::uint64_t{entropy()} << 32) | entropy();
  return Header{opts.seed.value_or(random_seed), opts.output};
}

// 2. Rank 0 lays the shards out back to back in rank order.
Layout lay_out(const std::vector<ShardSize>& sizes) {
  // Offsets reach pwrite as off_t, so the file must end below its maximum.
  constexpr auto kMaxEnd = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  Layout layout;
  layout.created_by_run = true;
  for (std::size_t r = 0; r < sizes.size(); ++r) {
    if (sizes[r].length > kMaxEnd - layout.total) {
      layout.error = "shards up to rank " + std::to_string(r) + " exceed the largest file offset";
      return layout;
    }
    layout.offsets.push_back(layout.total);
    layout.lengths.push_back(sizes[r].length);
    layout.total += sizes[r].length;
    layout.created_by_run = layout.created_by_run && !sizes[r].existed;
  }
  return layout;
}

struct Written {
  double seconds = 0;  // this rank's own writes
  std::string error;   // why they failed, reported with the checksums
};

// 3.-5. A failed write_at is this rank's alone; the ranks still sync and
// close together, and step 6 tells everyone.
Written write_file(orbel::IOContext& ctx, int rank, int world_size, const Options& opts,
                   const Layout& layout, const std::vector<unsigned char>& shard,
                   PhaseClock& clock) {
  const std::string& path = opts.output;
  int fd = -1;
  try {
    fd = ctx.open_file(path, O_CREAT | O_WRONLY, 0644);
  } catch (const orbel::AgreedFailure& e) {
    throw RunFailed("cannot open output '" + path + "': " + explain(e, world_size));
  }
  clock.lap("open");

  const auto me = static_cast<std::size_t>(rank);
  const std::uint64_t offset = layout.offsets[me];
  const std::uint64_t length = layout.lengths[me];
  Written written;
  Progress progress(rank == 0, length, std::cout);
  const auto started = std::chrono::steady_clock::now();
  try {
    for (std::uint64_t done = 0; done < length;) {
      const std::uint64_t n = std::min(opts.chunk_bytes, length - done);
      ctx.write_at(fd, shard.data() + done, n, static_cast<long>(offset + done));
      done += n;
      progress.advance(done);
    }
    // A file left over from a longer run keeps its old tail; cut it to size.
    if (rank == 0 && ::ftruncate(fd, static_cast<off_t>(layout.total)) != 0) {
      throw std::runtime_error("ftruncate to " + std::to_string(layout.total) +
                               " bytes: " + std::strerror(errno));
    }
  } catch (const std::exception& e) {
    written.error = "writing " + std::to_string(length) + " bytes at offset " +
                    std::to_string(offset) + " of '" + path + "': " + error_text(e);
  }
  written.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ctx.barrier();  // only for the clock: the write phase ends with the slowest rank's
  clock.lap("write");

  try {
    ctx.sync_file(fd);
  } catch (const orbel::AgreedFailure& e) {
    try {
      ctx.close_file(fd);
    } catch (const std::exception&) {
      // Already failing; the sync's reason is the one worth reporting.
    }
    throw RunFailed("sync of '" + path + "': " + explain(e, world_size));
  }
  clock.lap("sync");
  try {
    ctx.close_file(fd);
  } catch (const orbel::AgreedFailure& e) {
    throw RunFailed("close of '" + path + "': " + explain(e, world_size));
  }
  clock.lap("close");
  return written;
}

// Rank 0: what is wrong with the written file, or "" if nothing is.
std::string find_problems(const std::vector<ShardCheck>& checks, const Layout& layout,
                          const std::string& path) {
  std::string problems;
  const auto note = [&](const std::string& what) {
    problems += (problems.empty() ? "" : "; ") + what;
  };
  for (std::size_t r = 0; r < checks.size(); ++r) {
    const ShardCheck& c = checks[r];
    if (!c.failed.empty()) {
      note(c.failed + " failed on rank " + std::to_string(r) + ": " + c.error);
    } else if (c.actual != c.expected) {
      note("rank " + std::to_string(r) + " read back checksum " + checksum_text(c.actual) +
           ", expected " + checksum_text(c.expected));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    note("stat of '" + path + "': " + std::strerror(errno));
  } else if (static_cast<std::uint64_t>(st.st_size) != layout.total) {
    note("'" + path + "' is " + std::to_string(st.st_size) + " bytes, expected " +
         std::to_string(layout.total));
  }
  return problems;
}

// 6. Returns every rank's check on rank 0 (empty elsewhere) once every rank
// knows the file is right; throws RunFailed on every rank otherwise.
std::vector<ShardCheck> verify(orbel::IOContext& ctx, int rank, const std::string& path,
                               std::uint64_t seed, const Layout& layout,
                               const Written& written, std::uint64_t expected,
                               PhaseClock& clock) {
  const auto me = static_cast<std::size_t>(rank);
  ShardCheck mine{expected, 0, written.seconds, "", written.error};
  if (!written.error.empty()) {
    mine.failed = "write";
  } else {
    try {
      mine.actual = checksum_of_range(path, layout.offsets[me], layout.lengths[me]);
    } catch (const std::exception& e) {
      mine.failed = "read-back";
      mine.error = e.what();
    }
  }
  const std::vector<ShardCheck> checks = gather_records(ctx, mine);
  clock.lap("verify");

  std::string problems;
  if (rank == 0) {
    problems = find_problems(checks, layout, path);
    try {
      if (problems.empty()) write_index(path, seed, layout, checks);
    } catch (const std::exception& e) {
      problems = e.what();
    }
  }
  problems = broadcast_record(ctx, rank, problems);
  if (!problems.empty()) throw RunFailed(problems);
  clock.lap("index");
  return checks;
}

}  // namespace

int run_rank(const Options& opts) {
  const LaunchInfo info = resolve_launch(opts);
  const int rank = info.rank;
  const std::uint64_t my_length = opts.shard_bytes_per_rank.empty()
                                      ? opts.shard_bytes
                                      : opts.shard_bytes_per_rank[static_cast<std::size_t>(rank)];

  PhaseClock clock;
  const auto ctx = connect(info);
  clock.lap("connect");

  // 1. The header: one broadcast from rank 0.
  const Header header = broadcast_record(*ctx, rank, rank == 0 ? choose_header(opts) : Header{});
  // Compared as sent: JSON carries a path's bytes that are not UTF-8 as U+FFFD.
  if (json_line(header.output) != json_line(opts.output)) {
    log_line("orbel_sharded_write[rank " + std::to_string(rank) + "]: note: writing '" +
             opts.output + "' while rank 0 writes '" + header.output +
             "'; they must name the same file");
  }
  clock.lap("header");

  const auto shard = generate_shard(header.seed, rank, my_length);
  const std::uint64_t expected = checksum(shard);
  clock.lap("generate");

  // 2. The layout: sizes gathered on rank 0, offsets broadcast.
  const auto sizes = gather_records(*ctx, ShardSize{my_length, exists_here(opts.output)});
  const Layout layout = broadcast_record(*ctx, rank, rank == 0 ? lay_out(sizes) : Layout{});
  if (!layout.error.empty()) throw RunFailed("layout: " + layout.error);
  clock.lap("layout");

  // 3.-6. From here on a failed run removes the file it created: no rank
  // can have verified it.
  std::vector<ShardCheck> checks;
  try {
    const Written written = write_file(*ctx, rank, info.world_size, opts, layout, shard, clock);
    checks = verify(*ctx, rank, opts.output, header.seed, layout, written, expected, clock);
  } catch (...) {
    discard_output(layout, opts.output);
    throw;
  }
  if (rank == 0) print_summary(std::cout, opts.output, header.seed, layout, checks, clock);
  return 0;
}

}  // namespace sharded_write
