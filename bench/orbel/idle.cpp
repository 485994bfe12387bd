// What waiting costs: rank 0 sleeps, every other rank waits for it in a
// barrier, and those ranks report the CPU time (user + system, all threads)
// they burned meanwhile.
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include <orbel/io_context.hpp>

#include "common.hpp"

namespace orbel_bench {
namespace {

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

}  // namespace

void run_idle_row(Bench& b) {
  if (b.opt.idle_ms <= 0) return;
  for (int r = 0; r < b.opt.repeats; ++r) {
    b.io.barrier();
    if (b.rank == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(b.opt.idle_ms));
      b.io.barrier();
      continue;
    }
    double c0 = cpu_ms();
    auto t0 = std::chrono::steady_clock::now();
    b.io.barrier();
    double wall = std::chrono::duration<double, std::milli>(
                      std::chrono::steady_clock::now() - t0).count();
    b.rep.emit_idle(r, cpu_ms() - c0, wall);
  }
}

}  // namespace orbel_bench
