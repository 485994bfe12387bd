/*
 * Sends whole lines to stderr through the write system call and turns exceptions into text for
 * them, with no state kept between calls.
 */
#include "log.hpp"

#include <unistd.h>

#include <cerrno>

#include <c10/util/Exception.h>

namespace sharded_write {

void log_line(const std::string& line) {
  const std::string text = line + "\n";
  // A partial write resumes at `done`.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    done += static_cast<std::size_t>(n);
  }
}

std::string error_text(const std::exception& e) {
  if (const auto* c10_error = dynamic_cast<const c10::Error*>(&e)) {
    return c10_error->what_without_backtrace();
  }
  return e.what();
}

}  // namespace sharded_write
