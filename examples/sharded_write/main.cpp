// orbel_sharded_write: every rank writes its shard of one file through an
// orbel::IOContext, then the ranks check what landed on disk together.
// run.cpp is the part that shows the library; the rest is launch plumbing.

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "local_launcher.hpp"
#include "log.hpp"
#include "options.hpp"
#include "run.hpp"

namespace {

constexpr int kUsageExit = 2;

std::string rank_label(const sharded_write::Options& opts) {
  // Before the launch settings are known the label can only guess the rank;
  // torchrun's RANK is the best guess there is.
  const char* env_rank = std::getenv("RANK");
  if (opts.rank) return "orbel_sharded_write[rank " + std::to_string(*opts.rank) + "]";
  return env_rank ? std::string("orbel_sharded_write[rank ") + env_rank + "]"
                  : "orbel_sharded_write";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sharded_write;
  Options opts;
  try {
    opts = parse_options(argc, argv);
  } catch (const UsageError& e) {
    log_line(std::string("orbel_sharded_write: ") + e.what() + " (--help shows usage)");
    return kUsageExit;
  }
  if (!opts.help.empty()) {
    std::cout << opts.help;
    return 0;
  }
  const std::string label = rank_label(opts);
  try {
    if (opts.local_ranks) {
      return run_local(*opts.local_ranks, std::vector<std::string>(argv + 1, argv + argc));
    }
    return run_rank(opts);
  } catch (const UsageError& e) {
    log_line(label + ": " + e.what() + " (--help shows usage)");
    return kUsageExit;
  } catch (const RunFailed& e) {
    log_line(label + ": run failed: " + e.what());
  } catch (const std::exception& e) {
    log_line(label + ": error: " + error_text(e));
  }
  return 1;
}
