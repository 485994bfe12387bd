// Starts the rank (or client) processes and reaps them; one failure or the
// time limit takes the whole run down, so a run never hangs.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common.hpp"

extern char** environ;

namespace orbel_scale {
namespace {

void kill_all(std::vector<pid_t>& pids) {
  for (pid_t p : pids)
    if (p > 0) ::kill(p, SIGKILL);
}

}  // namespace

int run_children(int argc, char** argv, const std::vector<std::vector<std::string>>& extra,
                 int timeout_s, const std::string& what, const std::function<void()>& tick) {
  const int n = static_cast<int>(extra.size());
  std::vector<pid_t> pids(n, -1);
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> args(argv, argv + argc);
    args.insert(args.end(), extra[i].begin(), extra[i].end());
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    if (posix_spawn(&pids[i], "/proc/self/exe", nullptr, nullptr, cargs.data(), environ) != 0) {
      std::perror("orbel_scale: posix_spawn");
      kill_all(pids);
      for (pid_t p : pids)
        if (p > 0) ::waitpid(p, nullptr, 0);
      return 1;
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int alive = n;
  int status = 0;
  while (alive > 0) {
    int st = 0;
    pid_t p = ::waitpid(-1, &st, WNOHANG);
    if (p > 0) {
      for (int i = 0; i < n; ++i) {
        if (pids[i] != p) continue;
        --alive;
        pids[i] = -1;
        bool ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
        if (!ok && status == 0) {
          if (WIFSIGNALED(st))
            std::fprintf(stderr, "orbel_scale: %s %d killed by signal %d\n", what.c_str(), i,
                         WTERMSIG(st));
          else
            std::fprintf(stderr, "orbel_scale: %s %d exited with status %d\n", what.c_str(), i,
                         WEXITSTATUS(st));
          status = 1;
          kill_all(pids);  // the others would wait for it forever
        }
      }
      continue;
    }
    if (status == 0 && std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "orbel_scale: %d of %d %s processes still running after %d s; killing them\n",
                   alive, n, what.c_str(), timeout_s);
      status = 1;
      kill_all(pids);
    }
    if (status == 0) {
      try {
        tick();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "orbel_scale: %s\n", e.what());
        status = 1;
        kill_all(pids);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(status == 0 ? 20 : 5));
  }
  return status;
}

}  // namespace orbel_scale
