// orbel_sharded_write: every rank writes its shard of one file through an
// orbel::IOContext, then the ranks check what landed on disk together.

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "agree.hpp"
#include "local_launcher.hpp"
#include "log.hpp"
#include "options.hpp"
#include "run.hpp"

namespace {

constexpr int kUsageExit = 2;

// The arguments each locally started rank gets: everything but --local.
std::vector<std::string> without_local(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--local") {
      ++i;
    } else if (args[i].rfind("--local=", 0) != 0) {
      kept.push_back(args[i]);
    }
  }
  return kept;
}

std::string rank_label() {
  // Before the launch settings are known the label can only guess the rank;
  // torchrun's RANK is the best guess there is.
  const char* rank = std::getenv("RANK");
  return rank ? std::string("orbel_sharded_write[rank ") + rank + "]" : "orbel_sharded_write";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sharded_write;
  const std::vector<std::string> args(argv + 1, argv + argc);
  Options opts;
  try {
    opts = parse_options(args);
  } catch (const UsageError& e) {
    log_line(std::string("orbel_sharded_write: ") + e.what() + " (--help shows usage)");
    return kUsageExit;
  }
  if (opts.help) {
    std::cout << usage("orbel_sharded_write");
    return 0;
  }
  const std::string label =
      opts.rank ? "orbel_sharded_write[rank " + std::to_string(*opts.rank) + "]" : rank_label();
  try {
    if (opts.local_ranks) return run_local(*opts.local_ranks, without_local(args));
    return run_rank(opts);
  } catch (const UsageError& e) {
    log_line(label + ": " + e.what() + " (--help shows usage)");
    return kUsageExit;
  } catch (const AgreedFailure& e) {
    log_line(label + ": run failed: " + e.what());
  } catch (const std::exception& e) {
    log_line(label + ": error: " + error_text(e));
  }
  return 1;
}
