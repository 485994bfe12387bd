// An agreed sync_file next to a bare fsync of the same file. Each rank has
// its own file and rewrites one 4 KiB block before every sync, so fsync
// always has data to flush.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <orbel/io_context.hpp>

#include "common.hpp"

namespace orbel_bench {

void run_file_rows(Bench& b) {
  constexpr std::size_t kBlock = 4096;
  std::vector<unsigned char> block(kBlock, static_cast<unsigned char>(b.rank));
  std::string path = b.opt.dir + "/orbel." + std::to_string(b.rank);
  int fd = b.io.open_file(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  int n = b.opt.fsync_iters;

  run_row(b, "sync.agreed", Metric::kPerIter, kBlock, n, [&] {
    b.io.write_at(fd, block.data(), kBlock, 0);
    b.io.sync_file(fd);
  });
  run_row(b, "sync.fsync", Metric::kPerIter, kBlock, n, [&] {
    b.io.write_at(fd, block.data(), kBlock, 0);
    if (::fsync(fd) != 0)
      throw std::runtime_error("fsync " + path + ": " + std::strerror(errno));
  });

  b.io.close_file(fd);
}

}  // namespace orbel_bench
