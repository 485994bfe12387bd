#include "two_rank_exchange.hpp"

#include "allreduce_op.hpp"
#include "barrier_op.hpp"
#include "collective.hpp"
#include "recycled_blocks.hpp"
#include "reduce_kernels.hpp"
#include "tag_layout.hpp"

namespace orbel::ucx {
namespace {

using Kind = OperationLabel::Kind;

Exchange exchange_with(int rank, uint32_t sequence, uint32_t step, void* mine, void* theirs,
                       size_t length) {
  const int peer = 1 - rank;
  return {{Transfer::Kind::send, peer, mine, length, collective_tag(rank, sequence, step)},
          {Transfer::Kind::recv, peer, theirs, length, collective_tag(peer, sequence, step)}};
}

}  // namespace

std::optional<Exchange> allreduce_exchange(int rank, int size, uint32_t sequence,
                                           const at::Tensor& data, void* theirs) {
  if (size != 2 || !data.is_contiguous() || data.nbytes() > kImmediateLimit) return std::nullopt;
  return exchange_with(rank, sequence, kFirstDoublingRound, data.data_ptr(), theirs,
                       data.nbytes());
}

void fold_exchanged(int rank, c10d::ReduceOp::RedOpType op, const at::Tensor& data,
                    const void* theirs) {
  reduce_into(op, data.scalar_type(), data.data_ptr(), theirs, static_cast<size_t>(data.numel()),
              1 - rank < rank);
}

std::shared_ptr<Operation> allreduce_exchange_rest(int rank, uint32_t sequence,
                                                   c10d::ReduceOp::RedOpType op,
                                                   const at::Tensor& data) {
  auto c = make_recycled<Collective>(Kind::allreduce, rank, 2, sequence);
  void* theirs = c->scratch(data.nbytes());
  c->hold(data);
  c->round();
  c->recv(1 - rank, {theirs, data.nbytes()}, kFirstDoublingRound);
  c->then([rank, op, data, theirs] { fold_exchanged(rank, op, data, theirs); });
  return c;
}

std::optional<Exchange> barrier_exchange(int rank, int size, uint32_t sequence) {
  if (size != 2) return std::nullopt;
  return exchange_with(rank, sequence, kFirstBarrierRound, nullptr, nullptr, 0);
}

std::shared_ptr<Operation> barrier_exchange_rest(int rank, uint32_t sequence) {
  auto c = make_recycled<Collective>(Kind::barrier, rank, 2, sequence);
  c->round();
  c->recv(1 - rank, {nullptr, 0}, kFirstBarrierRound);
  return c;
}

}  // namespace orbel::ucx
