/*
 * Reads the command line into the run plan: first the mode, then flag and value pairs, then the
 * checks that depend on the mode. Any problem throws std::invalid_argument, so a returned plan has
 * passed all the checks.
 */
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "common.hpp"

namespace orbel_scale {
namespace {

const char* const kUsage =
    "usage: orbel_scale startup --ranks N --out FILE [--label L] [--transport T]\n"
    "                   [--repeat R] [--timeout S] [--expect-lib-dir DIR]\n"
    "       orbel_scale store --clients \"1 8 32\" --seconds S --out FILE [--timeout S]\n"
    "                   [--expect-lib-dir DIR]";

long to_long(const std::string& s, const std::string& what) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // Refuses an empty string, trailing characters and negatives; 0 passes, so callers that need at
  // least 1 check again.
  if (s.empty() || *end != '\0' || v < 0)
    throw std::invalid_argument("bad " + what + ": '" + s + "'\n" + kUsage);
  return v;
}

}  // namespace

Options parse_options(int argc, char** argv) {
  Options o;
  if (argc < 2) throw std::invalid_argument(kUsage);
  o.mode = argv[1];
  if (o.mode != "startup" && o.mode != "store")
    throw std::invalid_argument("unknown mode '" + o.mode + "'\n" + kUsage);
  // Starts at 2 because argv[1] is the mode.
  for (int i = 2; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + flag + "\n" + kUsage);
    std::string v = argv[++i];
    if (flag == "--ranks") o.ranks = static_cast<int>(to_long(v, flag));
    else if (flag == "--clients") {
      // Splits on white space, so the counts must arrive as one quoted argument: "1 8 32" gives
      // three entries. A repeated --clients adds to the list instead of replacing it.
      std::stringstream in(v);
      std::string k;
      while (in >> k) o.clients.push_back(static_cast<int>(to_long(k, flag)));
    } else if (flag == "--seconds") {
      char* end = nullptr;
      o.seconds = std::strtod(v.c_str(), &end);
      // Written as !(x > 0) so that "nan", which strtod accepts, is refused along with zero and
      // negatives.
      if (v.empty() || *end != '\0' || !(o.seconds > 0))
        throw std::invalid_argument("bad --seconds: '" + v + "'");
    } else if (flag == "--out") o.out = v;
    else if (flag == "--label") o.label = v;
    else if (flag == "--transport") o.transport = v;
    else if (flag == "--repeat") o.repeat = static_cast<int>(to_long(v, flag));
    else if (flag == "--timeout") o.timeout_s = static_cast<int>(to_long(v, flag));
    else if (flag == "--expect-lib-dir") o.expect_lib_dir = v;
    else throw std::invalid_argument("unknown option " + flag + "\n" + kUsage);
  }
  if (o.out.empty()) throw std::invalid_argument(std::string("--out is required\n") + kUsage);
  if (o.mode == "startup" && o.ranks < 2)
    throw std::invalid_argument("--ranks must be at least 2");
  // Also catches a blank --clients value, which the loop above reads as no counts at all.
  if (o.mode == "store" && o.clients.empty())
    throw std::invalid_argument("--clients needs at least one count");
  for (int k : o.clients)
    if (k < 1) throw std::invalid_argument("--clients counts must be >= 1");
  if (o.timeout_s < 1) throw std::invalid_argument("--timeout must be >= 1");
  return o;
}

}  // namespace orbel_scale
