// Barriers: the context's own next to its process group's.
#include <orbel/io_context.hpp>
#include <orbel/process_group_ucx.hpp>

#include "common.hpp"

namespace orbel_bench {

void fence(Bench& b) { b.io.barrier(); }

void run_barrier_rows(Bench& b) {
  int n = b.opt.small_iters;
  run_row(b, "barrier.ctx", Metric::kPerIter, 0, n, [&] { b.io.barrier(); });
  run_row(b, "barrier.pg", Metric::kPerIter, 0, n, [&] { b.pg.barrier()->wait(); });
}

}  // namespace orbel_bench
