// Two ranks on this machine (a fork) meet through one TCPStore and use both
// installed libraries: a barrier on orbel::ProcessGroupUCX and a gather on
// orbel::IOContext. Prints what rank 0 gathered; exits non-zero on failure.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <orbel/io_context.hpp>
#include <orbel/process_group_ucx.hpp>
#include <torch/csrc/distributed/c10d/PrefixStore.hpp>
#include <torch/csrc/distributed/c10d/TCPStore.hpp>

namespace {

int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The checks short-circuit, so bind never sees a failed descriptor and getsockname runs only
  // once the kernel has assigned a port.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot bind a free loopback port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

int run_rank(int rank, int port) {
  c10d::TCPStoreOptions opts;
  opts.port = static_cast<std::uint16_t>(port);
  // Rank 0 hosts the store inside its own process and rank 1 joins as a client; with numWorkers at
  // 2 the server waits for both.
  opts.isServer = rank == 0;
  opts.numWorkers = 2;
  opts.timeout = std::chrono::seconds(60);
  auto store = c10::make_intrusive<c10d::TCPStore>("127.0.0.1", opts);

  // The process group and the IOContext share one store, so each gets its own prefix to keep their
  // keys apart.
  auto pg = c10::make_intrusive<orbel::ProcessGroupUCX>(
      c10::make_intrusive<c10d::PrefixStore>("pg", store), rank, 2);
  pg->barrier()->wait();

  orbel::IOContext io(c10::make_intrusive<c10d::PrefixStore>("io", store), rank, 2);
  // Rank 0 contributes 'a' and rank 1 'b', so "ab" at the root shows that both bytes arrived and
  // in rank order.
  const std::vector<unsigned char> mine{static_cast<unsigned char>('a' + rank)};
  const auto all = io.gather_bytes(mine, 0);
  if (rank == 0) {
    const std::string got(all.begin(), all.end());
    if (got != "ab") {
      std::cerr << "consumer: rank 0 gathered '" << got << "', expected 'ab'\n";
      return 1;
    }
    std::cout << "consumer: ok, barrier over " << pg->getBackendName() << " and gathered '"
              << got << "'\n";
  }
  return 0;
}

// Turns an exception into exit status 1, so a throw in the child cannot escape main's fork branch
// and the parent still reaches waitpid.
int guarded(int rank, int port) {
  try {
    return run_rank(rank, port);
  } catch (const std::exception& e) {
    std::cerr << "consumer rank " << rank << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int main() {
  const int port = free_loopback_port();
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) _exit(guarded(1, port));
  // The parent plays rank 0 itself and reaps the child only afterwards, since the two ranks must
  // run at the same time to meet.
  const int rc = guarded(0, port);
  int status = 0;
  waitpid(child, &status, 0);
  const bool child_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return rc == 0 && child_ok ? 0 : 1;
}
