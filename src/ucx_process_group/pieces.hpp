#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace orbel::ucx {

// Large reductions move in pieces of about this size, so that a piece a
// peer sends is still in cache when it is folded, and the scratch it lands
// in is a few pages used again, not a fresh buffer as large as the input
// to fault in.
inline constexpr size_t kPieceBytes = 256 * 1024;

// How many pieces a run of `bytes` is cut into.
inline size_t piece_count(size_t bytes) {
  return std::max<size_t>(1, (bytes + kPieceBytes - 1) / kPieceBytes);
}

// `count` elements cut into `number` pieces, the same cut on every rank.
struct Pieces {
  size_t count;
  size_t number;

  size_t first(size_t j) const { return count * j / number; }
  size_t length(size_t j) const { return first(j + 1) - first(j); }
  // The most elements any piece holds.
  size_t longest() const { return (count + number - 1) / number; }
};

// Round j of a piecewise schedule sends piece j and, beside it, piece j - 1
// onwards; a peer is never more than one round ahead, so the 8 step bits of
// a collective's tags may wrap.
inline uint32_t first_pass_step(size_t piece) { return static_cast<uint32_t>(2 * (piece % 64)); }
inline uint32_t second_pass_step(size_t piece) { return first_pass_step(piece) + 1; }

}  // namespace orbel::ucx
