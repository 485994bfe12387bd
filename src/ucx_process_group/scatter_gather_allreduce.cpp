#include "scatter_gather_allreduce.hpp"

#include <optional>
#include <vector>

#include "collective.hpp"
#include "pairwise_exchange.hpp"
#include "reduce_kernels.hpp"

namespace orbel::ucx {

std::shared_ptr<Operation> make_scatter_gather_allreduce(int rank, int size, uint32_t sequence,
                                                         c10d::ReduceOp::RedOpType op,
                                                         AllreduceBuffer buffer) {
  auto c = std::make_shared<Collective>(OperationLabel::Kind::allreduce, rank, size, sequence);
  const size_t element = buffer.count == 0 ? 0 : buffer.bytes / buffer.count;
  auto* base = static_cast<unsigned char*>(buffer.data);
  // Part r: elements [r * count / size, (r + 1) * count / size).
  auto part = [&](int r) {
    const size_t first = buffer.count * r / size;
    const size_t last = buffer.count * (r + 1) / size;
    return ByteSpan{base + first * element, (last - first) * element};
  };
  const ByteSpan mine = part(rank);

  std::vector<std::optional<ByteSpan>> to(size);
  std::vector<std::optional<ByteSpan>> from(size);
  std::vector<const void*> theirs;
  for (int r = 0; r < size; ++r) {
    if (r == rank) continue;
    to[r] = part(r);
    void* scratch = c->scratch(mine.bytes);
    from[r] = ByteSpan{scratch, mine.bytes};
    theirs.push_back(scratch);
  }
  c->round();
  schedule_pairwise_exchange(*c, to, from, 0);
  const size_t count = element == 0 ? 0 : mine.bytes / element;
  c->then([op, type = buffer.type, acc = mine.data, count, theirs = std::move(theirs)] {
    for (const void* other : theirs) reduce_into(op, type, acc, other, count, false);
  });

  std::vector<std::optional<ByteSpan>> out(size);
  std::vector<std::optional<ByteSpan>> in(size);
  for (int r = 0; r < size; ++r) {
    if (r == rank) continue;
    out[r] = mine;
    in[r] = part(r);
  }
  c->round();
  schedule_pairwise_exchange(*c, out, in, 1);
  return c;
}

}  // namespace orbel::ucx
