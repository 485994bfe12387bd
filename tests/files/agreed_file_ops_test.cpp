// open_file, close_file and sync_file: every rank agrees on the outcome.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include <orbel/io_context.hpp>

#include "support/multi_process.hpp"
#include "support/temp_dir.hpp"

namespace orbel {
namespace {

using testing::RankEnv;
using testing::run_ranks;
using testing::TempDir;

// Callers that catch std::runtime_error keep working.
static_assert(std::is_base_of_v<std::runtime_error, AgreedFailure>);

// `call` must throw AgreedFailure with exactly `message`, this rank's own
// errno and the number of ranks whose call failed.
void expect_agreed_failure(const std::function<void()>& call, const std::string& message,
                           int local_errno, int failed_ranks) {
  try {
    call();
    ADD_FAILURE() << "no exception; expected AgreedFailure \"" << message << "\"";
  } catch (const AgreedFailure& e) {
    EXPECT_EQ(std::string(e.what()), message);
    // A rank whose own call succeeded still throws, but with a local errno of 0.
    EXPECT_EQ(e.local_errno(), local_errno);
    EXPECT_EQ(e.failed_ranks(), failed_ranks);
  } catch (const std::exception& e) {
    // Caught here so that a wrong type is reported with its text instead of escaping the rank's
    // body.
    ADD_FAILURE() << "expected AgreedFailure \"" << message << "\", got: " << e.what();
  }
}

// F_GETFD changes nothing, and EBADF is its answer for a number that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// The descriptor number the next open() will get.
int next_descriptor() {
  // POSIX hands out the lowest free number, so closing this one makes it next in line, provided
  // nothing else in the process opens or closes a descriptor in between.
  const int fd = ::open("/dev/null", O_RDONLY);
  ::close(fd);
  return fd;
}

TEST(AgreedFileOps, EveryRankSucceedsAndKeepsItsOwnDescriptor) {
  TempDir dir;
  run_ranks(3, [&](const RankEnv& env) {
    IOContext ctx(env.connect_store(), env.rank, env.world_size);
    ::umask(0);
    const std::string path = dir.file("rank" + std::to_string(env.rank));
    // With the umask cleared just above, the file's permission bits are exactly the 0640 passed
    // here.
    const int fd = ctx.open_file(path, O_CREAT | O_WRONLY | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(is_open(fd));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the mode reaches open()";
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ctx.sync_file(fd);
    ctx.close_file(fd);
    EXPECT_FALSE(is_open(fd));
  });
}

TEST(AgreedFileOps, TheModeReachesOpenWithoutCreation) {
  // O_TMPFILE makes a file without O_CREAT, and its mode comes from the
  // third argument: a mode dropped for want of O_CREAT would show here.
  TempDir dir;
  run_ranks(2, [&](const RankEnv& env) {
    IOContext ctx(env.connect_store(), env.rank, env.world_size);
    ::umask(0);
    // A different mode on each rank shows that each one's own argument is used. 0460 gives the
    // owner no write permission, yet O_RDWR works, since the mode of a new file binds only later
    // opens.
    const int mode = env.rank == 0 ? 0604 : 0460;
    // O_TMPFILE takes a directory and makes a nameless file in it, so only fstat on the descriptor
    // can read the mode.
    const int fd = ctx.open_file(dir.path().string(), O_TMPFILE | O_RDWR, mode);
    struct stat st{};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, static_cast<unsigned>(mode));
    ctx.close_file(fd);
  });
}

TEST(AgreedFileOps, OpenFailingOnSomeRanksFailsEverywhereAndClosesWhatOpened) {
  // Which ranks fail, of three: one, two, or all of them.
  const std::set<int> failing_sets[] = {{1}, {0, 2}, {0, 1, 2}};
  TempDir dir;
  for (const auto& failing : failing_sets) {
    run_ranks(3, [&](const RankEnv& env) {
      IOContext ctx(env.connect_store(), env.rank, env.world_size);
      const bool fails = failing.count(env.rank) > 0;
      const std::string path =
          fails ? dir.file("missing-dir/file") : dir.file("ok" + std::to_string(env.rank));
      // Where the open works, it should get this number, so finding it closed afterwards shows
      // that the agreed failure released it. On a failing rank nothing was opened, and the check
      // holds anyway.
      const int would_be = next_descriptor();
      // For {0, 2}, rank 1 opens its file and gets errno 0, ranks 0 and 2 get ENOENT, and all
      // three see 2 failed ranks.
      expect_agreed_failure([&] { ctx.open_file(path, O_CREAT | O_WRONLY, 0644); },
                            "orbel::IOContext open_file failed", fails ? ENOENT : 0,
                            static_cast<int>(failing.size()));
      EXPECT_FALSE(is_open(would_be)) << "the descriptor of the successful open is closed";
      // The context is as good as before.
      const int fd = ctx.open_file(dir.file("after" + std::to_string(env.rank)),
                                   O_CREAT | O_WRONLY, 0644);
      ctx.close_file(fd);
    });
  }
}

TEST(AgreedFileOps, OpenWithoutCreationOfAMissingFileFails) {
  TempDir dir;
  run_ranks(2, [&](const RankEnv& env) {
    IOContext ctx(env.connect_store(), env.rank, env.world_size);
    // Both ranks miss the file, so each has its own ENOENT and the count is 2.
    expect_agreed_failure([&] { ctx.open_file(dir.file("absent"), O_RDONLY, 0); },
                          "orbel::IOContext open_file failed", ENOENT, 2);
  });
}

TEST(AgreedFileOps, CloseFailingOnOneRankFailsEverywhereButClosedStaysClosed) {
  TempDir dir;
  // Two ways to be a bad descriptor: -1 can never be one, while 1000 is a possible number that is
  // expected not to be open here.
  for (int bad_fd : {-1, 1000}) {
    run_ranks(3, [&](const RankEnv& env) {
      IOContext ctx(env.connect_store(), env.rank, env.world_size);
      const int fd = ctx.open_file(dir.file("c" + std::to_string(env.rank)), O_CREAT | O_RDWR, 0644);
      // Only rank 1 passes the bad number, so ranks 0 and 2 throw with errno 0 although their own
      // close worked.
      expect_agreed_failure([&] { ctx.close_file(env.rank == 1 ? bad_fd : fd); },
                            "orbel::IOContext close_file failed", env.rank == 1 ? EBADF : 0, 1);
      // A close cannot be undone, so the failure leaves these ranks' descriptors closed. Rank 1
      // never passed its real one and has to close it itself.
      if (env.rank != 1) EXPECT_FALSE(is_open(fd));
      else ::close(fd);
    });
  }
}

TEST(AgreedFileOps, SyncOfAPipeFailsEverywhere) {
  // The kernel refuses fsync on a pipe (EINVAL).
  TempDir dir;
  run_ranks(3, [&](const RankEnv& env) {
    IOContext ctx(env.connect_store(), env.rank, env.world_size);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int file = ctx.open_file(dir.file("s" + std::to_string(env.rank)), O_CREAT | O_RDWR, 0644);
    // Rank 0 syncs the pipe's write end and fails alone; the others sync a regular file, so the
    // count is 1.
    const int target = env.rank == 0 ? fds[1] : file;
    expect_agreed_failure([&] { ctx.sync_file(target); }, "orbel::IOContext sync_file failed",
                          env.rank == 0 ? EINVAL : 0, 1);
    // Two failing ranks read the same as one, and are counted.
    expect_agreed_failure([&] { ctx.sync_file(env.rank == 2 ? file : fds[0]); },
                          "orbel::IOContext sync_file failed", env.rank == 2 ? 0 : EINVAL, 2);
    // A failed sync closes nothing: the same file still syncs and closes normally after both
    // failures.
    ctx.sync_file(file);
    ctx.close_file(file);
  });
}

TEST(AgreedFileOps, ASingleRankContextStillAgreesWithItself) {
  TempDir dir;
  run_ranks(1, [&](const RankEnv& env) {
    IOContext ctx(env.connect_store(), env.rank, env.world_size);
    const int fd = ctx.open_file(dir.file("solo"), O_CREAT | O_RDWR, 0600);
    ctx.sync_file(fd);
    ctx.close_file(fd);
    // The number was closed just before and nothing has reopened it, so the second close gets
    // EBADF, counted as 1 failed rank of 1.
    expect_agreed_failure([&] { ctx.close_file(fd); }, "orbel::IOContext close_file failed", EBADF,
                          1);
    // The directory "no" does not exist, which gives ENOENT just as a missing file would.
    expect_agreed_failure([&] { ctx.open_file(dir.file("no/such"), O_RDONLY, 0); },
                          "orbel::IOContext open_file failed", ENOENT, 1);
  });
}

}  // namespace
}  // namespace orbel
