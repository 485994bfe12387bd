// write_at against the real kernel: whole writes, a real short write under
// RLIMIT_FSIZE, and the errors the kernel gives.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include <orbel/io_context.hpp>

#include "support/expect_throw.hpp"
#include "support/io_helpers.hpp"
#include "support/one_rank_context.hpp"
#include "support/temp_dir.hpp"

namespace orbel {
namespace {

using testing::expect_throw;
using testing::pattern_bytes;
using testing::read_file;
using testing::with_one_rank_context;
using testing::TempDir;

TEST(WriteAt, WritesTheWholeBufferAtTheOffsetAndLeavesThePositionAlone) {
  TempDir dir;
  with_one_rank_context([&](IOContext& ctx) {
    const std::string path = dir.file("f");
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0644);
    // Moves the descriptor's own position to 2, so the lseek below can tell a positioned write
    // from one that seeks: a plain write of the large buffer would leave the position far beyond
    // 2.
    ASSERT_EQ(::write(fd, "xy", 2), 2);
    const auto big = pattern_bytes(size_t{3} << 20, 1);
    ctx.write_at(fd, big.data(), big.size(), 10);
    // Goes back below the first write, into the gap between "xy" and offset 10. It covers bytes 4
    // and 5, so it must neither touch the large block nor change the file's length.
    ctx.write_at(fd, "AB", 2, 4);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2) << "the file position moved";
    ::close(fd);
    const auto got = read_file(path);
    // 10 + 3145728 = 3145738 bytes: the large block sets the end of the file.
    ASSERT_EQ(got.size(), 10 + big.size());
    EXPECT_EQ(got[0], 'x');
    EXPECT_EQ(got[4], 'A');
    EXPECT_EQ(got[5], 'B');
    EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin() + 10));
  });
}

TEST(WriteAt, ZeroLengthWritesNothingAndNeedsNoBuffer) {
  TempDir dir;
  with_one_rank_context([&](IOContext& ctx) {
    const int fd = ::open(dir.file("z").c_str(), O_CREAT | O_RDWR, 0644);
    ctx.write_at(fd, nullptr, 0, 0);
    // An offset of 1 MiB in an empty file must not extend it either; the SEEK_END check below
    // would then return more than 0.
    ctx.write_at(fd, nullptr, 0, 1 << 20);
    // Not even the descriptor is looked at.
    ctx.write_at(-1, nullptr, 0, 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), 0);
    ::close(fd);
  });
}

TEST(WriteAt, RefusesANegativeOffsetBeforeWriting) {
  TempDir dir;
  with_one_rank_context([&](IOContext& ctx) {
    const int fd = ::open(dir.file("n").c_str(), O_CREAT | O_RDWR, 0644);
    // Length 0 is tried too, because a negative offset is refused even when there is nothing to
    // write.
    for (unsigned long length : {0ul, 5ul}) {
      expect_throw<std::invalid_argument>([&] { ctx.write_at(fd, "hello", length, -1); },
                                          "orbel::IOContext write_at negative offset", true);
    }
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), 0);
    ::close(fd);
  });
}

TEST(WriteAt, ReportsTheKernelsErrorText) {
  TempDir dir;
  with_one_rank_context([&](IOContext& ctx) {
    const int read_only = ::open(dir.file("r").c_str(), O_CREAT | O_RDONLY, 0644);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    struct Case { int fd; int error; };
    // The first two numbers are expected not to be open descriptors, and read_only is open but not
    // for writing, so all three give EBADF. The pipe's write end accepts writes but has no
    // offsets, hence ESPIPE.
    const Case cases[] = {{-1, EBADF}, {987, EBADF}, {read_only, EBADF}, {pipe_fds[1], ESPIPE}};
    for (const Case& c : cases) {
      expect_throw<std::runtime_error>(
          [&] { ctx.write_at(c.fd, "data", 4, 0); },
          std::string("orbel::IOContext write_at failed: ") + std::strerror(c.error), true);
    }
  });
}

TEST(WriteAt, AShortWriteAgainstTheFileSizeLimitKeepsWhatLandedThenFails) {
  // With RLIMIT_FSIZE the kernel writes up to the limit, then refuses the
  // rest with EFBIG (SIGXFSZ ignored so the process lives on).
  TempDir dir;
  with_one_rank_context([&](IOContext& ctx) {
    const std::string path = dir.file("limited");
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0644);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096 + 100, RLIM_INFINITY};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The write would span 4096 to 14096, but the limit is 4196: the first 100 bytes fit, and the
    // attempt to continue at 4196 gets EFBIG.
    const auto data = pattern_bytes(10000, 3);
    expect_throw<std::runtime_error>(
        [&] { ctx.write_at(fd, data.data(), data.size(), 4096); },
        std::string("orbel::IOContext write_at failed: ") + std::strerror(EFBIG), true);
    ::close(fd);
    const auto got = read_file(path);
    // The 4096 bytes before the offset are a hole that was never written, yet they count towards
    // the size.
    ASSERT_EQ(got.size(), 4096u + 100u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 100, got.begin() + 4096));
  });
}

}  // namespace
}  // namespace orbel
