/*
 * Checks a written file range by range. Each rank reads and hashes its own range into a record,
 * the records are packed and gathered on rank 0, and there they are compared with the layout and
 * the file's size. Read failures travel inside the record as text, so a rank whose read failed can
 * still join the gather, which every rank must enter.
 */
#include "verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shard.hpp"
#include "wire.hpp"

namespace sharded_write {
namespace {

constexpr std::uint64_t kMaxReadBuffer = 8ull << 20;

std::string hex(std::uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(v));
  return text;
}

std::uint64_t hash_range(int fd, const std::string& path, std::uint64_t offset,
                         std::uint64_t length, std::uint64_t buffer_bytes) {
  // At least 1 byte, since a zero-byte read returns 0 and would pass for the end of the file. With
  // length 3 MiB and buffer_bytes 16 MiB the buffer is 3 MiB.
  std::vector<unsigned char> buffer(std::max<std::uint64_t>(
      1, std::min({buffer_bytes, length, kMaxReadBuffer})));
  Fnv1a64 hash;
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), length - done);
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      throw std::runtime_error("reading '" + path + "' at offset " +
                               std::to_string(offset + done) + ": " + std::strerror(errno));
    }
    if (got == 0) {
      throw std::runtime_error("'" + path + "' ends at offset " + std::to_string(offset + done) +
                               ", before this shard's end at " +
                               std::to_string(offset + length));
    }
    // A read may return less than asked: only what arrived is hashed and counted, and the next
    // pread starts right after it.
    hash.update(buffer.data(), static_cast<std::size_t>(got));
    done += static_cast<std::uint64_t>(got);
  }
  return hash.value();
}

}  // namespace

// The rank must be a valid index into the layout's vectors. On an open or read failure actual
// stays 0 and error is set, which find_problems tests before it compares checksums.
ShardCheck check_own_range(int rank, const std::string& path, const Layout& layout,
                           std::uint64_t expected, double write_seconds,
                           std::uint64_t buffer_bytes) {
  ShardCheck check;
  check.rank = rank;
  check.offset = layout.offsets[static_cast<std::size_t>(rank)];
  check.length = layout.lengths[static_cast<std::size_t>(rank)];
  check.expected = expected;
  check.write_seconds = write_seconds;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    check.error = "opening '" + path + "' to read back: " + std::strerror(errno);
    return check;
  }
  try {
    check.actual = hash_range(fd, path, check.offset, check.length, buffer_bytes);
  } catch (const std::exception& e) {
    check.error = e.what();
  }
  ::close(fd);
  return check;
}

std::vector<ShardCheck> gather_checks(orbel::IOContext& ctx, const ShardCheck& mine) {
  Packer out;
  // Fields carry no tags, so this order must match the reads below.
  out.u64(static_cast<std::uint64_t>(mine.rank))
      .u64(mine.offset)
      .u64(mine.length)
      .u64(mine.expected)
      .u64(mine.actual)
      .f64(mine.write_seconds)
      .str(mine.error);
  const auto all = ctx.gather_bytes(out.bytes(), 0);
  std::vector<ShardCheck> checks;
  Unpacker in(all);
  // No record count is sent; each record ends with its error text and the next begins there. Ranks
  // other than 0 get no bytes and return an empty vector.
  while (!in.done()) {
    ShardCheck c;
    c.rank = static_cast<int>(in.u64());
    c.offset = in.u64();
    c.length = in.u64();
    c.expected = in.u64();
    c.actual = in.u64();
    c.write_seconds = in.f64();
    c.error = in.str();
    checks.push_back(std::move(c));
  }
  return checks;
}

std::string find_problems(const std::vector<ShardCheck>& checks, const Layout& layout,
                          const std::string& path) {
  std::string problems;
  const auto note = [&](const std::string& what) {
    problems += (problems.empty() ? "" : "; ") + what;
  };
  if (checks.size() != layout.lengths.size()) {
    note("got " + std::to_string(checks.size()) + " checks for " +
         std::to_string(layout.lengths.size()) + " ranks");
  }
  for (std::size_t r = 0; r < checks.size() && r < layout.lengths.size(); ++r) {
    const ShardCheck& c = checks[r];
    const std::string who = "rank " + std::to_string(r);
    // Records are matched by position, so they must be in rank order. A wrong range is tested
    // first, as its checksum would say nothing about the layout's range; each rank adds at most
    // one note here.
    if (c.rank != static_cast<int>(r) || c.offset != layout.offsets[r] ||
        c.length != layout.lengths[r]) {
      note(who + " checked " + std::to_string(c.length) + " bytes at offset " +
           std::to_string(c.offset) + " instead of " + std::to_string(layout.lengths[r]) +
           " at " + std::to_string(layout.offsets[r]));
    } else if (!c.error.empty()) {
      note(who + ": " + c.error);
    } else if (c.actual != c.expected) {
      note(who + " read back checksum " + hex(c.actual) + ", expected " + hex(c.expected));
    }
  }
  // The range checks cannot see a leftover tail: with a total of 100 bytes, a 120-byte file could
  // pass them all and is caught only by its size.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    note("stat of '" + path + "': " + std::strerror(errno));
  } else if (static_cast<std::uint64_t>(st.st_size) != layout.total) {
    note("'" + path + "' is " + std::to_string(st.st_size) + " bytes, expected " +
         std::to_string(layout.total));
  }
  return problems;
}

}  // namespace sharded_write
