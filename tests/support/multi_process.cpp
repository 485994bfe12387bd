/*
 * Runs a test body as several forked ranks and turns what goes wrong in them into failures of the
 * parent's test. run_ranks picks one port for the job, forks a child per rank with a pipe back,
 * then loops over draining pipes, reaping children and checking the deadline. In a child,
 * run_child executes the body while PipeReporter writes each failure into the pipe, and the exit
 * status says whether the rank passed. After the last child is reaped, the parent splits the
 * collected bytes into messages and records them with gtest.
 */
#include "support/multi_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <torch/csrc/distributed/c10d/TCPStore.hpp>

namespace orbel::testing {
namespace {

// Forwards every failed expectation of a rank to the parent through a pipe.
class PipeReporter : public ::testing::EmptyTestEventListener {
 public:
  explicit PipeReporter(int fd) : fd_(fd) {}
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.failed()) {
      send(std::string(result.file_name() ? result.file_name() : "?") + ":" +
           std::to_string(result.line_number()) + ": " + result.message());
    }
  }
  // Ends each message with a NUL, which split_messages cuts at, so a message may itself span
  // several lines. The loop is needed because write may accept only part of the bytes; on an error
  // the rest is dropped.
  void send(const std::string& message) const {
    const std::string framed = message + '\0';
    size_t off = 0;
    while (off < framed.size()) {
      const ssize_t n = ::write(fd_, framed.data() + off, framed.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

[[noreturn]] void run_child(const RankEnv& env, const std::function<void(const RankEnv&)>& body,
                            int report_fd) {
  auto* reporter = new PipeReporter(report_fd);
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  // The listener list takes ownership of the reporter. This happens after the fork, so only this
  // child's copy of the list changes and the parent's stays as it was.
  listeners.Append(reporter);
  bool threw = false;
  try {
    body(env);
  } catch (const std::exception& e) {
    threw = true;
    reporter->send(std::string("uncaught exception: ") + e.what());
  } catch (...) {
    threw = true;
    reporter->send("uncaught exception of unknown type");
  }
  bool failed = threw || ::testing::Test::HasFailure();
#if defined(__SANITIZE_ADDRESS__)
  // A rank leaves through _exit, which skips the leak check at exit.
  if (__lsan_do_recoverable_leak_check() != 0) {
    failed = true;
    reporter->send("LeakSanitizer found leaks (see the rank's output)");
  }
#endif
  ::close(report_fd);
  // _exit does not flush stdio buffers, so output still held there would be lost without this.
  std::fflush(nullptr);
  // Skip static destructors and the rest of the test program.
  ::_exit(failed ? 1 : 0);
}

// Cuts at each NUL: "a\0b\0" gives "a" and "b". A tail without its NUL, as left by a rank killed
// in the middle of a write, is kept as a last message.
std::vector<std::string> split_messages(const std::string& raw) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      out.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < raw.size()) out.push_back(raw.substr(start));
  return out;
}

}  // namespace

c10::intrusive_ptr<c10d::Store> RankEnv::connect_store() const {
  c10d::TCPStoreOptions options;
  options.port = static_cast<uint16_t>(port);
  options.isServer = rank == 0;
  options.numWorkers = static_cast<size_t>(world_size);
  options.waitWorkers = true;
  options.timeout = std::chrono::seconds(60);
  return c10::make_intrusive<c10d::TCPStore>(host, options);
}

namespace {

// The lowest port the kernel hands out on its own (to every connect, and
// to bind on port 0); Linux's default if /proc does not say.
int lowest_ephemeral_port() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  // Stays in force when the file cannot be opened, since the extraction then leaves the variable
  // untouched.
  int low = 32768;
  in >> low;
  return low;
}

bool can_bind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// A port that rank 0 can still bind when it starts. It lies below the
// ephemeral range: a port taken from that range (bind to port 0) is free
// again once checked, and any connection made meanwhile on this machine
// (a concurrent test's UCX over TCP makes many) may be given it first.
int free_port() {
  // Both ends are inclusive, hence the -1: an ephemeral range from 32768 gives 10000 to 32767. If
  // that range starts low, say at 1024, the max still leaves 10000 to 10999 to draw from.
  const int low = 10000, high = std::max(low + 1000, lowest_ephemeral_port()) - 1;
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> ports(low, high);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = ports(pick);
    if (can_bind(port)) return port;
  }
  throw std::runtime_error("no free port between " + std::to_string(low) + " and " +
                           std::to_string(high));
}

