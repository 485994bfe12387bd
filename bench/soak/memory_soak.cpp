// Resident memory of each rank over many small operations: prints the RSS
// after every tenth of the run, so growth (a leak per call) shows as a
// slope. Usage: orbel_memory_soak [operations=100000] [ranks=2]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <torch/csrc/distributed/c10d/TCPStore.hpp>

#include <orbel/io_context.hpp>

namespace {

// The second field of statm is the resident set counted in pages, so it is scaled by the page size
// in KiB: 250 resident pages of 4096 bytes give 1000.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The address is zeroed, so its port is 0 and bind lets the kernel pick one, which getsockname
// reads back in network byte order.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One "operation" of the mix: cycles through the small calls a writer makes.
void one_operation(orbel::IOContext& ctx, int rank, int world, long i, int fd) {
  std::vector<unsigned char> small(16, static_cast<unsigned char>(i));
  switch (i % 5) {
    // Each rank runs the same i in step, so all agree on the operation and on its root. With two
    // ranks, i = 5 broadcasts from rank 1 and i = 10 from rank 0.
    case 0: ctx.broadcast_bytes(small, static_cast<int>(i % world)); break;
    case 1: ctx.gather_bytes(small, static_cast<int>(i % world)); break;
    case 2: ctx.barrier(); break;
    case 3: {
      // Adding world before subtracting keeps the left neighbour from going negative: rank 0 of 2
      // gets (0 + 2 - 1) % 2 = 1.
      const int peer = (rank + 1) % world, from = (rank + world - 1) % world;
      // Even ranks send first and odd ranks receive first, so with two ranks a send that blocks
      // meets a receiver already waiting.
      if (rank % 2 == 0) {
        ctx.send_bytes(small.data(), small.size(), peer, 5);
        ctx.recv_bytes(small.data(), small.size(), from, 5);
      } else {
        ctx.recv_bytes(small.data(), small.size(), from, 5);
        ctx.send_bytes(small.data(), small.size(), peer, 5);
      }
      break;
    }
    default: ctx.sync_file(fd); break;
  }
}

int run_rank(int rank, int world, int port, long operations) {
  auto ctx = orbel::make_tcp_io_context("127.0.0.1", port, rank, world);
  const std::string path = "/tmp/orbel-soak-" + std::to_string(port) + "-" + std::to_string(rank);
  const int fd = ctx->open_file(path, O_CREAT | O_WRONLY, 0600);
  std::vector<long> samples;
  const long step = operations / 10;
  for (long i = 0; i < operations; ++i) {
    one_operation(*ctx, rank, world, i, fd);
    // The default 100000 operations give a step of 10000, hence samples at i = 999, 9999, 19999
    // and so on. Below 10 operations the step is 0, and the guard avoids a modulo by zero.
    if (i == 999 || (step > 0 && (i + 1) % step == 0)) samples.push_back(resident_kib());
  }
  ctx->close_file(fd);
  ::unlink(path.c_str());
  // Appended piece by piece: GCC 12 warns (-Wrestrict, falsely) on
  // "literal" + std::string temporaries at -O3.
  std::string line = "rank ";
  line += std::to_string(rank);
  line += " RSS KiB after 1000, then each tenth:";
  for (long s : samples) {
    line += ' ';
    line += std::to_string(s);
  }
  if (samples.size() >= 2) {
    line += "  (growth after the first tenth: ";
    line += std::to_string(samples.back() - samples[1]);
    line += " KiB)";
  }
  line += "\n";
  ctx->barrier();
  std::fputs(line.c_str(), stdout);
  // The forked rank leaves through _exit, which does not flush stdio, so the line would be lost
  // without this when stdout is a pipe or file.
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long operations = argc > 1 ? std::atol(argv[1]) : 100000;
  const int world = argc > 2 ? std::atoi(argv[2]) : 2;
  const int port = free_port();
  std::vector<pid_t> pids;
  for (int r = 0; r < world; ++r) {
    const pid_t pid = ::fork();
    // _exit keeps the child from going on with this loop and forking ranks of its own.
    if (pid == 0) ::_exit(run_rank(r, world, port, operations));
    pids.push_back(pid);
  }
  int failed = 0;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A rank killed by a signal counts as failed too, not just one with a non-zero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  std::printf("%ld operations per rank on %d ranks: %s\n", operations, world,
              failed ? "a rank FAILED" : "done");
  return failed ? 1 : 0;
}
