#include <orbel/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "files/failure_agreement.hpp"

namespace orbel {

// Each call runs locally and never throws before the agreement: a rank
// whose call failed still takes part, so no rank is left waiting, and then
// every rank throws alike.

int IOContext::open_file(const std::string& path, int flags, int mode) {
  const int fd = ::open(path.c_str(), flags, mode);
  if (count_failed_ranks(*pg_, fd < 0) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("orbel::IOContext open_file failed");
  }
  return fd;
}

void IOContext::close_file(int fd) {
  const bool failed = ::close(fd) != 0;
  if (count_failed_ranks(*pg_, failed) != 0) {
    throw std::runtime_error("orbel::IOContext close_file failed");
  }
}

void IOContext::sync_file(int fd) {
  const bool failed = ::fsync(fd) != 0;
  if (count_failed_ranks(*pg_, failed) != 0) {
    throw std::runtime_error("orbel::IOContext sync_file failed");
  }
}

}  // namespace orbel
