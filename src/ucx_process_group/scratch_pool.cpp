#include "scratch_pool.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace orbel::ucx {
namespace {

// AddressSanitizer finds a use after free only in memory that went back
// to the heap.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeeping = false;
#else
constexpr bool kKeeping = true;
#endif

// Rounded up, so that calls of nearly one size share blocks.
constexpr size_t kGrain = size_t{64} << 10;

struct Kept {
  // Room for every block it may keep, so that keeping one never allocates
  // (and never throws) in a release.
  Kept() { blocks.reserve(ScratchPool::kMostKeptBlocks); }
  std::mutex mutex;
  std::vector<std::pair<size_t, unsigned char*>> blocks;  // bytes, block
  size_t bytes = 0;
};

// Never destroyed: a collective may free its scratch while the process
// exits, after static destructors have run.
Kept& kept() {
  static Kept* pool = new Kept;
  return *pool;
}

}  // namespace

ScratchPool::Block ScratchPool::take(size_t bytes) {
  if (!kKeeping || bytes < kKeptFrom) {
    return Block(new unsigned char[bytes == 0 ? 1 : bytes], Release{});
  }
  Kept& pool = kept();
  {
    std::lock_guard<std::mutex> guard(pool.mutex);
    // The smallest block that holds it, and no more than twice as large.
    size_t best = pool.blocks.size();
    for (size_t i = 0; i < pool.blocks.size(); ++i) {
      const size_t size = pool.blocks[i].first;
      if (size >= bytes && size <= 2 * bytes &&
          (best == pool.blocks.size() || size < pool.blocks[best].first)) {
        best = i;
      }
    }
    if (best != pool.blocks.size()) {
      const auto [size, block] = pool.blocks[best];
      pool.blocks.erase(pool.blocks.begin() + static_cast<std::ptrdiff_t>(best));
      pool.bytes -= size;
      return Block(block, Release{size});
    }
  }
  const size_t size = (bytes + kGrain - 1) / kGrain * kGrain;
  return Block(new unsigned char[size], Release{size});
}

size_t ScratchPool::kept_bytes() {
  Kept& pool = kept();
  std::lock_guard<std::mutex> guard(pool.mutex);
  return pool.bytes;
}

void ScratchPool::Release::operator()(unsigned char* block) const noexcept {
  if (kept_bytes != 0) {
    Kept& pool = kept();
    std::lock_guard<std::mutex> guard(pool.mutex);
    if (pool.blocks.size() < kMostKeptBlocks && pool.bytes + kept_bytes <= kMostKeptBytes) {
      pool.blocks.emplace_back(kept_bytes, block);
      pool.bytes += kept_bytes;
      return;
    }
  }
  delete[] block;
}

}  // namespace orbel::ucx
