/*
 * Turns the benchmark's command line into an Options value, or throws std::invalid_argument with a
 * message for the user. parse_options walks flag and value pairs, sending numbers through to_long
 * and row lists through parse_list, which checks its own fields with to_long too. The range checks
 * wait until all pairs are read, so flags may come in any order and a repeated flag keeps its last
 * value.
 */
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common.hpp"

namespace orbel_bench {
namespace {

const char* const kUsage =
    "usage: orbel_bench --ranks N --out FILE --dir DIR [--repeats R]\n"
    "  [--p2p SIZE:ITERS:lat|bw,...] [--coll SIZE:ITERS,...]\n"
    "  [--small-iters N] [--fsync-iters N] [--idle-ms MS] [--timeout S]";

long to_long(const std::string& s, const std::string& what) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // strtol stops at the first character it can't use, so "12k" leaves end on 'k' and is refused.
  // An empty string leaves end on the terminator and needs its own test.
  if (s.empty() || *end != '\0' || v < 0)
    throw std::invalid_argument("bad " + what + ": '" + s + "'\n" + kUsage);
  return v;
}

// "SIZE:ITERS[:lat|bw],..." -> entries; the mode defaults to latency.
std::vector<SizeIters> parse_list(const std::string& text, const std::string& what) {
  std::vector<SizeIters> out;
  std::stringstream items(text);
  std::string item;
  // An empty text gives an empty list. An empty item, as in "8:10,,16:10", fails in to_long on its
  // missing size.
  while (std::getline(items, item, ',')) {
    std::stringstream fields(item);
    std::string size, iters, mode;
    std::getline(fields, size, ':');
    std::getline(fields, iters, ':');
    // A field that isn't there stays empty: "1024:50" gives size 1024, 50 iterations and latency,
    // while "1024" alone throws on the iterations.
    std::getline(fields, mode, ':');
    SizeIters e;
    e.size = static_cast<std::size_t>(to_long(size, what + " size"));
    e.iters = static_cast<int>(to_long(iters, what + " iterations"));
    if (mode == "bw") {
      e.mode = P2pMode::kBandwidth;
    } else if (!mode.empty() && mode != "lat") {
      throw std::invalid_argument("bad " + what + " mode: '" + mode + "'\n" + kUsage);
    }
    // to_long refuses negatives but lets 0 through.
    if (e.size == 0 || e.iters == 0)
      throw std::invalid_argument(what + " needs sizes and iterations > 0");
    out.push_back(e);
  }
  return out;
}

}  // namespace

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + flag + "\n" + kUsage);
    std::string v = argv[++i];
    if (flag == "--ranks") o.ranks = static_cast<int>(to_long(v, flag));
    else if (flag == "--rank") o.rank = static_cast<int>(to_long(v, flag));
    else if (flag == "--port") o.port = static_cast<int>(to_long(v, flag));
    else if (flag == "--out") o.out = v;
    else if (flag == "--dir") o.dir = v;
    else if (flag == "--repeats") o.repeats = static_cast<int>(to_long(v, flag));
    else if (flag == "--p2p") o.p2p = parse_list(v, flag);
    else if (flag == "--coll") o.coll = parse_list(v, flag);
    else if (flag == "--small-iters") o.small_iters = static_cast<int>(to_long(v, flag));
    else if (flag == "--fsync-iters") o.fsync_iters = static_cast<int>(to_long(v, flag));
    else if (flag == "--idle-ms") o.idle_ms = static_cast<int>(to_long(v, flag));
    else if (flag == "--timeout") o.timeout_s = static_cast<int>(to_long(v, flag));
    else throw std::invalid_argument("unknown option " + flag + "\n" + kUsage);
  }
  // The point-to-point rows need ranks 0 and 1 to talk to each other.
  if (o.ranks < 2) throw std::invalid_argument("--ranks must be at least 2");
  if (o.out.empty() || o.dir.empty())
    throw std::invalid_argument(std::string("--out and --dir are required\n") + kUsage);
  if (o.repeats < 1 || o.small_iters < 1 || o.fsync_iters < 1)
    throw std::invalid_argument("repeats and iteration counts must be >= 1");
  return o;
}

}  // namespace orbel_bench