std::vector<RankOutcome> run_ranks(int world_size, const std::function<void(const RankEnv&)>& body,
                                   const RunOptions& options) {
  const int port = free_port();
  // Text still buffered at the fork would be copied into each child and printed again by its own
  // flush.
  std::fflush(nullptr);
  std::vector<pid_t> pids(world_size, -1);
  std::vector<int> pipes(world_size, -1);
  for (int r = 0; r < world_size; ++r) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::close(fds[0]);
      // The child inherits the read ends of the ranks forked before it and needs none of them.
      for (int i = 0; i < r; ++i) ::close(pipes[i]);
      run_child(RankEnv{r, world_size, port}, body, fds[1]);
    }
    ::close(fds[1]);
    pids[r] = pid;
    pipes[r] = fds[0];
  }

  // Drain the pipes while waiting, so a chatty rank never blocks on a full
  // pipe; kill everything at the deadline.
  std::vector<std::string> raw(world_size);
  std::vector<RankOutcome> outcomes(world_size);
  std::vector<bool> exited(world_size, false);
  int remaining = world_size;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (remaining > 0) {
    std::vector<pollfd> fds;
    for (int r = 0; r < world_size; ++r) {
      if (pipes[r] >= 0) fds.push_back({pipes[r], POLLIN, 0});
    }
    // The result is ignored: this only paces the loop, waking early when a pipe has something.
    // Each pipe is asked again below.
    if (!fds.empty()) ::poll(fds.data(), fds.size(), 20);
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int r = 0; r < world_size; ++r) {
      if (pipes[r] < 0) continue;
      pollfd p{pipes[r], POLLIN, 0};
      // Also positive once the writer has gone; read then returns 0 and the pipe is retired. One
      // read per pass takes at most 4096 bytes, and the rest waits for the next pass.
      if (::poll(&p, 1, 0) > 0) {
        char buf[4096];
        const ssize_t n = ::read(pipes[r], buf, sizeof(buf));
        if (n > 0) raw[r].append(buf, static_cast<size_t>(n));
        else { ::close(pipes[r]); pipes[r] = -1; }
      }
    }
    // With three ranks and left_unreaped {1}, rank 1 is not waited for until ranks 0 and 2 have
    // been reaped.
    const bool others_running = [&] {
      for (int r = 0; r < world_size; ++r) {
        if (!exited[r] && !options.left_unreaped.count(r)) return true;
      }
      return false;
    }();
    for (int r = 0; r < world_size; ++r) {
      if (exited[r] || (others_running && options.left_unreaped.count(r))) continue;
      int status = 0;
      if (::waitpid(pids[r], &status, WNOHANG) == pids[r]) {
        exited[r] = true;
        --remaining;
        outcomes[r].passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        outcomes[r].killed = WIFSIGNALED(status);
        // After a timeout the signal is the parent's own SIGKILL, already reported as such.
        if (WIFSIGNALED(status) && !options.may_die.count(r) && !timed_out) {
          outcomes[r].failures.push_back("died by signal " + std::to_string(WTERMSIG(status)));
        }
      }
    }
    if (remaining > 0 && !timed_out && std::chrono::steady_clock::now() > deadline) {
      timed_out = true;
      for (int r = 0; r < world_size; ++r) {
        // A reaped pid may already belong to another process, so it must not be signalled. The
        // loop then goes on to reap the killed ranks.
        if (!exited[r]) {
          ::kill(pids[r], SIGKILL);
          outcomes[r].failures.push_back("timed out after " +
                                         std::to_string(options.timeout.count()) + " s");
        }
      }
    }
  }
  // A rank can be reaped with bytes still in its pipe, so read on to the end before splitting.
  for (int r = 0; r < world_size; ++r) {
    if (pipes[r] >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(pipes[r], buf, sizeof(buf))) > 0) raw[r].append(buf, static_cast<size_t>(n));
      ::close(pipes[r]);
    }
    for (auto& m : split_messages(raw[r])) outcomes[r].failures.push_back(m);
    // Covers a rank that ended badly without a word, so it cannot go unnoticed.
    if (!outcomes[r].passed && outcomes[r].failures.empty() && !options.may_die.count(r)) {
      outcomes[r].failures.push_back("exited with failure");
    }
    for (const auto& m : outcomes[r].failures) {
      // A child's failures live in its own memory; recording them here is what makes the parent's
      // test fail.
      ADD_FAILURE() << "rank " << r << " of " << world_size << ": " << m;
    }
  }
  return outcomes;
}

}  // namespace orbel::testing
