// The store server's own capacity: K clients (processes, as ranks would be)
// ask one TCPStore server as fast as they can for a fixed time.
#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <torch/csrc/distributed/c10d/TCPStore.hpp>

#include "common.hpp"

namespace orbel_scale {
namespace {

const char* const kOps[] = {"get", "multiGet", "compareSet"};
constexpr int kMultiGetKeys = 8;

c10d::TCPStoreOptions store_options(int port, bool server, int timeout_s) {
  c10d::TCPStoreOptions so;
  so.port = static_cast<std::uint16_t>(port);
  so.isServer = server;
  so.waitWorkers = false;
  so.timeout = std::chrono::seconds(timeout_s);
  return so;
}

std::string space(const std::string& op, int group) {
  return "tp/" + op + "/" + std::to_string(group) + "/";
}

std::vector<uint8_t> value_of(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

int launch_store_throughput(const Options& o, int argc, char** argv) {
  auto server = c10::make_intrusive<c10d::TCPStore>("127.0.0.1", store_options(0, true, o.timeout_s));
  // An address-sized value, like the ones ranks publish.
  server->set("tp/value", std::vector<uint8_t>(256, 0x5a));
  for (int i = 0; i < kMultiGetKeys; ++i)
    server->set("tp/value" + std::to_string(i), std::vector<uint8_t>(256, 0x5a));

  for (int k : o.clients) {
    for (const std::string op : kOps) {
      std::vector<std::vector<std::string>> extra;
      for (int i = 0; i < k; ++i)
        extra.push_back({"--role", "client", "--index", std::to_string(i), "--port",
                         std::to_string(server->getPort()), "--op", op, "--group",
                         std::to_string(k)});
      const std::string ns = space(op, k);
      bool started = false;
      auto tick = [&] {
        if (started || server->add(ns + "ready", 0) < k) return;
        static_cast<c10d::Store&>(*server).set(ns + "go", std::to_string(now_ns()));
        started = true;
      };
      if (int status = run_children(argc, argv, extra, o.timeout_s, "store client", tick))
        return status;
    }
  }
  return 0;
}

int run_store_client(const Options& o) {
  auto store = c10::make_intrusive<c10d::TCPStore>("127.0.0.1",
                                                   store_options(o.port, false, o.timeout_s));
  const std::string ns = space(o.op, o.group);
  std::vector<std::string> many;
  for (int i = 0; i < kMultiGetKeys; ++i) many.push_back("tp/value" + std::to_string(i));
  const std::string cas_key = ns + "cas/" + std::to_string(o.index);
  store->set(cas_key, value_of("0"));

  store->add(ns + "ready", 1);
  store->wait({ns + "go"});
  const std::int64_t t0 = std::stoll(store->get_to_str(ns + "go"));
  const std::int64_t end = t0 + static_cast<std::int64_t>(o.seconds * 1e9);

  std::uint64_t calls = 0, keys = 0;
  std::vector<uint8_t> current = value_of("0"), next = value_of("1");
  std::int64_t t = now_ns();
  while (t < end) {
    if (o.op == "get") {
      if (store->get("tp/value").size() != 256) throw std::runtime_error("get: wrong value");
      keys += 1;
    } else if (o.op == "multiGet") {
      if (store->multiGet(many).size() != many.size()) throw std::runtime_error("multiGet: wrong count");
      keys += many.size();
    } else if (o.op == "compareSet") {
      // A real write each time: the value flips between "0" and "1".
      if (store->compareSet(cas_key, current, next) != next)
        throw std::runtime_error("compareSet: " + cas_key + " changed under us");
      std::swap(current, next);
      keys += 1;
    } else {
      throw std::invalid_argument("unknown store operation '" + o.op + "'");
    }
    ++calls;
    t = now_ns();
  }
  std::ostringstream line;
  line.precision(9);
  line << "{\"kind\":\"store\",\"op\":" << json_string(o.op) << ",\"clients\":" << o.group
       << ",\"client\":" << o.index << ",\"calls\":" << calls << ",\"keys\":" << keys
       << ",\"seconds\":" << static_cast<double>(t - t0) * 1e-9 << "}";
  append_line(o.out, line.str());
  return 0;
}

}  // namespace orbel_scale
