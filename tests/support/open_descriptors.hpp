#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

namespace orbel::testing {

// What each descriptor this process holds refers to, as /proc/self/fd
// names it ("/tmp/x/file", "socket:[1234]", ...).
//
// The directory is opened with open(2) and only then wrapped: ThreadSanitizer
// sees a descriptor created by open(2) but not one made inside opendir(3), so
// closing the latter reads to it as a race with whatever thread last used the
// same number (a TCPStore server thread, whose libuv closes its sockets
// behind the sanitizer's back).
inline std::vector<std::string> open_descriptor_targets() {
  std::vector<std::string> targets;
  const int fd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return targets;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return targets;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0) targets.emplace_back(target, static_cast<size_t>(n));
  }
  ::closedir(dir);
  return targets;
}

}  // namespace orbel::testing
