#include "local_launcher.hpp"

#include "log.hpp"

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

namespace sharded_write {
namespace {

// A rank that dies without reaching the agreed failure leaves its peers
// waiting on it; after this long they are stopped rather than left to run
// into the store timeout.
constexpr std::chrono::seconds kGraceAfterFailure{30};

volatile sig_atomic_t pending_signal = 0;

void remember_signal(int sig) { pending_signal = sig; }

std::string sys_error(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Binds port 0 on loopback and returns the port the kernel chose. The
// socket is closed before rank 0 binds it; another process taking the port
// in between is possible but unlikely on a test machine.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error(sys_error("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string error = sys_error("binding a free loopback port");
    ::close(fd);
    throw std::runtime_error(error);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// This program's own file, so the ranks show under its name in ps and top
// rather than as "exe".
std::string own_executable() {
  std::vector<char> path(4096);
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size() - 1) return "/proc/self/exe";
  return std::string(path.data(), static_cast<std::size_t>(n));
}

pid_t spawn_rank(int rank, int ranks, int port, const std::string& program,
                 const std::vector<std::string>& args) {
  std::vector<std::string> argv_strings{"orbel_sharded_write"};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  for (const auto& extra : {std::string("--rank"), std::to_string(rank),
                            std::string("--world-size"), std::to_string(ranks),
                            std::string("--host"), std::string("127.0.0.1"),
                            std::string("--port"), std::to_string(port)}) {
    argv_strings.push_back(extra);
  }
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(sys_error("fork for rank " + std::to_string(rank)));
  if (pid == 0) {
    ::execv(program.c_str(), argv.data());
    log_line("orbel_sharded_write: exec of rank " + std::to_string(rank) +
             " failed: " + std::strerror(errno));
    ::_exit(127);
  }
  return pid;
}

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
  for (int rank = 0; rank < ranks; ++rank) {
    try {
      pids.push_back(spawn_rank(rank, ranks, port, program, args));
    } catch (const std::exception& e) {
      log_line(std::string("orbel_sharded_write: ") + e.what());
      for (pid_t pid : pids) ::kill(pid, SIGTERM);
      for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
      return 1;
    }
  }

  std::vector<int> status(static_cast<std::size_t>(ranks), -1);
  int running = ranks;
  int failed = 0;
  std::chrono::steady_clock::time_point first_failure;
  bool stopped = false;
  while (running > 0) {
    int st = 0;
    const pid_t pid = ::waitpid(-1, &st, WNOHANG);
    if (pid < 0 && errno != EINTR) throw std::runtime_error(sys_error("waitpid"));
    if (pid > 0) {
      for (int rank = 0; rank < ranks; ++rank) {
        if (pids[static_cast<std::size_t>(rank)] != pid) continue;
        status[static_cast<std::size_t>(rank)] = st;
        --running;
        if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0) && failed++ == 0) {
          first_failure = std::chrono::steady_clock::now();
        }
      }
      continue;
    }
    if (const int sig = pending_signal; sig != 0) {
      pending_signal = 0;
      for (int rank = 0; rank < ranks; ++rank) {
        if (status[static_cast<std::size_t>(rank)] == -1) {
          ::kill(pids[static_cast<std::size_t>(rank)], sig);
        }
      }
    }
    if (failed > 0 && !stopped &&
        std::chrono::steady_clock::now() - first_failure > kGraceAfterFailure) {
      log_line("orbel_sharded_write: a rank failed " +
               std::to_string(kGraceAfterFailure.count()) + " s ago; stopping the " +
               std::to_string(running) + " ranks still running");
      for (int rank = 0; rank < ranks; ++rank) {
        if (status[static_cast<std::size_t>(rank)] == -1) {
          ::kill(pids[static_cast<std::size_t>(rank)], SIGTERM);
        }
      }
      stopped = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  if (failed == 0) return 0;
  std::string summary = "orbel_sharded_write: " + std::to_string(failed) + " of " +
                        std::to_string(ranks) + " ranks failed:";
  for (int rank = 0; rank < ranks; ++rank) {
    const int st = status[static_cast<std::size_t>(rank)];
    if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) {
      summary += " rank " + std::to_string(rank) + " (" + describe(st) + ")";
    }
  }
  log_line(summary);
  return 1;
}

}  // namespace sharded_write
