// Forks the processes of a run and reaps them; one failure or the time limit
// takes the whole run down, so a run never hangs. The launcher stays
// single-threaded (the store server lives in a child of its own), so
// forking without exec is safe and costs milliseconds instead of a fresh
// load of torch per rank.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <torch/csrc/distributed/c10d/TCPStore.hpp>

#include "common.hpp"

namespace orbel_scale {
namespace {

// At most this many children connect to the store at once: a burst of
// connections overflows the server's listen queue, and the clients' retry
// would then add seconds before the start (never inside the figures).
constexpr int kConnectingAtOnce = 16;
int g_connected_fd = -1;

void kill_all(std::vector<pid_t>& pids) {
  for (pid_t p : pids)
    if (p > 0) ::kill(p, SIGKILL);
}

// The child's side of a fork: it dies with the launcher, and never returns
// into the launcher's code.
[[noreturn]] void become_child(const std::string& who, const std::function<int()>& body) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int status = 1;
  try {
    status = body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orbel_scale %s: %s\n", who.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "orbel_scale %s: unknown error\n", who.c_str());
  }
  // No unwinding of what the launcher's image holds: a context whose peers
  // still wait on it could block in its destructor.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

int threads_of_this_process() {
  int n = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof(line), f))
      if (std::sscanf(line, "Threads: %d", &n) == 1) break;
    std::fclose(f);
  }
  return n;
}

}  // namespace

void announce_connected() {
  if (g_connected_fd < 0) return;
  const char byte = 1;
  while (::write(g_connected_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(g_connected_fd);
  g_connected_fd = -1;
}

int run_children(int count, int timeout_s, const std::string& what,
                 const std::function<int(int)>& body) {
  if (int threads = threads_of_this_process(); threads != 1)
    throw std::runtime_error("the launcher runs " + std::to_string(threads) +
                             " threads; forking it would not be safe");
  std::fflush(stdout);
  std::fflush(stderr);
  int connected[2];
  if (::pipe2(connected, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  std::vector<pid_t> pids(count, -1);
  int announced = 0;
  int status = 0;
  for (int i = 0; i < count && status == 0; ++i) {
    while (i - announced >= kConnectingAtOnce) {
      pollfd ready{connected[0], POLLIN, 0};
      if (::poll(&ready, 1, 100) == 1) {
        char byte;
        if (::read(connected[0], &byte, 1) == 1) ++announced;
      }
      // A child that ended already will never announce: stop starting
      // more, and let the reaping below say which one and why.
      siginfo_t ended{};
      if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0) {
        std::fprintf(stderr, "orbel_scale: a %s ended before all %d were started\n", what.c_str(), count);
        status = 1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "orbel_scale: only %d of %d %s processes connected within %d s\n",
                     announced, count, what.c_str(), timeout_s);
        status = 1;
        break;
      }
    }
    if (status != 0) break;
    pid_t p = ::fork();
    if (p == 0) {
      ::close(connected[0]);
      g_connected_fd = connected[1];
      become_child(what + " " + std::to_string(i), [&] { return body(i); });
    }
    if (p < 0) {
      std::fprintf(stderr, "orbel_scale: fork of %s %d: %s\n", what.c_str(), i, std::strerror(errno));
      status = 1;
      break;
    }
    pids[i] = p;
  }
  if (status != 0) kill_all(pids);

  int alive = 0;
  for (pid_t p : pids) alive += p > 0;
  while (alive > 0) {
    int st = 0;
    pid_t p = ::waitpid(-1, &st, WNOHANG);
    if (p > 0) {
      for (int i = 0; i < count; ++i) {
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
                   alive, count, what.c_str(), timeout_s);
      status = 1;
      kill_all(pids);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Only now: a child that announces late must not meet a closed pipe.
  ::close(connected[0]);
  ::close(connected[1]);
  return status;
}

c10::intrusive_ptr<c10d::Store> connect_to_store(int port, int timeout_s) {
  c10d::TCPStoreOptions so;
  so.port = static_cast<std::uint16_t>(port);
  so.isServer = false;
  so.waitWorkers = false;
  so.timeout = std::chrono::seconds(timeout_s);
  return c10::make_intrusive<c10d::TCPStore>("127.0.0.1", so);
}

std::int64_t meet_and_start(c10d::Store& store, const std::string& ready_key,
                            const std::string& go_key, int expected) {
  announce_connected();
  if (store.add(ready_key, 1) == expected) store.set(go_key, std::to_string(now_ns()));
  store.wait({go_key});
  return std::stoll(store.get_to_str(go_key));
}

StoreServer::StoreServer(int timeout_s) {
  int port_pipe[2], life_pipe[2];
  if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(life_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork of the store server: ") + std::strerror(errno));
  if (pid_ == 0) {
    ::close(port_pipe[0]);
    ::close(life_pipe[1]);
    become_child("store server", [&] {
      c10d::TCPStoreOptions so;
      so.port = 0;  // the kernel picks a free port
      so.isServer = true;
      so.waitWorkers = false;
      so.timeout = std::chrono::seconds(timeout_s);
      auto server = c10::make_intrusive<c10d::TCPStore>("127.0.0.1", so);
      const int port = server->getPort();
      if (::write(port_pipe[1], &port, sizeof(port)) != sizeof(port)) return 1;
      char byte;
      while (::read(life_pipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      return 0;  // the launcher closed its end: the run is over
    });
  }
  ::close(port_pipe[1]);
  ::close(life_pipe[0]);
  life_fd_ = life_pipe[1];
  ssize_t n;
  while ((n = ::read(port_pipe[0], &port_, sizeof(port_))) < 0 && errno == EINTR) {
  }
  ::close(port_pipe[0]);
  if (n != sizeof(port_)) {
    ::close(life_fd_);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the store server did not start");
  }
}

StoreServer::~StoreServer() {
  ::close(life_fd_);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace orbel_scale
