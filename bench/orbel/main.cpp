// One program, one process per rank: without --rank it serves a TCPStore on
// loopback and starts itself once per rank; any rank that fails takes the
// whole run down with a non-zero exit.
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <torch/csrc/distributed/c10d/PrefixStore.hpp>
#include <torch/csrc/distributed/c10d/TCPStore.hpp>

#include <orbel/io_context.hpp>
#include <orbel/process_group_ucx.hpp>

#include "common.hpp"

extern char** environ;

namespace orbel_bench {
namespace {

void kill_all(std::vector<pid_t>& pids) {
  for (pid_t p : pids)
    if (p > 0) ::kill(p, SIGKILL);
}

int launch(const Options& o, int argc, char** argv) {
  c10d::TCPStoreOptions so;
  so.port = 0;  // the kernel picks a free port; ranks learn it from argv
  so.isServer = true;
  so.waitWorkers = false;
  auto server = c10::make_intrusive<c10d::TCPStore>("127.0.0.1", so);

  std::vector<pid_t> pids(o.ranks, -1);
  for (int r = 0; r < o.ranks; ++r) {
    std::vector<std::string> args(argv, argv + argc);
    args.insert(args.end(), {"--rank", std::to_string(r), "--port",
                             std::to_string(server->getPort())});
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    if (posix_spawn(&pids[r], "/proc/self/exe", nullptr, nullptr, cargs.data(),
                    environ) != 0) {
      std::perror("orbel_bench: posix_spawn");
      kill_all(pids);
      return 1;
    }
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_s);
  int alive = o.ranks;
  int status = 0;
  while (alive > 0) {
    int st = 0;
    pid_t p = ::waitpid(-1, &st, WNOHANG);
    if (p > 0) {
      --alive;
      for (int r = 0; r < o.ranks; ++r) {
        if (pids[r] != p) continue;
        pids[r] = -1;
        bool ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
        if (!ok && status == 0) {
          if (WIFSIGNALED(st))
            std::fprintf(stderr, "orbel_bench: rank %d killed by signal %d\n", r, WTERMSIG(st));
          else
            std::fprintf(stderr, "orbel_bench: rank %d exited with status %d\n", r, WEXITSTATUS(st));
          status = 1;
          kill_all(pids);  // the others would wait for it forever
        }
      }
    } else if (status == 0 && std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "orbel_bench: timed out after %d s\n", o.timeout_s);
      status = 1;
      kill_all(pids);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return status;
}

// One core per rank while there are enough, as mpirun binds its ranks by
// default: two polling ranks that the scheduler puts on one core would
// wait out its ticks, and the comparison would measure the scheduler.
void pin_to_own_core(const Options& o) {
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (o.ranks > cores) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(o.rank, &set);
  ::sched_setaffinity(0, sizeof(set), &set);  // best effort
}

int run_rank(const Options& o) {
  pin_to_own_core(o);
  c10d::TCPStoreOptions so;
  so.port = static_cast<std::uint16_t>(o.port);
  so.isServer = false;
  so.waitWorkers = false;
  c10::intrusive_ptr<c10d::Store> store =
      c10::make_intrusive<c10d::TCPStore>("127.0.0.1", so);

  // Separate key spaces: the context owns a process group of its own.
  orbel::IOContext io(c10::make_intrusive<c10d::PrefixStore>("io", store), o.rank,
                      o.ranks);
  auto pg = c10::make_intrusive<orbel::ProcessGroupUCX>(
      c10::make_intrusive<c10d::PrefixStore>("pg", store), o.rank, o.ranks);
  Reporter rep(o);
  Bench b{o, io, *pg, rep, o.rank, o.ranks};

  run_barrier_rows(b);
  run_p2p_rows(b);
  run_collective_rows(b);
  run_file_rows(b);
  run_idle_row(b);
  fence(b);  // nobody tears down while a peer may still talk to it
  return 0;
}

int g_rank = -1;

// A rank that fails must not unwind: destroying a context whose peers are
// still waiting on it could block, so report and leave at once.
[[noreturn]] void fail_fast() {
  const char* what = "unknown error";
  try {
    if (auto e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "orbel_bench rank %d: %s\n", g_rank, what);
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace
}  // namespace orbel_bench

int main(int argc, char** argv) {
  using namespace orbel_bench;
  Options o;
  try {
    o = parse_options(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orbel_bench: %s\n", e.what());
    return 2;
  }
  if (o.rank >= 0) {
    g_rank = o.rank;
    std::set_terminate(fail_fast);
    return run_rank(o);  // uncaught exceptions end in fail_fast
  }
  try {
    return launch(o, argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orbel_bench: %s\n", e.what());
    return 1;
  }
}
