/*
 * Describes a two-rank collective as one send, one receive and, for some, a copy of the rank's own
 * part, or gives nothing when the group or the tensors do not suit, so that the caller needs
 * another path. Each kind also has an operation that finishes the exchange: it posts the receive
 * alone, so the send must have gone already. Both halves must be given the same sequence and use
 * the same step, or the receive would wait for a tag that the peer never sends.
 */
#include "two_rank_exchange.hpp"

#include <algorithm>

#include "allreduce_op.hpp"
#include "barrier_op.hpp"
#include "collective.hpp"
#include "contiguous_outputs.hpp"
#include "pieces.hpp"
#include "recycled_blocks.hpp"
#include "reduce_kernels.hpp"
#include "small_tensor.hpp"
#include "tag_layout.hpp"

namespace orbel::ucx {
namespace {

using Kind = OperationLabel::Kind;

// The two tags differ only in the sender: rank 0 sends under sender 0 and expects sender 1, and
// rank 1 the reverse, so each send matches the other's receive. `1 - rank` is a rank only in a
// group of two, which callers check first.
Exchange exchange_with(int rank, Kind call, uint32_t sequence, uint32_t step, ByteSpan mine,
                       ByteSpan theirs) {
  const int peer = 1 - rank;
  Exchange exchange;
  exchange.send = {Transfer::Kind::send, peer, mine.data, mine.bytes,
                   collective_tag(rank, call, sequence, step)};
  exchange.recv = {Transfer::Kind::recv, peer, theirs.data, theirs.bytes,
                   collective_tag(peer, call, sequence, step)};
  exchange.step = step;
  return exchange;
}

// At two ranks, sends `to` and receives `from` under tag step `step`, with
// `own` copied by the rank itself.
std::optional<Exchange> bytes_exchange(int rank, int size, Kind call, uint32_t sequence,
                                       uint32_t step,
                                       ByteSpan to, ByteSpan from, OwnPart own) {
  // Both lengths are tested because an all-to-all may send more than it takes, or the other way
  // round.
  if (size != 2 || to.bytes > kImmediateLimit || from.bytes > kImmediateLimit) {
    return std::nullopt;
  }
  Exchange exchange = exchange_with(rank, call, sequence, step, to, from);
  exchange.own = own;
  return exchange;
}

}  // namespace

// `data` is sent from where it lies and is later the target of the fold, so the fold must wait
// until the send is done with it.
std::optional<Exchange> allreduce_exchange(int rank, int size, uint32_t sequence,
                                           const at::Tensor& data, void* theirs) {
  if (size != 2) return std::nullopt;
  const std::optional<SmallTensor> bytes = small_tensor(data);
  if (!bytes) return std::nullopt;
  return exchange_with(rank, Kind::allreduce, sequence, kFirstDoublingRound,
                       {bytes->data, bytes->bytes},
                       {theirs, bytes->bytes});
}

// The last argument puts `theirs` first, which is so on rank 1 only (0 < 1). Rank 0 computes its
// own op theirs and rank 1 theirs op its own, which is the same expression on both.
void fold_exchanged(int rank, c10d::ReduceOp::RedOpType op, const at::Tensor& data,
                    const void* theirs) {
  reduce_into(op, data.scalar_type(), data.data_ptr(), theirs, static_cast<size_t>(data.numel()),
              1 - rank < rank);
}

// The peer's part goes into scratch memory of the operation itself, not into the buffer given to
// allreduce_exchange(). The fold runs once the receive is done, so the lambda holds its own handle
// on `data` and copies of the rest.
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

std::optional<Exchange> reduce_scatter_exchange(int rank, int size, uint32_t sequence,
                                                const at::Tensor& input, const at::Tensor& output,
                                                void* theirs) {
  // The output sets the length of a part, and `input` has to hold two of them. With parts of 16
  // bytes, rank 1 sends bytes 0 to 15 and copies bytes 16 to 31 into `output`.
  const size_t part = output.nbytes();
  if (size != 2 || !plain_bytes(input) || !plain_bytes(output) || part > kImmediateLimit) {
    return std::nullopt;
  }
  auto* parts = static_cast<unsigned char*>(input.data_ptr());
  Exchange exchange = exchange_with(rank, Kind::reduce_scatter, sequence, first_pass_step(0),
                                    {parts + (1 - rank) * part, part}, {theirs, part});
  exchange.own = {output.data_ptr(), parts + rank * part, part};
  return exchange;
}

// Does not copy the rank's own part: `output` must hold it before the fold runs, or the peer's
// part would be combined with whatever was there.
std::shared_ptr<Operation> reduce_scatter_exchange_rest(int rank, uint32_t sequence,
                                                        c10d::ReduceOp::RedOpType op,
                                                        const at::Tensor& output) {
  auto c = make_recycled<Collective>(Kind::reduce_scatter, rank, 2, sequence);
  void* theirs = c->scratch(output.nbytes());
  c->set_result({output});
  c->round();
  c->recv(1 - rank, {theirs, output.nbytes()}, first_pass_step(0));
  c->then([rank, op, output, theirs] { fold_exchanged(rank, op, output, theirs); });
  return c;
}

// The messages carry no bytes; the arrival of one with the right tag is all that a rank waits for.
std::optional<Exchange> barrier_exchange(int rank, int size, uint32_t sequence) {
  if (size != 2) return std::nullopt;
  return exchange_with(rank, Kind::barrier, sequence, kFirstBarrierRound, {}, {});
}

// There is nothing to fold or to hold, so the operation is the one empty receive.
std::shared_ptr<Operation> barrier_exchange_rest(int rank, uint32_t sequence) {
  auto c = make_recycled<Collective>(Kind::barrier, rank, 2, sequence);
  c->round();
  c->recv(1 - rank, {nullptr, 0}, kFirstBarrierRound);
  return c;
}

// `output` has to hold two parts as long as `input`. With 4 bytes each, rank 0 receives into bytes
// 4 to 7 and copies its own into bytes 0 to 3.
std::optional<Exchange> allgather_into_exchange(int rank, int size, uint32_t sequence,
                                                const at::Tensor& input, const at::Tensor& output) {
  if (!plain_bytes(input) || !output.is_contiguous()) return std::nullopt;
  auto* base = static_cast<unsigned char*>(output.data_ptr());
  const size_t part = input.nbytes();
  return bytes_exchange(rank, size, Kind::allgather, sequence, 0, span_of(input),
                        {base + (1 - rank) * part, part},
                        {base + rank * part, input.data_ptr(), part});
}

std::optional<Exchange> allgather_exchange(int rank, int size, uint32_t sequence,
                                           const at::Tensor& input,
                                           c10::ArrayRef<at::Tensor> outputs) {
  // The size is tested first, so that outputs[1] is not looked at in a group of one.
  if (size != 2 || !plain_bytes(input) || !outputs[0].is_contiguous() ||
      !outputs[1].is_contiguous()) {
    return std::nullopt;
  }
  return bytes_exchange(rank, size, Kind::allgather, sequence, 0, span_of(input),
                        span_of(outputs[1 - rank]),
                        {outputs[rank].data_ptr(), input.data_ptr(), input.nbytes()});
}

std::optional<Exchange> alltoall_rows_exchange(int rank, int size, uint32_t sequence,
                                               const at::Tensor& input, const at::Tensor& output,
                                               c10::ArrayRef<int64_t> in_rows,
                                               c10::ArrayRef<int64_t> out_rows) {
  // A tensor without dimensions has no rows to share out, so it is turned away before the row
  // sizes are asked for.
  if (size != 2 || !plain_bytes(input) || !output.is_contiguous() || input.dim() == 0 ||
      output.dim() == 0) {
    return std::nullopt;
  }
  // Every row holds as many bytes in both: the tensors agree past dim 0.
  auto* in = static_cast<unsigned char*>(input.data_ptr());
  auto* out = static_cast<unsigned char*>(output.data_ptr());
  // Rank 0's part starts at the base and rank 1's right after it: with rows {3, 1} of 8 bytes,
  // rank 1's part is 8 bytes long at offset 24.
  const auto part = [&](unsigned char* base, size_t row, c10::ArrayRef<int64_t> rows, int r) {
    return ByteSpan{base + (r == 0 ? 0 : rows[0] * row), rows[r] * row};
  };
  const ByteSpan to = part(in, bytes_per_row(input), in_rows, 1 - rank);
  const ByteSpan from = part(out, bytes_per_row(output), out_rows, 1 - rank);
  const ByteSpan mine = part(in, bytes_per_row(input), in_rows, rank);
  const ByteSpan into = part(out, bytes_per_row(output), out_rows, rank);
  // The rank's own part is cut to the shorter side, so that the copy stays inside both: 3 rows
  // given and 2 taken copy 2.
  return bytes_exchange(rank, size, Kind::alltoall, sequence, 0, to, from,
                        {into.data, mine.data, std::min(mine.bytes, into.bytes)});
}

// Receives into the very buffer the exchange named, so the bytes land in place and no step
// follows. `exchange.own` is not looked at here: that copy has to be made elsewhere.
std::shared_ptr<Operation> bytes_exchange_rest(OperationLabel::Kind kind, int rank,
                                               uint32_t sequence, const Exchange& exchange,
                                               c10::ArrayRef<at::Tensor> held) {
  auto c = make_recycled<Collective>(kind, rank, 2, sequence);
  c->set_result(held);
  c->round();
  c->recv(1 - rank, {exchange.recv.buffer, exchange.recv.length}, exchange.step);
  return c;
}

}  // namespace orbel::ucx
