#include "local_launcher.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "log.hpp"

namespace sharded_write {
namespace {

// A rank that dies without reaching the agreed failure leaves its peers
// waiting on it; after this long they are stopped rather than left to run
// into the store timeout.
constexpr std::chrono::seconds kGraceAfterFailure{30};

volatile sig_atomic_t pending_signal = 0;

void remember_signal(int sig) { pending_signal = sig; }

std::runtime_error sys_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Binds port 0 on loopback and returns the port the kernel chose. The socket
// is closed before rank 0 binds it; another process taking the port in
// between is possible but unlikely on a test machine.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw sys_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  const auto error = sys_error("binding a free loopback port");
  ::close(fd);
  if (!ok) throw error;
  return ntohs(addr.sin_port);
}

// The arguments each rank gets: ours without --local N, plus its place.
std::vector<std::string> rank_args(const std::vector<std::string>& args, int rank, int ranks,
                                   int port) {
  std::vector<std::string> out{"orbel_sharded_write"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--local") {
      ++i;
    } else if (args[i].rfind("--local=", 0) != 0) {
      out.push_back(args[i]);
    }
  }
  out.insert(out.end(), {"--rank", std::to_string(rank), "--world-size", std::to_string(ranks),
                         "--host", "127.0.0.1", "--port", std::to_string(port)});
  return out;
}

// This program's own file, so the ranks show under its name in ps and top
// rather than as "exe".
std::string own_executable() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  const bool whole = n > 0 && static_cast<std::size_t>(n) < sizeof(path) - 1;
  return whole ? std::string(path, static_cast<std::size_t>(n)) : "/proc/self/exe";
}

pid_t spawn_rank(const std::string& program, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw sys_error("fork");
  if (pid == 0) {
    ::execv(program.c_str(), argv.data());
    log_line("orbel_sharded_write: exec of a rank failed: " + std::string(std::strerror(errno)));
    ::_exit(127);
  }
  return pid;
}

bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + ::strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

int run_local(int ranks, const std::vector<std::string>& args) {
  const int port = free_loopback_port();
  const std::string program = own_executable();
  // A launcher stopped by a signal passes it on, so it leaves no ranks behind.
  struct sigaction action {};
  action.sa_handler = remember_signal;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  std::vector<pid_t> pids;
  const auto signal_running = [&](int sig, const std::vector<int>& status) {
    for (std::size_t r = 0; r < pids.size(); ++r) {
      if (status[r] == -1) ::kill(pids[r], sig);
    }
  };
  std::vector<int> status(static_cast<std::size_t>(ranks), -1);
  for (int rank = 0; rank < ranks; ++rank) {
    try {
      pids.push_back(spawn_rank(program, rank_args(args, rank, ranks, port)));
    } catch (const std::exception& e) {
      log_line(std::string("orbel_sharded_write: rank ") + std::to_string(rank) + ": " +
               e.what());
      signal_running(SIGTERM, status);
      for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
      return 1;
    }
  }

  int running = ranks;
  int failed = 0;
  std::chrono::steady_clock::time_point first_failure;
  bool stopped = false;
  while (running > 0) {
    int st = 0;
    const pid_t pid = ::waitpid(-1, &st, WNOHANG);
    if (pid < 0 && errno != EINTR) throw sys_error("waitpid");
    for (std::size_t r = 0; pid > 0 && r < pids.size(); ++r) {
      if (pids[r] != pid) continue;
      status[r] = st;
      --running;
      if (!succeeded(st) && failed++ == 0) first_failure = std::chrono::steady_clock::now();
    }
    if (pid > 0) continue;
    if (const int sig = pending_signal; sig != 0) {
      pending_signal = 0;
      signal_running(sig, status);
    }
    if (failed > 0 && !stopped &&
        std::chrono::steady_clock::now() - first_failure > kGraceAfterFailure) {
      log_line("orbel_sharded_write: a rank failed " +
               std::to_string(kGraceAfterFailure.count()) + " s ago; stopping the " +
               std::to_string(running) + " ranks still running");
      signal_running(SIGTERM, status);
      stopped = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  if (failed == 0) return 0;
  std::string summary = "orbel_sharded_write: " + std::to_string(failed) + " of " +
                        std::to_string(ranks) + " ranks failed:";
  for (int rank = 0; rank < ranks; ++rank) {
    const int st = status[static_cast<std::size_t>(rank)];
    if (!succeeded(st)) summary += " rank " + std::to_string(rank) + " (" + describe(st) + ")";
  }
  log_line(summary);
  return 1;
}

}  // namespace sharded_write
