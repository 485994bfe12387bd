// What every process of the benchmark needs: clocks, result lines, and
// which of our libraries it really runs.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "common.hpp"

namespace orbel_scale {

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened to 64 bits before multiplying: 2 s and 5 ns become 2000000005, which 32 bits could not
  // hold when signed.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void append_line(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  // The newline joins the text first so that line and ending go out in the same write.
  std::string text = line + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  // Saved at once, since close may overwrite errno before the message is built.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      // The cast matters where char is signed: bytes of a UTF-8 sequence would be negative,
      // compare below 0x20 and be escaped as control characters. With it they are copied
      // unchanged.
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

namespace {

// Follows symbolic links to an absolute path; when that fails, the path comes back as given.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// Accepts a version suffix: "liborbel.so.1" matches "liborbel.so", but "liborbel_io.so" doesn't.
// Without a slash, rfind gives npos and npos + 1 wraps to 0, keeping the whole string.
bool is_library(const std::string& path, const std::string& name) {
  std::string base = path.substr(path.rfind('/') + 1);
  return base == name || base.rfind(name + ".", 0) == 0;
}

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

// The dynamic loader's own record: LD_LIBRARY_PATH overrides RUNPATH, and
// this is what proves which one won.
LoadedLibraries loaded_libraries() {
  LoadedLibraries libs;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // In a maps line the first slash begins the file's path; mappings with no file behind them
    // have none.
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    // A library is mapped in several segments, so its path repeats; the first match is kept.
    if (libs.orbel_io.empty() && is_library(path, "liborbel_io.so")) libs.orbel_io = resolved(path);
    if (libs.orbel.empty() && is_library(path, "liborbel.so")) libs.orbel = resolved(path);
  }
  return libs;
}

void require_libraries_from(const std::string& dir, const LoadedLibraries& libs) {
  // The library paths were resolved too, so a linked directory still compares equal. A link inside
  // it to a library stored elsewhere doesn't pass.
  const std::string want = resolved(dir);
  for (const auto& [name, path] : {std::pair<const char*, std::string>{"liborbel_io.so", libs.orbel_io},
                                   {"liborbel.so", libs.orbel}}) {
    // An empty path means the library was never mapped, which fails as well.
    if (path.empty() || directory_of(path) != want)
      throw std::runtime_error(std::string(name) + " was loaded from '" + path +
                               "', not from " + want + " as asked");
  }
}

}  // namespace orbel_scale
