/*
 * Lets rank 0 settle what the ranks must share before writing: the seed and output path, then each
 * shard's offset. Both functions are collective and end in a broadcast that every rank decodes,
 * rank 0 included, so all hold the same values.
 */
#include "layout.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <random>

#include "agree.hpp"
#include "wire.hpp"

namespace sharded_write {
namespace {

// Anything but a clear "not there" counts as existing: a failed run must
// never remove a file it cannot prove it created.
bool exists_here(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling symlink counts as existing.
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace

RunHeader agree_header(orbel::IOContext& ctx, int rank, const Options& opts) {
  Packer out;
  if (rank == 0) {
    std::uint64_t seed = 0;
    if (opts.seed) {
      seed = *opts.seed;
    } else {
      std::random_device entropy;
      // random_device yields 32 bits per call, so two draws fill the 64-bit seed.
      seed = (static_cast<std::uint64_t>(entropy()) << 32) | entropy();
    }
    out.u64(seed).str(opts.output);
  }
  ctx.broadcast_bytes(out.bytes(), 0);
  Unpacker in(out.bytes());
  RunHeader header;
  header.seed = in.u64();
  header.output = in.str();
  return header;
}

Layout agree_layout(orbel::IOContext& ctx, int rank, std::uint64_t my_length,
                    const std::string& output) {
  Packer mine;
  mine.u64(my_length).u8(exists_here(output) ? 1 : 0);
  const auto all = ctx.gather_bytes(mine.bytes(), 0);

  Packer decided;
  if (rank == 0) {
    Unpacker in(all);
    std::vector<std::uint64_t> lengths;
    bool existed = false;
    while (!in.done()) {
      lengths.push_back(in.u64());
      // The read stands left of the || so that it always happens; skipping it once existed is true
      // would leave the byte behind and misalign the next length.
      existed = in.u8() != 0 || existed;
    }
    // Offsets reach pwrite as off_t, so the file must end below its maximum.
    constexpr auto kMaxEnd = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
    std::uint64_t end = 0;
    std::string error;
    for (std::size_t r = 0; r < lengths.size() && error.empty(); ++r) {
      // Comparing with the room left avoids overflow: end never exceeds kMaxEnd here, whereas end
      // + lengths[r] could wrap.
      if (lengths[r] > kMaxEnd - end) {
        error = "shards up to rank " + std::to_string(r) + " exceed the largest file offset";
      }
      end += lengths[r];
    }
    decided.str(error).u8(existed ? 0 : 1).u64(lengths.size());
    for (std::uint64_t length : lengths) decided.u64(length);
  }
  ctx.broadcast_bytes(decided.bytes(), 0);

  Unpacker in(decided.bytes());
  const std::string error = in.str();
  // The error travels in the broadcast, so every rank throws the same failure.
  if (!error.empty()) throw AgreedFailure("layout: " + error);
  Layout layout;
  layout.created_by_run = in.u8() != 0;
  const std::uint64_t ranks = in.u64();
  for (std::uint64_t r = 0; r < ranks; ++r) {
    // Each offset is the total so far: lengths 10, 0 and 5 give offsets 0, 10 and 10, and a total
    // of 15.
    layout.offsets.push_back(layout.total);
    layout.lengths.push_back(in.u64());
    layout.total += layout.lengths.back();
  }
  return layout;
}

}  // namespace sharded_write
