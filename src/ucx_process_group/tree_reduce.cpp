/*
 * Queues up to two rounds on a Collective: one that receives from the children, followed by a
 * fold, and one that sends to the parent. A leaf skips the first, the root the second. Links are
 * worked out on ranks counted from the root and turned back into real ones for each call.
 */
#include "tree_reduce.hpp"

#include <cstring>
#include <vector>

#include "reduce_kernels.hpp"

namespace orbel::ucx {

void schedule_tree_reduce(Collective& c, int root, const void* input, void* result, size_t bytes,
                          Reduction reduction) {
  const int n = c.size();
  const int me = (c.rank() - root + n) % n;
  auto actual = [&](int relative) { return (relative + root) % n; };

  std::vector<int> children;
  int parent = -1;
  for (int m = 1; m < n; m <<= 1) {
    // The lowest set bit leads to the parent, the bits below it to children: of 6 ranks, 4 takes
    // from 5 and sends to 0.
    if (me & m) {
      parent = me - m;
      break;
    }
    if (me + m < n) children.push_back(me + m);
  }

  void* acc = const_cast<void*>(input);
  // A leaf sends straight from `input`; a rank that folds needs memory it may write.
  if (!children.empty() || me == 0) {
    acc = me == 0 ? result : c.scratch(bytes);
    if (acc != input && bytes > 0) std::memcpy(acc, input, bytes);
  }
  if (!children.empty()) {
    c.round();
    std::vector<void*> partials;
    for (int child : children) {
      partials.push_back(c.scratch(bytes));
      c.recv(actual(child), {partials.back(), bytes});
    }
    c.then([acc, partials = std::move(partials), reduction] {
      for (void* partial : partials) {
        reduce_into(reduction.op, reduction.type, acc, partial, reduction.count, false);
      }
    });
  }
  if (parent >= 0) {
    // An inner rank sends what it folded, into memory that its next call
    // folds into again (see memory_pull.hpp).
    if (!children.empty()) c.send_through_ucx();
    c.round();
    c.send(actual(parent), {acc, bytes});
  }
}

}  // namespace orbel::ucx
