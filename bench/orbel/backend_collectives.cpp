// The process group's collectives called from C++, one process per rank:
// the like-for-like partner of bench/mpi/collectives_mpi.c (same calls,
// buffer sizes, counts of calls and output), without torch's Python
// dispatch that bench/python/backend_collectives.py pays per call.
//
// usage: orbel_collectives RANK WORLD [HOST:]PORT SIZES REPEATS SMOKE [OPS]
//   rank 0 serves the TCPStore on HOST:PORT (HOST is 127.0.0.1 unless
//   given: the ranks may run on several hosts); prints "op size seconds"
//   per row (the median over repeats of the mean per call, timed between
//   barriers). OPS: a comma-separated subset of the calls (default: all).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <torch/csrc/distributed/c10d/TCPStore.hpp>

#include <orbel/process_group_ucx.hpp>

namespace {

using Call = std::function<void()>;

long iterations(long size, bool smoke) {
  if (smoke) return 3;
  long n = (256L << 20) / std::max(size, 1L) / 8;
  return std::clamp(n, 3L, 2000L);
}

// One call of `op` over buffers of `size` bytes in all, as the MPI peer
// makes it: parts of size / world where the call is made of parts.
Call make_call(orbel::ProcessGroupUCX& pg, const std::string& op, long size, int world,
               int rank) {
  const long part = std::max(size / world, 1L);
  const long floats = std::max(size / 4, 1L);
  const long part_floats = std::max(size / 4 / world, 1L);
  const auto bytes = [](long n) { return at::zeros({n}, at::kByte); };
  if (op == "broadcast") {
    std::vector<at::Tensor> t{bytes(size)};
    return [&pg, t]() mutable { pg.broadcast(t)->wait(); };
  }
  if (op == "all_reduce") {
    std::vector<at::Tensor> t{at::ones({floats})};
    return [&pg, t]() mutable { pg.allreduce(t)->wait(); };
  }
  if (op == "reduce") {
    std::vector<at::Tensor> t{at::ones({floats})};
    return [&pg, t]() mutable { pg.reduce(t)->wait(); };
  }
  if (op == "all_gather") {
    at::Tensor in = bytes(part), out = bytes(part * world);
    return [&pg, in, out]() mutable { pg._allgather_base(out, in)->wait(); };
  }
  if (op == "reduce_scatter") {
    at::Tensor in = at::ones({part_floats * world}), out = at::empty({part_floats});
    return [&pg, in, out]() mutable { pg._reduce_scatter_base(out, in)->wait(); };
  }
  if (op == "all_to_all") {
    at::Tensor in = bytes(part * world), out = bytes(part * world);
    return [&pg, in, out]() mutable {
      std::vector<int64_t> even;
      pg.alltoall_base(out, in, even, even)->wait();
    };
  }
  if (op == "gather") {
    std::vector<at::Tensor> in{bytes(part)};
    std::vector<std::vector<at::Tensor>> out(1);
    if (rank == 0) {
      for (int r = 0; r < world; ++r) out[0].push_back(bytes(part));
    } else {
      out.clear();
    }
    return [&pg, in, out]() mutable { pg.gather(out, in)->wait(); };
  }
  if (op == "scatter") {
    std::vector<at::Tensor> out{bytes(part)};
    std::vector<std::vector<at::Tensor>> in(1);
    if (rank == 0) {
      for (int r = 0; r < world; ++r) in[0].push_back(bytes(part));
    } else {
      in.clear();
    }
    return [&pg, in, out]() mutable { pg.scatter(out, in)->wait(); };
  }
  return [&pg] { pg.barrier()->wait(); };
}

double seconds_per_call(orbel::ProcessGroupUCX& pg, const Call& call, long iters) {
  call();
  pg.barrier()->wait();
  const auto start = std::chrono::steady_clock::now();
  for (long k = 0; k < iters; ++k) call();
  pg.barrier()->wait();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
         static_cast<double>(iters);
}

int run(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr, "usage: %s RANK WORLD [HOST:]PORT SIZES REPEATS SMOKE [OPS]\n", argv[0]);
    return 2;
  }
  const int rank = std::atoi(argv[1]);
  const int world = std::atoi(argv[2]);
  std::vector<long> sizes;
  std::stringstream list(argv[4]);
  for (std::string s; std::getline(list, s, ',');) sizes.push_back(std::stol(s));
  const int repeats = std::max(1, std::atoi(argv[5]));
  const bool smoke = std::atoi(argv[6]) != 0;
  std::vector<std::string> ops;
  std::stringstream op_list(argc == 8 ? argv[7]
                                      : "broadcast,all_reduce,all_gather,reduce_scatter,"
                                        "all_to_all,gather,scatter,barrier");
  for (std::string s; std::getline(op_list, s, ',');) ops.push_back(s);

  const std::string where = argv[3];
  const size_t colon = where.rfind(':');
  const std::string host = colon == std::string::npos ? "127.0.0.1" : where.substr(0, colon);
  c10d::TCPStoreOptions so;
  so.port = static_cast<uint16_t>(
      std::stoi(colon == std::string::npos ? where : where.substr(colon + 1)));
  so.isServer = rank == 0;
  so.numWorkers = world;
  so.waitWorkers = false;
  so.timeout = std::chrono::seconds(120);
  auto store = c10::make_intrusive<c10d::TCPStore>(host, so);
  auto pg = c10::make_intrusive<orbel::ProcessGroupUCX>(store, rank, world);

  for (const std::string& op : ops) {
    const bool barrier = op == "barrier";
    for (long size : barrier ? std::vector<long>{0} : sizes) {
      const Call call = make_call(*pg, op, size, world, rank);
      std::vector<double> times;
      for (int r = 0; r < repeats; ++r) {
        times.push_back(seconds_per_call(*pg, call, iterations(size, smoke)));
      }
      std::sort(times.begin(), times.end());
      if (rank == 0) std::printf("%s %ld %.9f\n", op.c_str(), size, times[times.size() / 2]);
    }
  }
  std::fflush(stdout);
  // Rank 0 serves the store: everyone leaves the group before it goes.
  pg->barrier()->wait();
  pg.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orbel_collectives rank %s: %s\n", argc > 1 ? argv[1] : "?", e.what());
    return 1;
  }
}
