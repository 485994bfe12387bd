#include <orbel/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "files/failure_agreement.hpp"

namespace orbel {

// Each call runs locally and never throws before the agreement: a rank
// whose call failed still takes part, so no rank is left waiting, and then
// every rank throws alike.

namespace {

void throw_if_any_failed(int64_t failed_ranks, int local_errno, const char* message) {
  if (failed_ranks != 0) {
    throw AgreedFailure(message, local_errno, static_cast<int>(failed_ranks));
  }
}

}  // namespace

int IOContext::open_file(const std::string& path, int flags, int mode) {
  const int fd = ::open(path.c_str(), flags, mode);
  const int local_errno = fd < 0 ? errno : 0;
  int64_t failed = 0;
  try {
    failed = count_failed_ranks(*pg_, fd < 0);
  } catch (...) {
    // The process group failed (a peer is gone): the caller never learns
    // this descriptor, so no one else could close it.
    if (fd >= 0) ::close(fd);
    throw;
  }
  if (failed != 0 && fd >= 0) ::close(fd);
  throw_if_any_failed(failed, local_errno, "orbel::IOContext open_file failed");
  return fd;
}

void IOContext::close_file(int fd) {
  const bool failed_here = ::close(fd) != 0;
  const int local_errno = failed_here ? errno : 0;
  throw_if_any_failed(count_failed_ranks(*pg_, failed_here), local_errno,
                      "orbel::IOContext close_file failed");
}

void IOContext::sync_file(int fd) {
  const bool failed_here = ::fsync(fd) != 0;
  const int local_errno = failed_here ? errno : 0;
  throw_if_any_failed(count_failed_ranks(*pg_, failed_here), local_errno,
                      "orbel::IOContext sync_file failed");
}

}  // namespace orbel
