// The store server's own capacity: K clients (processes, as ranks would be)
// ask one TCPStore server as fast as they can for a fixed time: get of one
// key, multiGet of 8 keys, compareSet of a key of its own.
#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <torch/csrc/distributed/c10d/Store.hpp>

#include "common.hpp"

namespace orbel_scale {
namespace {

const char* const kOps[] = {"get", "multiGet", "compareSet"};
constexpr int kMultiGetKeys = 8;

std::string space(const std::string& op, int group) {
  return "tp/" + op + "/" + std::to_string(group) + "/";
}

std::vector<uint8_t> value_of(const std::string& s) { return {s.begin(), s.end()}; }

// One client: its own connection, like a rank's; asks as fast as it can
// from the common start until `seconds` later.
int run_client(const Options& o, const std::string& op, int group, int index, int port) {
  auto store = connect_to_store(port, o.timeout_s);
  const std::string ns = space(op, group);
  // An address-sized value, like the ones ranks publish.
  const std::vector<uint8_t> value(256, 0x5a);
  std::vector<std::string> many;
  for (int i = 0; i < kMultiGetKeys; ++i) many.push_back("tp/value" + std::to_string(i));
  if (index == 0) {
    store->set("tp/value", value);
    for (const auto& key : many) store->set(key, value);
  }
  const std::string cas_key = ns + "cas/" + std::to_string(index);
  store->set(cas_key, value_of("0"));

  const std::int64_t t0 = meet_and_start(*store, ns + "ready", ns + "go", group);
  const std::int64_t end = t0 + static_cast<std::int64_t>(o.seconds * 1e9);

  std::uint64_t calls = 0, keys = 0;
  std::vector<uint8_t> current = value_of("0"), next = value_of("1");
  std::int64_t t = now_ns();
  while (t < end) {
    if (op == "get") {
      if (store->get("tp/value") != value) throw std::runtime_error("get: wrong value");
      keys += 1;
    } else if (op == "multiGet") {
      if (store->multiGet(many).size() != many.size())
        throw std::runtime_error("multiGet: wrong count");
      keys += many.size();
    } else {
      // A real write each time: the value flips between "0" and "1".
      if (store->compareSet(cas_key, current, next) != next)
        throw std::runtime_error("compareSet: " + cas_key + " changed under us");
      std::swap(current, next);
      keys += 1;
    }
    ++calls;
    t = now_ns();
  }
  std::ostringstream line;
  line.precision(9);
  line << "{\"kind\":\"store\",\"op\":" << json_string(op) << ",\"clients\":" << group
       << ",\"client\":" << index << ",\"calls\":" << calls << ",\"keys\":" << keys
       << ",\"seconds\":" << static_cast<double>(t - t0) * 1e-9 << "}";
  append_line(o.out, line.str());
  return 0;
}

}  // namespace

// Every client count and operation gets its own key space on one server,
// so a round never sees the previous one's keys.
int launch_store_throughput(const Options& o) {
  StoreServer server(o.timeout_s);
  for (int k : o.clients) {
    for (const std::string op : kOps) {
      int status = run_children(k, o.timeout_s, "store client", [&](int i) {
        return run_client(o, op, k, i, server.port());
      });
      if (status != 0) return status;
    }
  }
  return 0;
}

}  // namespace orbel_scale
