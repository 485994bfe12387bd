// A long random mix of every operation, derived by all ranks alike from one
// seed, with every byte checked. A failure names the seed and the step;
// ORBEL_RANDOM_SEED and ORBEL_RANDOM_STEPS replay or stretch a run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include <orbel/io_context.hpp>

#include "support/io_helpers.hpp"
#include "support/multi_process.hpp"
#include "support/temp_dir.hpp"

namespace orbel {
namespace {

using testing::pattern_bytes;
using testing::RankEnv;
using testing::run_ranks;
using testing::TempDir;

// Base 0 lets a replay value be decimal, hex or octal: 0x10 gives 16. Only an unset variable
// yields the fallback; text without a leading number yields 0.
uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 0) : fallback;
}

// Mostly small messages, some medium, a few of a few MiB.
size_t random_size(std::mt19937_64& rng) {
  // Takes one draw for the empty size and two for the others, so ranks stay in step only if all of
  // them make the same calls. A pick of 72 lands in the third band, 0 to 65535 bytes.
  const unsigned pick = rng() % 100;
  if (pick < 10) return 0;
  if (pick < 70) return rng() % 1024;
  if (pick < 95) return rng() % (64 << 10);
  return rng() % (3 << 20);
}

// The factor 131 keeps step and rank apart while ranks stay below it: step 1 rank 0 adds 131, step
// 0 rank 3 adds 3. A rank can thus rebuild another's bytes locally.
unsigned seed_of(uint64_t seed, int step, int rank) {
  return static_cast<unsigned>(seed * 1000003u + step * 131u + rank);
}

// Ranks agree on the next operation only through equal generators, so draws must come before any
// branch on the own rank. Returns void because ASSERT macros leave the function with a bare
// return.
void run_sequence(IOContext& ctx, const RankEnv& env, uint64_t seed, int steps,
                  const std::string& dir) {
  std::mt19937_64 rng(seed);
  const int world = env.world_size;
  const int me = env.rank;
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step);
    const unsigned kind = rng() % 100;
    if (kind < 30) {
      const int root = static_cast<int>(rng() % world);
      const size_t size = random_size(rng);
      const size_t stale = random_size(rng) % 4096;  // drawn on every rank alike
      const auto expected = pattern_bytes(size, seed_of(seed, step, root));
      // Receivers start with unrelated content of up to 4095 bytes, so the broadcast has to set
      // both the length and the bytes.
      std::vector<unsigned char> data = me == root ? expected : pattern_bytes(stale, 1);
      ctx.broadcast_bytes(data, root);
      ASSERT_TRUE(data == expected) << "broadcast from " << root << " of " << size << " bytes";
    } else if (kind < 55) {
      const int root = static_cast<int>(rng() % world);
      std::vector<size_t> sizes(world);
      // Drawing the sizes of all ranks keeps the generators level and lets the root place the
      // parts: sizes 3, 0 and 5 put rank 2 at byte 3.
      for (auto& s : sizes) s = random_size(rng);
      const auto result = ctx.gather_bytes(pattern_bytes(sizes[me], seed_of(seed, step, me)), root);
      if (me == root) {
        std::vector<unsigned char> expected;
        for (int r = 0; r < world; ++r) {
          const auto part = pattern_bytes(sizes[r], seed_of(seed, step, r));
          expected.insert(expected.end(), part.begin(), part.end());
        }
        ASSERT_TRUE(result == expected) << "gather to " << root;
      } else {
        ASSERT_TRUE(result.empty());
      }
    } else if (kind < 80) {
      // With one rank there is no partner, and world - 1 below would be a zero divisor.
      if (world < 2) continue;
      const int src = static_cast<int>(rng() % world);
      // The offset runs from 1 to world - 1, so dst never equals src: world 4, src 3 and a draw of
      // 2 give 6 % 4 = 2.
      const int dst = (src + 1 + static_cast<int>(rng() % (world - 1))) % world;
      const int tag = static_cast<int>(rng() % 60000) - 30000;
      const size_t size = random_size(rng);
      const auto expected = pattern_bytes(size, seed_of(seed, step, src));
      if (me == src) ctx.send_bytes(expected.data(), size, dst, tag);
      if (me == dst) {
        std::vector<unsigned char> got(size);
        ctx.recv_bytes(got.data(), size, src, tag);
        ASSERT_TRUE(got == expected) << "send " << src << " -> " << dst << " tag " << tag;
      }
    } else if (kind < 90) {
      ctx.barrier();
    } else {
      // One shared file: each rank writes its chunk at its own offset.
      const size_t chunk = random_size(rng) + 1;
      const std::string path = dir + "/step" + std::to_string(step);
      const int fd = ctx.open_file(path, O_CREAT | O_RDWR, 0644);
      const auto mine = pattern_bytes(chunk, seed_of(seed, step, me));
      // Equal chunks cannot overlap: a chunk of 100 puts rank 2 at bytes 200 to 299.
      ctx.write_at(fd, mine.data(), chunk, static_cast<long>(me * chunk));
      ctx.sync_file(fd);
      // Rank 0 must not read before the other ranks have written their chunks.
      ctx.barrier();
      if (me == 0) {
        std::vector<unsigned char> all(world * chunk);
        ASSERT_EQ(::pread(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
        for (int r = 0; r < world; ++r) {
          const auto part = pattern_bytes(chunk, seed_of(seed, step, r));
          ASSERT_TRUE(std::equal(part.begin(), part.end(), all.begin() + r * chunk))
              << "file chunk of rank " << r;
        }
      }
      ctx.close_file(fd);
      if (me == 0) ::unlink(path.c_str());
    }
  }
}

TEST(Randomized, EveryByteOfAMixedSequenceArrives) {
  const uint64_t first_seed = env_or("ORBEL_RANDOM_SEED", 20261215);
  const int steps = static_cast<int>(env_or("ORBEL_RANDOM_STEPS", 4000));
  for (int world = 2; world <= 4; ++world) {
    // The step trace prints this sum, but a replay needs first_seed, because the addition happens
    // again: 20261215 becomes 20261217 for two ranks.
    const uint64_t seed = first_seed + world;
    SCOPED_TRACE(::testing::Message() << world << " ranks, reproduce with ORBEL_RANDOM_SEED="
                                      << first_seed);
    TempDir dir;
    testing::RunOptions options;
    options.timeout = std::chrono::seconds(300);
    run_ranks(world, [&](const RankEnv& env) {
      IOContext ctx(env.connect_store(), env.rank, env.world_size);
      run_sequence(ctx, env, seed, steps, dir.path().string());
    }, options);
  }
}

}  // namespace
}  // namespace orbel
