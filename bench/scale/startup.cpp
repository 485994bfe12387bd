// Start-up at N ranks: every rank waits for one start signal, then times its
// IOContext constructor, the first barrier, an 8-byte broadcast and an
// 8-byte gather, and counts what it asked of the store meanwhile.
#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

#include <torch/csrc/distributed/c10d/Store.hpp>

#include <orbel/io_context.hpp>

#include "common.hpp"
#include "counting_store.hpp"

namespace orbel_scale {
namespace {

std::string counts_json(const StoreCounts& c) {
  std::ostringstream out;
  out << "{\"total\":" << c.total_ops() << ",\"calls\":" << c.total_calls()
      << ",\"addresses\":" << c.addresses_read << ",\"by_kind\":{";
  bool first = true;
  for (int i = 0; i < static_cast<int>(StoreOp::kCount); ++i) {
    if (c.ops[i] == 0) continue;
    out << (first ? "" : ",") << json_string(store_op_name(static_cast<StoreOp>(i))) << ":"
        << c.ops[i];
    first = false;
  }
  out << "}}";
  return out.str();
}

double since(std::int64_t t0, std::int64_t t) { return static_cast<double>(t - t0) * 1e-9; }

// One rank: its own TCPStore client, wrapped in the counting store, meets
// the others, then times its start-up from the common start signal.
int run_rank(const Options& o, int rank, int port) {
  const int n = o.ranks;
  c10::intrusive_ptr<c10d::Store> raw = connect_to_store(port, o.timeout_s);
  // The start signal goes out once every rank is forked and connected to
  // the store, so the figures leave process start-up out.
  const std::int64_t t0 = meet_and_start(*raw, "scale/ready", "scale/go", n);

  auto counting = c10::make_intrusive<CountingStore>(raw);
  const double cpu0 = cpu_seconds();
  orbel::IOContext io(counting, rank, n);
  const std::int64_t constructed = now_ns();
  const double construct_cpu = cpu_seconds() - cpu0;
  const StoreCounts after_construct = counting->counts();

  io.barrier();
  const std::int64_t barrier_end = now_ns();
  const StoreCounts after_barrier = counting->counts();

  std::vector<unsigned char> data(8, rank == 0 ? 0xab : 0);
  const std::int64_t bcast_start = now_ns();
  io.broadcast_bytes(data, 0);
  const std::int64_t bcast_end = now_ns();
  if (data != std::vector<unsigned char>(8, 0xab))
    throw std::runtime_error("broadcast of 8 bytes delivered other bytes");

  const std::int64_t gather_start = now_ns();
  auto all = io.gather_bytes(std::vector<unsigned char>(8, static_cast<unsigned char>(rank)), 0);
  const std::int64_t gather_end = now_ns();
  if (rank == 0 && all.size() != static_cast<std::size_t>(8 * n))
    throw std::runtime_error("gather of 8 bytes from " + std::to_string(n) + " ranks returned " +
                             std::to_string(all.size()) + " bytes");
  const StoreCounts after_gather = counting->counts();

  const LoadedLibraries libs = loaded_libraries();
  std::ostringstream line;
  line.precision(9);
  line << "{\"kind\":\"startup\",\"label\":" << json_string(o.label)
       << ",\"transport\":" << json_string(o.transport) << ",\"repeat\":" << o.repeat
       << ",\"ranks\":" << n << ",\"rank\":" << rank
       << ",\"construct_end_s\":" << since(t0, constructed)
       << ",\"construct_cpu_s\":" << construct_cpu
       << ",\"barrier_end_s\":" << since(t0, barrier_end)
       << ",\"bcast_start_s\":" << since(t0, bcast_start)
       << ",\"bcast_end_s\":" << since(t0, bcast_end)
       << ",\"gather_start_s\":" << since(t0, gather_start)
       << ",\"gather_end_s\":" << since(t0, gather_end)
       << ",\"store_construct\":" << counts_json(after_construct)
       << ",\"store_startup\":" << counts_json(after_barrier)
       << ",\"store_end\":" << counts_json(after_gather)
       << ",\"liborbel_io\":" << json_string(libs.orbel_io)
       << ",\"liborbel\":" << json_string(libs.orbel) << "}";

  io.barrier();  // nobody tears down while a peer may still talk to it
  append_line(o.out, line.str());
  return 0;
}

}  // namespace

int launch_startup(const Options& o) {
  StoreServer server(o.timeout_s);
  return run_children(o.ranks, o.timeout_s, "rank",
                      [&](int rank) { return run_rank(o, rank, server.port()); });
}

}  // namespace orbel_scale
