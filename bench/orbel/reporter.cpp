/*
 * Appends benchmark results to the output file as JSON lines. One descriptor is opened by the
 * constructor and held until the destructor; emit and emit_idle each format a record into a stack
 * buffer and pass it to write_line.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common.hpp"

namespace orbel_bench {

Reporter::Reporter(const Options& opt) : ranks_(opt.ranks), rank_(opt.rank) {
  // Without O_TRUNC, results already in the file stay, and O_APPEND puts each write at the current
  // end even when several processes have it open.
  fd_ = ::open(opt.out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0)
    throw std::runtime_error("cannot open " + opt.out + ": " + std::strerror(errno));
}

Reporter::~Reporter() { ::close(fd_); }

void Reporter::emit(const std::string& key, Metric metric, std::size_t size,
                    int iters, int repeat, double seconds) {
  double value = 0;
  const char* unit = "us";
  // For 0.002 s over 100 iterations, kPerIter gives 20 us and kHalfRoundTrip 10 us. For 1000000
  // bytes sent 1000 times in 0.5 s, kBandwidth gives 2 GB/s.
  switch (metric) {
    case Metric::kPerIter: value = seconds / iters * 1e6; break;
    case Metric::kHalfRoundTrip: value = seconds / iters / 2 * 1e6; break;
    case Metric::kBandwidth:
      value = static_cast<double>(size) * iters / seconds / 1e9;
      unit = "GB/s";
      break;
  }
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "{\"peer\":\"orbel\",\"ranks\":%d,\"key\":\"%s\",\"unit\":\"%s\","
                "\"size\":%zu,\"iters\":%d,\"repeat\":%d,\"value\":%.6g}\n",
                ranks_, key.c_str(), unit, size, iters, repeat, value);
  write_line(buf);
}

void Reporter::emit_idle(int repeat, double cpu_ms, double wall_ms) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "{\"peer\":\"orbel\",\"ranks\":%d,\"key\":\"idle\",\"rank\":%d,"
                "\"repeat\":%d,\"cpu_ms\":%.6g,\"wall_ms\":%.6g}\n",
                ranks_, rank_, repeat, cpu_ms, wall_ms);
  write_line(buf);
}

void Reporter::write_line(const std::string& line) {
  // One write per record keeps a line in one piece; a short write counts as a failure and isn't
  // resumed.
  ssize_t n = ::write(fd_, line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size()))
    throw std::runtime_error(std::string("cannot write results: ") + std::strerror(errno));
}

}  // namespace orbel_bench
