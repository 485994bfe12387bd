/*
 * Builds the operations that move tensors between ranks unchanged. Each builder first settles
 * contiguous memory for what is sent and received, then describes it as one byte span per peer and
 * hands the spans to a schedule. Spans are bare pointers, so the tensors behind them, often
 * temporary copies, are given to the collective to hold. Outputs that are not contiguous are
 * received into twins, and copying those back is added after the schedule. A rank's own part never
 * travels: it is copied locally, at once in the allgathers and alongside the transfers in the
 * others.
 */
#include "data_movement_ops.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "bruck_allgather.hpp"
#include "collective.hpp"
#include "contiguous_outputs.hpp"
#include "pairwise_exchange.hpp"
#include "recycled_blocks.hpp"
#include "scatter_allgather_broadcast.hpp"
#include "tree_broadcast.hpp"

namespace orbel::ucx {
namespace {

using Kind = OperationLabel::Kind;
using Spans = PeerSpans;

// Every rank's span, an empty one where none is given.
c10::SmallVector<ByteSpan, 8> every_span(const Spans& spans) {
  // The index in the list is the rank, so a rank without a span, such as the caller's own, must
  // still take a slot; skipping it would shift every later rank.
  c10::SmallVector<ByteSpan, 8> all;
  for (const auto& span : spans) all.push_back(span.value_or(ByteSpan{}));
  return all;
}

}  // namespace

// Only the root reads the tensor, so only it may send from a copy. The other ranks need memory
// whose bytes find their way back into `tensor`, hence take() for them.
std::shared_ptr<Operation> make_broadcast(int rank, int size, uint32_t sequence, int root,
                                          const at::Tensor& tensor) {
  auto c = make_recycled<Collective>(Kind::broadcast, rank, size, sequence);
  ContiguousOutputs outputs;
  const at::Tensor data = rank == root ? contiguous_input(tensor) : outputs.take(tensor);
  // The result is the caller's tensor and not `data`, which may be a twin that is copied into it
  // only at the end.
  c->set_result({tensor});
  c->hold(data);
  // A tree is the fewest steps; from here on, a tree's whole copies per
  // branch cost more than a second step does.
  constexpr size_t kScatterAllgatherFrom = 512 * 1024;
  // The ranks must agree on the schedule, and each decides from its own byte count, so all must
  // pass equally large tensors. The limit is inclusive: 131072 floats are 524288 bytes and take
  // the scatter, one float fewer takes the tree. Two ranks use the tree at any size.
  if (size > 2 && data.nbytes() >= kScatterAllgatherFrom) {
    schedule_scatter_allgather_broadcast(*c, root, span_of(data));
  } else {
    schedule_tree_broadcast(*c, root, span_of(data));
  }
  // Adds nothing on the root, which took no twin.
  outputs.copy_back_after(*c);
  return c;
}

// Each input gets its own schedule within one operation, while the twins of all inputs gather in
// `staged` and are copied back together. The own part is copied while building, before this
// function returns.
std::shared_ptr<Operation> make_allgather(int rank, int size, uint32_t sequence,
                                          const std::vector<at::Tensor>& inputs,
                                          const std::vector<std::vector<at::Tensor>>& outputs) {
  auto c = make_recycled<Collective>(Kind::allgather, rank, size, sequence);
  ContiguousOutputs staged;
  c->round();
  std::vector<at::Tensor> result;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const at::Tensor in = contiguous_input(inputs[i]);
    c->hold(in);
    // Every peer gets the same bytes, so one span fills all slots, the own one included; in `from`
    // the own slot stays without a span.
    Spans to(size, span_of(in));
    Spans from(size);
    for (int r = 0; r < size; ++r) {
      const at::Tensor& out = outputs[i][r];
      // The result is flat, input by input and in rank order: with 3 ranks, result[4] is rank 1's
      // part of input 1. It lists the caller's outputs, never their twins.
      result.push_back(out);
      if (r == rank) {
        copy_own_part(out, in);
        continue;
      }
      const at::Tensor into = staged.take(out);
      c->hold(into);
      from[r] = span_of(into);
    }
    // Bruck is considered for a single input only; coalesced inputs are exchanged pairwise, each
    // under its own index i. The choice rests on size and byte count, so ranks with equal inputs
    // choose alike.
    if (inputs.size() == 1 && bruck_allgather_suits(size, in.nbytes())) {
      schedule_bruck_allgather(*c, in.data_ptr(), in.nbytes(), every_span(from));
    } else {
      schedule_pairwise_exchange(*c, to, from, static_cast<uint32_t>(i));
    }
  }
  staged.copy_back_after(*c);
  c->set_result(std::move(result));
  return c;
}

