#include "write_phase.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "agree.hpp"
#include "log.hpp"

namespace sharded_write {
namespace {

// The collective open only says that some rank failed; this says whether it
// was this one, and why, so the failing rank's log points at the cause.
std::string local_open_problem(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return "here, directory '" + dir + "': " + std::strerror(errno);
  }
  if (::access(path.c_str(), W_OK) != 0 && errno != ENOENT) {
    return "here, '" + path + "': " + std::strerror(errno);
  }
  return "it opens here; another rank failed";
}

// Closes and cleans up after a failure every rank has agreed on.
[[noreturn]] void fail_after_open(orbel::IOContext& ctx, int fd, const WriteJob& job,
                                  const std::string& reason) {
  try {
    ctx.close_file(fd);
  } catch (const std::exception&) {
    // Already failing; the first reason is the one worth reporting.
  }
  discard_output(*job.layout, job.path);
  throw AgreedFailure(reason);
}

double write_opened(orbel::IOContext& ctx, int rank, int fd, const WriteJob& job,
                    PhaseClock& clock, std::ostream& progress_out) {
  const Layout& layout = *job.layout;
  const auto me = static_cast<std::size_t>(rank);
  const std::uint64_t offset = layout.offsets[me];
  const std::uint64_t length = layout.lengths[me];
  const unsigned char* data = job.shard->data();
  Progress progress(rank == 0, length, progress_out);
  bool ok = true;
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  try {
    for (std::uint64_t done = 0; done < length;) {
      const std::uint64_t n = std::min(job.chunk_bytes, length - done);
      ctx.write_at(fd, data + done, n, static_cast<long>(offset + done));
      done += n;
      progress.advance(done);
    }
    // A file left over from a longer run keeps its old tail; cut it to size.
    if (rank == 0 && ::ftruncate(fd, static_cast<off_t>(layout.total)) != 0) {
      throw std::runtime_error("ftruncate of '" + job.path + "' to " +
                               std::to_string(layout.total) + " bytes: " + std::strerror(errno));
    }
  } catch (const std::exception& e) {
    ok = false;
    error = "writing " + std::to_string(length) + " bytes at offset " + std::to_string(offset) +
            " of '" + job.path + "': " + error_text(e);
  }
  const double my_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const Verdict written = agree(ctx, rank, "write", ok, error);
  if (!written.ok) fail_after_open(ctx, fd, job, written.reason);
  clock.lap("write");

  try {
    ctx.sync_file(fd);
  } catch (const std::exception& e) {
    fail_after_open(ctx, fd, job, "sync of '" + job.path + "' failed: " + error_text(e));
  }
  clock.lap("sync");

  try {
    ctx.close_file(fd);
  } catch (const std::exception& e) {
    discard_output(layout, job.path);
    throw AgreedFailure("close of '" + job.path + "' failed: " + error_text(e));
  }
  clock.lap("close");
  return my_seconds;
}

}  // namespace

void discard_output(const Layout& layout, const std::string& path) {
  if (!layout.created_by_run) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log_line("orbel_sharded_write: could not remove partial output '" + path +
             "': " + std::strerror(errno));
  }
}

double write_phase(orbel::IOContext& ctx, int rank, const WriteJob& job, PhaseClock& clock,
                   std::ostream& progress_out) {
  int fd = -1;
  try {
    fd = ctx.open_file(job.path, O_CREAT | O_WRONLY, 0644);
  } catch (const std::exception& e) {
    discard_output(*job.layout, job.path);
    throw AgreedFailure("cannot open output '" + job.path + "' (" + error_text(e) + "); " +
                        local_open_problem(job.path));
  }
  clock.lap("open");
  try {
    return write_opened(ctx, rank, fd, job, clock, progress_out);
  } catch (const AgreedFailure&) {
    throw;  // already cleaned up
  } catch (const std::exception&) {
    // Not agreed (a peer died, say): no rank can have verified the file, so
    // it is as partial as after an agreed failure.
    discard_output(*job.layout, job.path);
    throw;
  }
}

}  // namespace sharded_write
