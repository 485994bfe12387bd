#pragma once

#include <cstddef>
#include <memory>

namespace orbel::ucx {

// Scratch memory of the collectives, with its large blocks kept between
// calls. A large block that goes back to malloc goes back to the kernel,
// and the next call's block is fresh pages, each of which faults as it is
// first written: a tree reduce among four ranks, whose ranks receive into
// scratch as long as the tensor, took 4 times as long at 1 MiB on fresh
// memory, and 4.8 times at 64 MiB.
class ScratchPool {
 public:
  // Gives a kept block back to the pool, any other to the heap.
  struct Release {
    size_t kept_bytes = 0;  // 0: not the pool's
    void operator()(unsigned char* block) const noexcept;
  };
  using Block = std::unique_ptr<unsigned char[], Release>;

  // At least `bytes` of memory, of unspecified content.
  static Block take(size_t bytes);
  // What the pool holds now.
  static size_t kept_bytes();

  // Blocks from this size on are kept: below, malloc reuses its own.
  static constexpr size_t kKeptFrom = size_t{256} << 10;
  // What the pool holds at most, in all and in blocks.
  static constexpr size_t kMostKeptBytes = size_t{256} << 20;
  static constexpr size_t kMostKeptBlocks = 8;
};

}  // namespace orbel::ucx