// Receives straight into the outputs, without twins, which is why they must be contiguous and hold
// `size` times the input's bytes.
std::shared_ptr<Operation> make_allgather_into(int rank, int size, uint32_t sequence,
                                               c10::ArrayRef<at::Tensor> inputs,
                                               c10::ArrayRef<at::Tensor> outputs) {
  auto c = make_recycled<Collective>(Kind::allgather, rank, size, sequence);
  c->set_result(outputs);
  c->round();
  for (size_t i = 0; i < inputs.size(); ++i) {
    const at::Tensor in = contiguous_input(inputs[i]);
    c->hold(in);
    // Rank r's part is the r-th run of the input's length in the output.
    auto* base = static_cast<unsigned char*>(outputs[i].data_ptr());
    const size_t part = in.nbytes();
    Spans to(size, span_of(in));
    Spans from(size);
    for (int r = 0; r < size; ++r) {
      // With parts of 16 bytes, rank 2's part lands at bytes 32 to 47.
      if (r != rank) from[r] = ByteSpan{base + r * part, part};
    }
    // Does nothing when the input already is this rank's slot of the output, as in an in-place
    // call.
    copy_bytes(base + rank * part, in.data_ptr(), part);
    if (inputs.size() == 1 && bruck_allgather_suits(size, part)) {
      schedule_bruck_allgather(*c, in.data_ptr(), part, every_span(from));
    } else {
      schedule_pairwise_exchange(*c, to, from, static_cast<uint32_t>(i));
    }
  }
  return c;
}

// The root only receives and the others only send, so each side fills one of the two span lists
// and leaves the other without spans. Only the root has a result.
std::shared_ptr<Operation> make_gather(int rank, int size, uint32_t sequence, int root,
                                       const at::Tensor& input,
                                       c10::ArrayRef<at::Tensor> outputs) {
  auto c = make_recycled<Collective>(Kind::gather, rank, size, sequence);
  ContiguousOutputs staged;
  const at::Tensor in = contiguous_input(input);
  c->hold(in);
  Spans to(size);
  Spans from(size);
  std::function<void()> own_part;
  if (rank == root) {
    c->set_result(outputs);
    for (int r = 0; r < size; ++r) {
      if (r == rank) {
        // The copy runs after this function has returned, so it captures both tensors by value;
        // references would dangle.
        own_part = [out = outputs[r], in] { copy_own_part(out, in); };
        continue;
      }
      const at::Tensor into = staged.take(outputs[r]);
      c->hold(into);
      from[r] = span_of(into);
    }
  } else {
    // The only transfer of a rank that is not the root.
    to[root] = span_of(in);
    // A root that read every part out of its senders' memory would make
    // all their copies on its one core; through UCX the senders copy at
    // once (see memory_pull.hpp).
    if (size > 2) c->send_through_ucx();
  }
  c->round();
  schedule_pairwise_exchange(*c, to, from);
  // Its own part is copied while its peers' parts move.
  if (own_part) c->meanwhile(std::move(own_part));
  staged.copy_back_after(*c);
  return c;
}

