// Byte broadcast and gather from root 0, and an 8-byte SUM all-reduce
// through the process group.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include <orbel/io_context.hpp>
#include <orbel/process_group_ucx.hpp>

#include "common.hpp"

namespace orbel_bench {
namespace {

// Times the context's byte broadcast and gather, in their vector and placement forms, and the
// process group's all-reduce. Each row first makes one untimed call and verifies its result
// through check, which throws on a mismatch, then hands the same call to run_row. Root 0 is used
// throughout, and the calls are collective, so every rank must go through the same sizes in the
// same order.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

void broadcast_row(Bench& b, const SizeIters& s) {
  std::string key = "bcast." + std::to_string(s.size);
  // Receivers keep their vector across calls, as a caller in a loop would.
  std::vector<unsigned char> data;
  if (b.rank == 0) {
    data.resize(s.size);
    // The pattern varies by position, so the last byte also tells whether the tail arrived: for
    // 4096 bytes it is 4095 * 7 + 3 = 28668, which is 252 as a byte.
    for (std::size_t i = 0; i < s.size; ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  }
  b.io.broadcast_bytes(data, 0);
  check(data.size() == s.size, key + ": wrong size on rank " + std::to_string(b.rank));
  check(data.back() == static_cast<unsigned char>((s.size - 1) * 7 + 3),
        key + ": wrong bytes on rank " + std::to_string(b.rank));

  run_row(b, key, Metric::kPerIter, s.size, s.iters, [&] { b.io.broadcast_bytes(data, 0); });
}

void gather_row(Bench& b, const SizeIters& s) {
  std::string key = "gather." + std::to_string(s.size);
  std::vector<unsigned char> mine(s.size, static_cast<unsigned char>(b.rank + 1));
  std::vector<unsigned char> all = b.io.gather_bytes(mine, 0);
  if (b.rank == 0) {
    // The root expects the parts back to back in rank order: 4 ranks with 100 bytes each give 400
    // bytes, with rank 2's part starting at 200 and holding 3.
    check(all.size() == s.size * b.ranks, key + ": wrong size on the root");
    for (int r = 0; r < b.ranks; ++r)
      check(all[r * s.size] == r + 1, key + ": wrong bytes from rank " + std::to_string(r));
  } else {
    check(all.empty(), key + ": non-root got data");
  }

  run_row(b, key, Metric::kPerIter, s.size, s.iters, [&] { all = b.io.gather_bytes(mine, 0); });
}

// The pointer forms, into a buffer kept across calls: what the Python
// package's broadcast_bytes and gather_bytes call underneath.
void placed_rows(Bench& b, const SizeIters& s) {
  std::vector<unsigned char> mine(s.size, static_cast<unsigned char>(b.rank + 1));
  std::vector<unsigned char> out;
  // Receives the needed length and returns where to put the data. The buffer only grows, so it may
  // be longer than the current message; the checks therefore index by s.size and not from the end
  // of out.
  const orbel::IOContext::Placement place = [&out](unsigned long n) -> void* {
    if (out.size() < n) out.resize(n);
    return out.data();
  };
  b.io.broadcast_bytes(mine.data(), mine.size(), place, 0);
  // Rank 0 is the source and is not checked; the others must see its fill value, 1.
  check(b.rank == 0 || (s.size == 0 || out[s.size - 1] == 1),
        "bcast.placed: wrong bytes on rank " + std::to_string(b.rank));
  run_row(b, "bcast.placed." + std::to_string(s.size), Metric::kPerIter, s.size, s.iters,
          [&] { b.io.broadcast_bytes(mine.data(), mine.size(), place, 0); });
  b.io.gather_bytes(mine.data(), mine.size(), place, 0);
  // Looks at the first byte of the last rank's part: with 4 ranks and 100 bytes, out[300] must be
  // 4.
  check(b.rank != 0 || s.size == 0 || out[(b.ranks - 1) * s.size] == b.ranks,
        "gather.placed: wrong bytes on the root");
  run_row(b, "gather.placed." + std::to_string(s.size), Metric::kPerIter, s.size, s.iters,
          [&] { b.io.gather_bytes(mine.data(), mine.size(), place, 0); });
}

void allreduce_row(Bench& b) {
  std::vector<at::Tensor> t{at::ones({1}, at::kLong)};
  // The tensor is both input and result, so a one from each rank turns into the number of ranks;
  // it is cleared before the timed calls.
  b.pg.allreduce(t)->wait();
  check(t[0].item<int64_t>() == b.ranks, "allreduce: wrong sum");

  // Zeros stay zeros however often they are summed, like a failure flag.
  t[0].zero_();
  c10d::AllreduceOptions sum;
  sum.reduceOp = c10d::ReduceOp::SUM;
  run_row(b, "allreduce.8", Metric::kPerIter, 8, b.opt.small_iters,
          [&] { b.pg.allreduce(t, sum)->wait(); });
}

}  // namespace

void run_collective_rows(Bench& b) {
  for (const SizeIters& s : b.opt.coll) broadcast_row(b, s);
  for (const SizeIters& s : b.opt.coll) gather_row(b, s);
  for (const SizeIters& s : b.opt.coll) placed_rows(b, s);
  allreduce_row(b);
}

}  // namespace orbel_bench
