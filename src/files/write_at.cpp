#include <orbel/io_context.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orbel {

void IOContext::write_at(int fd, const void* data, unsigned long length, long offset) {
  if (offset < 0) throw std::invalid_argument("orbel::IOContext write_at negative offset");
  const auto* bytes = static_cast<const unsigned char*>(data);
  unsigned long written = 0;
  while (written < length) {
    // Ask for the whole remainder each time; a short write just moves on.
    const ssize_t n = ::pwrite(fd, bytes + written, length - written,
                               offset + static_cast<long>(written));
    // Every error is final, EINTR too: a signal during a write is the
    // caller's to act on (a stop request, say), and a caller that wants the
    // write resumed calls again with what is left.
    if (n < 0) {
      // Read before anything else runs: building the message allocates,
      // and an allocation may change errno.
      const int error = errno;
      throw std::runtime_error(std::string("orbel::IOContext write_at failed: ") +
                               std::strerror(error));
    }
    if (n == 0) throw std::runtime_error("orbel::IOContext write_at made no progress");
    written += static_cast<unsigned long>(n);
  }
}

}  // namespace orbel
