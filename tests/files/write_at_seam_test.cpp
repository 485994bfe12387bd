// write_at against faults the kernel will not make on demand: EINTR before
// any byte, a short write followed by the rest, and a write of nothing.
// This program defines pwrite itself; the library's calls land here, and
// each scripted result is played once before calls pass to the real one.
// It also replaces operator new, which can be made to change errno, as an
// allocator may, to show that a failed pwrite's errno is read at once.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>

#include <gtest/gtest.h>

#include <orbel/io_context.hpp>

#include "support/expect_throw.hpp"
#include "support/io_helpers.hpp"
#include "support/one_rank_context.hpp"
#include "support/temp_dir.hpp"

namespace {

struct Scripted {
  enum Kind { fail, short_write, nothing } kind;
  int error = 0;            // for fail
  size_t bytes = 0;         // for short_write
};

struct Call {
  const void* buffer;
  size_t count;
  off_t offset;
};

std::deque<Scripted> script;
std::vector<Call> calls;
bool allocation_clobbers_errno = false;

using pwrite_fn = ssize_t (*)(int, const void*, size_t, off_t);

ssize_t real_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  static auto next = reinterpret_cast<pwrite_fn>(::dlsym(RTLD_NEXT, "pwrite"));
  return next(fd, buf, count, offset);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* buf,
                                                              size_t count, off_t offset) {
  calls.push_back({buf, count, offset});
  if (script.empty()) return real_pwrite(fd, buf, count, offset);
  const Scripted s = script.front();
  script.pop_front();
  switch (s.kind) {
    case Scripted::fail: errno = s.error; return -1;
    case Scripted::nothing: return 0;
    default: return real_pwrite(fd, buf, std::min(count, s.bytes), offset);
  }
}

// Out of line, so the compiler pairs no inlined malloc with a delete.
__attribute__((noinline)) void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (allocation_clobbers_errno) errno = EDOM;
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orbel {
namespace {

using testing::expect_throw;
using testing::pattern_bytes;
using testing::TempDir;

void with_context(const std::function<void(IOContext&)>& body) {
  testing::with_one_rank_context([&](IOContext& ctx) {
    script.clear();
    calls.clear();
    body(ctx);
  });
}

TEST(WriteAtSeam, AShortWriteContinuesWithTheRestAtTheRightPlace) {
  TempDir dir;
  with_context([&](IOContext& ctx) {
    const std::string path = dir.file("short");
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0644);
    const auto data = pattern_bytes(1000, 9);
    script = {{Scripted::short_write, 0, 300}, {Scripted::short_write, 0, 1}};
    ctx.write_at(fd, data.data(), data.size(), 50);
    ::close(fd);
    ASSERT_EQ(calls.size(), 3u);
    const size_t done[] = {0, 300, 301};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(calls[i].buffer, data.data() + done[i]);
      EXPECT_EQ(calls[i].count, data.size() - done[i]);
      EXPECT_EQ(calls[i].offset, static_cast<off_t>(50 + done[i]));
    }
    const std::vector<unsigned char> got = testing::read_file(path);
    ASSERT_EQ(got.size(), 1050u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 50));
  });
}

TEST(WriteAtSeam, FailuresAreFinalAndSayWhy) {
  TempDir dir;
  struct Case { Scripted first; std::string message; };
  const Case cases[] = {
      {{Scripted::fail, EINTR, 0},
       std::string("orbel::IOContext write_at failed: ") + std::strerror(EINTR)},
      {{Scripted::fail, ENOSPC, 0},
       std::string("orbel::IOContext write_at failed: ") + std::strerror(ENOSPC)},
      {{Scripted::nothing, 0, 0}, "orbel::IOContext write_at made no progress"},
  };
  with_context([&](IOContext& ctx) {
    const int fd = ::open(dir.file("f").c_str(), O_CREAT | O_RDWR, 0644);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.message);
      script = {c.first};
      calls.clear();
      // Building the message allocates; the errno it reports is still pwrite's.
      expect_throw<std::runtime_error>(
          [&] {
            allocation_clobbers_errno = true;
            struct Disarm {
              ~Disarm() { allocation_clobbers_errno = false; }
            } disarm;
            ctx.write_at(fd, "abcdef", 6, 0);
          },
          c.message, true);
      EXPECT_EQ(calls.size(), 1u) << "no second attempt";
    }
    // After a partial success, the bytes that landed stay.
    script = {{Scripted::short_write, 0, 2}, {Scripted::fail, EIO, 0}};
    EXPECT_THROW(ctx.write_at(fd, "XYZW", 4, 0), std::runtime_error);
    char head[2];
    ASSERT_EQ(::pread(fd, head, 2, 0), 2);
    EXPECT_EQ(std::string(head, 2), "XY");
    ::close(fd);
  });
}

}  // namespace
}  // namespace orbel