// The mirror of make_gather: the root sends a part to each peer, and every other rank has one
// receive, from the root.
std::shared_ptr<Operation> make_scatter(int rank, int size, uint32_t sequence, int root,
                                        c10::ArrayRef<at::Tensor> inputs,
                                        const at::Tensor& output) {
  auto c = make_recycled<Collective>(Kind::scatter, rank, size, sequence);
  c->set_result({output});
  ContiguousOutputs staged;
  Spans to(size);
  Spans from(size);
  std::function<void()> own_part;
  if (rank == root) {
    for (int r = 0; r < size; ++r) {
      if (r == rank) {
        // Takes the input as it is, with no contiguous copy first, since copy_own_part copes with
        // any layout.
        own_part = [output, in = inputs[r]] { copy_own_part(output, in); };
        continue;
      }
      const at::Tensor in = contiguous_input(inputs[r]);
      c->hold(in);
      to[r] = span_of(in);
    }
  } else {
    const at::Tensor into = staged.take(output);
    c->hold(into);
    from[root] = span_of(into);
  }
  c->round();
  schedule_pairwise_exchange(*c, to, from);
  if (own_part) c->meanwhile(std::move(own_part));
  staged.copy_back_after(*c);
  return c;
}

// The only exchange here with a separate tensor for every peer in both directions. Inputs and
// outputs are both indexed by rank, so each must have `size` entries.
std::shared_ptr<Operation> make_alltoall(int rank, int size, uint32_t sequence,
                                         c10::ArrayRef<at::Tensor> inputs,
                                         c10::ArrayRef<at::Tensor> outputs) {
  auto c = make_recycled<Collective>(Kind::alltoall, rank, size, sequence);
  ContiguousOutputs staged;
  Spans to(size);
  Spans from(size);
  for (int r = 0; r < size; ++r) {
    // The own pair needs neither a contiguous copy nor a twin; it is copied directly below.
    if (r == rank) continue;
    const at::Tensor in = contiguous_input(inputs[r]);
    const at::Tensor into = staged.take(outputs[r]);
    c->hold(in);
    c->hold(into);
    to[r] = span_of(in);
    from[r] = span_of(into);
  }
  c->set_result(outputs);
  c->round();
  schedule_pairwise_exchange(*c, to, from);
  c->meanwhile([out = outputs[rank], in = inputs[rank]] { copy_own_part(out, in); });
  staged.copy_back_after(*c);
  return c;
}

// Cuts both tensors into consecutive runs of rows, one per rank. The row counts must not add up to
// more than the tensors hold, because the pointers advance by them unchecked.
std::shared_ptr<Operation> make_alltoall_rows(int rank, int size, uint32_t sequence,
                                              const at::Tensor& input, const at::Tensor& output,
                                              c10::ArrayRef<int64_t> in_rows,
                                              c10::ArrayRef<int64_t> out_rows) {
  auto c = make_recycled<Collective>(Kind::alltoall, rank, size, sequence);
  const at::Tensor in = contiguous_input(input);
  c->set_result({output});
  c->hold(in);
  // Every row holds as many bytes in both: the tensors agree past dim 0.
  const size_t in_row = bytes_per_row(in);
  // Taken from each tensor separately, as one may have no rows: its row size is then 0, and all
  // its spans are empty.
  const size_t out_row = bytes_per_row(output);
  auto* in_at = static_cast<unsigned char*>(in.data_ptr());
  auto* out_at = static_cast<unsigned char*>(output.data_ptr());
  Spans to(size);
  Spans from(size);
  ByteSpan own_send, own_receive;
  for (int r = 0; r < size; ++r) {
    // With rows of 8 bytes and in_rows {1, 3, 2}, the sends start at bytes 0, 8 and 32 and are 8,
    // 24 and 16 bytes long.
    const ByteSpan send{in_at, in_rows[r] * in_row};
    const ByteSpan receive{out_at, out_rows[r] * out_row};
    // Both pointers move on before the own part is set aside, since its rows take up room in the
    // tensors too.
    in_at += send.bytes;
    out_at += receive.bytes;
    if (r == rank) {
      own_send = send;
      own_receive = receive;
      continue;
    }
    to[r] = send;
    from[r] = receive;
  }
  c->round();
  schedule_pairwise_exchange(*c, to, from);
  c->meanwhile([own_send, own_receive] {
    // The shorter span bounds the copy, so unequal counts for the own rank cannot run past either
    // run.
    copy_bytes(own_receive.data, own_send.data, std::min(own_send.bytes, own_receive.bytes));
  });
  return c;
}

}  // namespace orbel::ucx
