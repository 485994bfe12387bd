// How a peer's process is judged from /proc, on real processes: ended
// once it is gone, a zombie or its pid another's; alive while it runs,
// while it is stopped, and while a thread of it runs after its first one
// exited.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ucx_process_group/memory_pull.hpp"
#include "ucx_process_group/peer_liveness.hpp"

namespace orbel::ucx {
namespace {

using namespace std::chrono_literals;

// A child process that tells its start time (as a peer's introduction
// does) and then waits to be killed; `how` says how it waits.
enum class Waits { running, thread_after_main_exited };

class Child {
 public:
  explicit Child(Waits how = Waits::running) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(fds[0]);
      write_fd_ = fds[1];
      if (how == Waits::running) tell_and_wait(this);
      pthread_t thread;
      pthread_create(&thread, nullptr, &Child::tell_and_wait, this);
      // Only this thread ends (pthread_exit would unwind through the test
      // framework); the process goes on in `thread`.
      ::syscall(SYS_exit, 0);
    }
    ::close(fds[1]);
    uint64_t start = 0;
    if (::read(fds[0], &start, sizeof(start)) != static_cast<ssize_t>(sizeof(start))) {
      ADD_FAILURE() << "the child did not tell its start time";
    }
    ::close(fds[0]);
    start_time_ = start;
  }
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  uint64_t pid() const { return static_cast<uint64_t>(pid_); }
  uint64_t start_time() const { return start_time_; }

  // Killed and, until reap(), a zombie.
  void kill_and_keep() {
    ::kill(pid_, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  void stop() {
    ::kill(pid_, SIGSTOP);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOWAIT);
  }
  void reap() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  static void* tell_and_wait(void* self) {
    auto* child = static_cast<Child*>(self);
    const uint64_t start = own_start_time();
    if (::write(child->write_fd_, &start, sizeof(start)) < 0) ::_exit(1);
    for (;;) ::pause();
  }

  pid_t pid_ = -1;
  int write_fd_ = -1;
  uint64_t start_time_ = 0;
  bool reaped_ = false;
};

TEST(PeerLiveness, AProcessEndsWhenGoneAZombieOrItsPidAnothersNeverWhileItCanStillRun) {
  struct Case {
    const char* name;
    Waits how;
    std::function<void(Child&)> then;
    // Pretend the peer had another start time: its pid was reused since.
    bool other_start_time;
    bool ended;
  };
  const Case cases[] = {
      {"running", Waits::running, [](Child&) {}, false, false},
      {"stopped", Waits::running, [](Child& c) { c.stop(); }, false, false},
      {"running on after its first thread exited", Waits::thread_after_main_exited,
       [](Child&) {}, false, false},
      {"killed, not reaped (a zombie)", Waits::running, [](Child& c) { c.kill_and_keep(); },
       false, true},
      {"killed and reaped", Waits::running, [](Child& c) { c.reap(); }, false, true},
      {"its pid now another process's", Waits::running, [](Child&) {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.how);
    ASSERT_NE(child.start_time(), 0u);
    c.then(child);
    EXPECT_EQ(process_ended(child.pid(), child.start_time() + (c.other_start_time ? 1 : 0)),
              c.ended);
  }
}

TEST(PeerLiveness, LooksOncePerIntervalAndReportsAnEndedPeerOnce) {
  const auto interval = std::chrono::hours(1);
  PeerLiveness liveness(std::chrono::duration_cast<std::chrono::milliseconds>(interval));
  Child alive, dying;
  liveness.watch(1, alive.pid(), alive.start_time());
  liveness.watch(2, dying.pid(), dying.start_time());
  const auto t0 = PeerLiveness::Clock::now();
  EXPECT_TRUE(liveness.look(t0).empty());
  dying.kill_and_keep();
  EXPECT_TRUE(liveness.look(t0 + interval / 2).empty()) << "looked again within the interval";
  EXPECT_EQ(liveness.look(t0 + interval * 2), std::vector<int>{2});
  EXPECT_TRUE(liveness.look(t0 + interval * 4).empty()) << "reported twice";
  // A peer found absent otherwise is no longer looked at.
  liveness.forget(1);
  alive.kill_and_keep();
  EXPECT_TRUE(liveness.look(t0 + interval * 6).empty());
}

TEST(PeerLiveness, APidIsJudgedOnlyForAProcessOfThisHostAndPidNamespace) {
  // What a peer beside this process (a forked rank) introduces itself with.
  PullIdentity beside = own_pull_identity();
  beside.pid += 1;
  ASSERT_NE(beside.start_time, 0u) << "this process's start time could not be read";
  EXPECT_TRUE(pid_means_the_same_here(beside));
  struct Case {
    const char* name;
    std::function<void(PullIdentity&)> change;
  };
  const Case elsewhere[] = {
      {"another kernel", [](PullIdentity& p) { p.boot_id[0] ^= 1; }},
      {"another IPC namespace (another host to UCX)", [](PullIdentity& p) { ++p.ipc_namespace; }},
      {"another host name namespace", [](PullIdentity& p) { ++p.uts_namespace; }},
      {"another pid namespace", [](PullIdentity& p) { ++p.pid_namespace; }},
      {"no start time known", [](PullIdentity& p) { p.start_time = 0; }},
      {"this very process", [](PullIdentity& p) { p.pid = static_cast<uint64_t>(::getpid()); }},
  };
  for (const Case& c : elsewhere) {
    SCOPED_TRACE(c.name);
    PullIdentity peer = beside;
    c.change(peer);
    EXPECT_FALSE(pid_means_the_same_here(peer));
  }
}

}  // namespace
}  // namespace orbel::ucx
