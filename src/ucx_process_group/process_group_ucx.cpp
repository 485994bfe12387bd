/*
 * Turns each c10d call into work for the UCX communicator. A collective has its arguments checked
 * here first and only then draws a sequence number, so a call refused by these checks uses up
 * none. Most collectives then try to finish inside the call, through a lone transfer, a few direct
 * ones or a two-rank exchange; when that yields no handle, the full schedule is built under the
 * same number and started. Sends and receives carry a tag instead of a number and are always
 * started as operations. Reductions wrap either path in a step on the input and a step on the
 * result.
 */
#include <orbel/process_group_ucx.hpp>

#include <stdexcept>
#include <string>

#include <ATen/ops/cat.h>

#include "allreduce_op.hpp"
#include "barrier_op.hpp"
#include "communicator.hpp"
#include "completed_work.hpp"
#include "contiguous_outputs.hpp"
#include "data_movement_ops.hpp"
#include "direct_transfers.hpp"
#include "lone_transfer.hpp"
#include "point_to_point_ops.hpp"
#include "profiling.hpp"
#include "reduce_form.hpp"
#include "reduce_kernels.hpp"
#include "reduction_ops.hpp"
#include "sparse_allreduce.hpp"
#include "tag_layout.hpp"
#include "tensor_args.hpp"
#include "two_rank_exchange.hpp"
#include "ucx_status.hpp"
#include "work_ucx.hpp"

namespace orbel {
namespace {

using ucx::kErrorPrefix;

// The count is compared and printed in the duration's own unit, and the message names no unit.
// With zero_allowed false, 0 is refused as well as negatives: "option max_sleep must be positive,
// got 0".
template <typename Duration>
void check_duration(const char* name, Duration value, bool zero_allowed) {
  if (value.count() < 0 || (!zero_allowed && value.count() == 0)) {
    throw std::invalid_argument(std::string(kErrorPrefix) + "option " + name + " must be " +
                                (zero_allowed ? "zero or more" : "positive") + ", got " +
                                std::to_string(value.count()));
  }
}

// Hands the rank back unchanged so that it can run inside the constructor's base initializer. That
// is the earliest point there is: a bad argument throws before the store is moved or dereferenced
// and before a communicator exists.
int checked_rank(const c10::intrusive_ptr<c10d::Store>& store, int rank, int size,
                 const ProcessGroupUCX::Options& options) {
  if (!store) {
    throw std::invalid_argument(std::string(kErrorPrefix) + "needs a store, got a null pointer");
  }
  // The size is judged before the rank because the rank's range depends on it: with a size of 0 no
  // rank could pass, and the message would blame the rank.
  if (size < 1) {
    throw std::invalid_argument(std::string(kErrorPrefix) + "needs a size of at least 1, got " +
                                std::to_string(size));
  }
  // Every message's tag carries its sender's rank in 30 bits.
  if (size > ucx::kMaxGroupSize) {
    throw std::invalid_argument(std::string(kErrorPrefix) + "holds at most " +
                                std::to_string(ucx::kMaxGroupSize) + " ranks, got a size of " +
                                std::to_string(size));
  }
  // Ranks count from 0, so in a group of 4 the last one is 3, and 4 is refused.
  if (rank < 0 || rank >= size) {
    throw std::invalid_argument(std::string(kErrorPrefix) + "rank " + std::to_string(rank) +
                                " is outside [0, " + std::to_string(size) + ")");
  }
  check_duration("default_timeout", options.default_timeout, true);
  // Of the durations here, only this interval and max_sleep must be above zero; the time limit,
  // the budgets and the grace periods may be 0.
  check_duration("keepalive_interval", options.keepalive_interval, false);
  check_duration("spin_budget", options.spin_budget, true);
  check_duration("yield_budget", options.yield_budget, true);
  check_duration("max_sleep", options.max_sleep, false);
  check_duration("shutdown_grace", options.shutdown_grace, true);
  check_duration("loss_grace", options.loss_grace, true);
  return rank;
}

// Guards the ranks given to send, recv and connect. Only the range is checked, so this rank's own
// number passes.
void check_peer(const char* what, int peer, int size) {
  if (peer < 0 || peer >= size) {
    throw std::invalid_argument(std::string(kErrorPrefix) + what + ": rank " +
                                std::to_string(peer) + " is outside [0, " + std::to_string(size) +
                                ")");
  }
}

// The one tensor a point-to-point operation works on, which UCX reads or
// writes in place.
at::Tensor& point_to_point_tensor(const char* what, std::vector<at::Tensor>& tensors) {
  at::Tensor& t = ucx::single_tensor(what, "tensors", tensors);
  // The operation gets only data_ptr() and nbytes(), which describe the tensor just when its
  // elements lie side by side. A column of a 4 x 4 float matrix has 16 bytes of elements spread
  // over 52; the 16 bytes from its data_ptr() are the first row instead.
  if (!t.is_contiguous()) {
    throw std::invalid_argument(std::string(kErrorPrefix) + what +
                                ": tensors[0] is not contiguous; send and recv take contiguous "
                                "tensors only");
  }
  return t;
}

// What every work handle of one call is made with: its type, its time
// limit, and what the profiler records (no title while none listens).
struct Call {
  c10d::OpType type;
  ucx::TimeLimit limit;
  const char* title;
  // A view, not a copy: it points at the caller's tensors, so a Call must not outlive the list or
  // tensor it was made from.
  c10::ArrayRef<at::Tensor> inputs;
};

// A call's limit: its own if its options set one, else the group's.
ucx::TimeLimit limit_of(const ucx::Communicator& comm, std::chrono::milliseconds own) {
  // The unset value has to be recognised before the clamp below. c10d defines it as -1 ms, which
  // the clamp would turn into a limit of 0 instead of the group's limit.
  if (own == c10d::kUnsetTimeout) return {comm.time_limit(), "the group's time limit"};
  // Other negative limits become 0. The text beside the limit says which of the two sources it
  // came from.
  return {std::max(own, std::chrono::milliseconds(0)), "the call's time limit"};
}

// The inputs may be a list or one tensor, which converts to a view of one element; barrier passes
// an empty view. Since it is only a view, pass something that lives until the work handle has been
// made, not a temporary that ends sooner.
Call call_of(const ucx::Communicator& comm, c10d::OpType type, std::chrono::milliseconds own,
             c10::ArrayRef<at::Tensor> inputs) {
  return {type, limit_of(comm, own), ucx::profiling_title(type), inputs};
}

// Starts `op` and hands back its work handle.
c10::intrusive_ptr<c10d::Work> started(const std::shared_ptr<ucx::Communicator>& comm,
                                       std::shared_ptr<ucx::Operation> op, const Call& call,
                                       int source_rank = -1) {
  // The source rank is the given one for recv, kSourceFromMessage for recvAnysource and -1 for
  // everything else. The operation is moved into start(), so closing steps and held tensors must
  // be added to it before it gets here.
  return c10::make_intrusive<ucx::WorkUCX>(comm, comm->start(std::move(op)), call.type,
                                           call.limit, call.title, call.inputs, source_rank);
}

// No operation and no time limit go into this handle, because the work was over before it was
// made.
c10::intrusive_ptr<c10d::Work> completed(const ucx::Communicator& comm, const Call& call,
                                         c10::ArrayRef<at::Tensor> result) {
  return c10::make_intrusive<ucx::CompletedWork>(comm.rank(), call.type, result, call.title,
                                                 call.inputs);
}

// The handle of a collective done inside the call, when its lone transfer
// here completes at once; else null, and the caller starts it in full.
c10::intrusive_ptr<c10d::Work> done_now(ucx::Communicator& comm, uint32_t sequence,
                                        const std::optional<ucx::LoneTransfer>& lone,
                                        const Call& call, c10::ArrayRef<at::Tensor> result) {
  // An empty optional means that the short way does not apply to this call. The own part is copied
  // only after the transfer has completed; on a null return the caller goes on to its next way
  // under the same sequence number.
  if (!lone || !comm.complete_now(sequence, lone->transfer)) return {};
  lone->own.copy();
  return completed(comm, call, result);
}

// The same for a rank's several transfers.
c10::intrusive_ptr<c10d::Work> done_now(ucx::Communicator& comm, uint32_t sequence,
                                        const std::optional<ucx::DirectTransfers>& direct,
                                        const Call& call, c10::ArrayRef<at::Tensor> result) {
  // The handle is given out only when the whole set has completed. Otherwise the own part is left
  // uncopied and the caller falls back to the schedule that does it.
  if (!direct || !comm.complete_all_now(sequence, direct->transfers)) return {};
  direct->own.copy();
  return completed(comm, call, result);
}

// A two-rank collective that is one exchange, run inside the call where it
// can be: the handle of the finished collective (after `on_done`), or of
// the operation `rest()` that takes the peer's part once ours has gone;
// null when the whole collective is to be started.
template <typename OnDone, typename Rest>
c10::intrusive_ptr<c10d::Work> exchanged(const std::shared_ptr<ucx::Communicator>& comm,
                                         uint32_t sequence,
                                         const std::optional<ucx::Exchange>& exchange,
                                         const Call& call, c10::ArrayRef<at::Tensor> result,
                                         OnDone on_done, Rest rest) {
  // Empty when the collective cannot run as one exchange; no communication has been tried then,
  // and the caller builds the full schedule.
  if (!exchange) return {};
  switch (comm->exchange_now(sequence, exchange->send, exchange->recv)) {
    case ucx::ExchangeOutcome::done:
      // The own part goes in before on_done(), which works on the result: in reduce_scatter_tensor
      // it folds the peer's bytes into the output, and so needs this rank's share to be there
      // already.
      exchange->own.copy();
      on_done();
      return completed(*comm, call, result);
    // Our bytes have gone, so starting the full schedule now would send them a second time.
    // on_done() does not run on this branch: whatever it does to the result, rest() has to attach
    // to the operation it returns, as allreduce does with finish_after().
    case ucx::ExchangeOutcome::sent:
      exchange->own.copy();
      return started(comm, rest(), call);
    case ucx::ExchangeOutcome::nothing_done:
      break;
  }
  // Reached only when nothing was done, so the caller may still start the whole collective under
  // this number.
  return {};
}

// The same for the collectives that only move bytes.
c10::intrusive_ptr<c10d::Work> bytes_exchanged(const std::shared_ptr<ucx::Communicator>& comm,
                                               uint32_t sequence,
                                               const std::optional<ucx::Exchange>& exchange,
                                               ucx::OperationLabel::Kind kind, const Call& call,
                                               c10::ArrayRef<at::Tensor> result) {
  // There is nothing to do on completion, since no reduction follows the move. The second lambda
  // may dereference the exchange and capture by reference: exchanged() calls it only when the
  // exchange is set, and before it returns.
  return exchanged(
      comm, sequence, exchange, call, result, [] {},
      [&] { return ucx::bytes_exchange_rest(kind, comm->rank(), sequence, *exchange, result); });
}

// All-gathers into flat outputs: one input each, and the single-tensor
// form without lists of its own.
c10::intrusive_ptr<c10d::Work> start_allgather_into(const std::shared_ptr<ucx::Communicator>& comm,
                                                    int rank, int size,
                                                    c10::ArrayRef<at::Tensor> outputs,
                                                    c10::ArrayRef<at::Tensor> inputs,
                                                    const Call& call) {
  // Serves both _allgather_base, with one input and one output, and
  // allgather_into_tensor_coalesced, with a list of each; output i belongs to input i.
  const char* what = "allgather_into_tensor";
  ucx::check_list_size(what, "outputs", outputs.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    ucx::check_dense_cpu(what, "input", inputs[i]);
    // Each output takes one block from every rank: an input of 6 elements in a group of 4 needs an
    // output of 24.
    ucx::check_matches(what, "output", outputs[i], inputs[i], inputs[i].numel() * size);
    if (!outputs[i].is_contiguous()) {
      throw std::invalid_argument(std::string(kErrorPrefix) + what +
                                  ": output is not contiguous");
    }
  }
  // Drawn once for both ways below. A second draw for the fallback would put this rank's numbering
  // ahead of its peers'.
  const uint32_t sequence = comm->next_collective_sequence();
  // Only a single input can go as one exchange; a list of several, or an empty one, goes straight
  // to the schedule.
  if (inputs.size() == 1) {
    if (auto work = bytes_exchanged(
            comm, sequence, ucx::allgather_into_exchange(rank, size, sequence, inputs[0], outputs[0]),
            ucx::OperationLabel::Kind::allgather, call, outputs)) {
      return work;
    }
  }
  return started(comm, ucx::make_allgather_into(rank, size, sequence, inputs, outputs), call);
}

}  // namespace

ProcessGroupUCX::ProcessGroupUCX(c10::intrusive_ptr<c10d::Store> store, int rank, int size)
    : ProcessGroupUCX(std::move(store), rank, size, Options{}) {}

// The base is initialised first, so checked_rank() sees the store before it is moved from. Members
// follow in the order the class declares them, whatever the order written here: store_ has to come
// before comm_, whose construction dereferences it.
ProcessGroupUCX::ProcessGroupUCX(c10::intrusive_ptr<c10d::Store> store, int rank, int size,
                                 Options options)
    : c10d::Backend(checked_rank(store, rank, size, options), size),
      store_(std::move(store)),
      comm_(std::make_shared<ucx::Communicator>(*store_, rank, size, options)) {}

// Work handles keep the communicator alive, but the group leaves now: its
// peers must not wait for a goodbye that a forgotten handle holds back.
ProcessGroupUCX::~ProcessGroupUCX() { comm_->leave(); }

// The name Python jobs select it by, so c10d's own messages name it too.
const std::string ProcessGroupUCX::getBackendName() const { return "orbel"; }

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::send(std::vector<at::Tensor>& tensors, int dstRank,
                                                     int tag) {
  at::Tensor& t = point_to_point_tensor("send", tensors);
  check_peer("send", dstRank, size_);
  auto op = ucx::make_send(rank_, dstRank, tag, t.data_ptr(), t.nbytes());
  // make_send() was given only an address and a length. Without this reference the memory could be
  // freed under a running transfer once the caller drops its tensor.
  op->hold(t);
  // This call has no options to carry a limit of its own, so the unset value makes limit_of() pick
  // the group's.
  return started(comm_, std::move(op),
                 call_of(*comm_, c10d::OpType::SEND, c10d::kUnsetTimeout, tensors));
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::recv(std::vector<at::Tensor>& tensors, int srcRank,
                                                     int tag) {
  at::Tensor& t = point_to_point_tensor("recv", tensors);
  check_peer("recv", srcRank, size_);
  // The length is the room in the tensor, fixed before the message comes.
  auto op = ucx::make_recv(rank_, srcRank, tag, t.data_ptr(), t.nbytes());
  op->hold(t);
  // The source is known from the start here, so the handle gets it at once, unlike in
  // recvAnysource().
  return started(comm_, std::move(op),
                 call_of(*comm_, c10d::OpType::RECV, c10d::kUnsetTimeout, tensors), srcRank);
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::recvAnysource(std::vector<at::Tensor>& tensors,
                                                              int tag) {
  at::Tensor& t = point_to_point_tensor("recv", tensors);
  // There is no peer to check or name. The handle gets kSourceFromMessage in place of a rank,
  // because who sent it is known only once a message has matched.
  auto op = ucx::make_recv_from_any(tag, t.data_ptr(), t.nbytes());
  op->hold(t);
  return started(comm_, std::move(op),
                 call_of(*comm_, c10d::OpType::RECVANYSOURCE, c10d::kUnsetTimeout, tensors),
                 ucx::WorkUCX::kSourceFromMessage);
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::allreduce(std::vector<at::Tensor>& tensors,
                                                          const c10d::AllreduceOptions& opts) {
  // Sparse tensors leave before a sequence number is drawn: sparse_allreduce() is handed the group
  // itself, not a number.
  if (ucx::sparse_call(tensors)) return ucx::sparse_allreduce(*this, tensors[0], opts);
  at::Tensor& t = ucx::single_tensor("allreduce", "tensors", tensors);
  // The requested reduction is split in three: premultiply() works on the input, wire() gives the
  // operation the ranks fold with, and finish() or finish_after() works on the result. The
  // reductions below use the same split.
  const ucx::ReduceForm form(opts.reduceOp, t.scalar_type(), size_, "allreduce");
  const Call call = call_of(*comm_, c10d::OpType::ALLREDUCE, opts.timeout, tensors);
  // Changes the caller's tensor in place, which is fine here because the result replaces it. It
  // has to come before the exchange, which already sends from this tensor, and must run once only,
  // as both ways below share it.
  form.premultiply(t);
  const uint32_t sequence = comm_->next_collective_sequence();
  // Where the peer's values land in an exchange that ends inside the call. It dies with this stack
  // frame, so the operation made for the remainder is not given it. The alignment lets elements as
  // wide as c10::complex<double>, which needs 16 bytes, be read straight from it.
  alignas(16) unsigned char theirs[ucx::kImmediateLimit];
  const auto op = form.wire();
  if (auto work = exchanged(
          comm_, sequence, ucx::allreduce_exchange(rank_, size_, sequence, t, theirs), call, t,
          [&] {
            // The peer's values must be folded in before finish(), which expects the complete
            // reduction.
            ucx::fold_exchanged(rank_, op, t, theirs);
            form.finish(t);
          },
          [&] {
            // The closing step is attached before the operation is handed back, since it is
            // started right after. It stands in for the finish() of the other lambda, which does
            // not run in this case.
            auto rest = ucx::allreduce_exchange_rest(rank_, sequence, op, t);
            form.finish_after(*rest, t);
            return rest;
          })) {
    return work;
  }
  // Either t itself or another tensor with the same values laid out without gaps; the is_same()
  // test below tells the two apart.
  const at::Tensor data = ucx::contiguous_input(t);
  ucx::AllreduceBuffer buffer{data.data_ptr(), static_cast<size_t>(data.numel()), data.nbytes(),
                              data.scalar_type()};
  auto full = ucx::make_allreduce(rank_, size_, sequence, op, buffer);
  // The buffer above is a bare address, so the operation must own a reference to the memory it
  // reduces in.
  full->hold(data);
  // The reduction ran in a separate tensor, so its values must be copied back into the caller's.
  // The result is set to t explicitly; otherwise the handle would give the held tensors, the
  // staging one included.
  if (!data.is_same(t)) {
    full->hold(t);
    full->set_result({t});
    full->finally([t, data]() mutable { t.copy_(data); });
  }
  // Comes after the copy-back has been added: the step is given t, which holds the reduced values
  // only once that copy has run. For a contiguous t there is no copy and the values are in place
  // already.
  form.finish_after(*full, t);
  return started(comm_, std::move(full), call);
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::allreduce_coalesced(
    std::vector<at::Tensor>& tensors, const c10d::AllreduceCoalescedOptions& opts) {
  const char* what = "allreduce_coalesced";
  if (tensors.empty()) {
    throw std::invalid_argument(std::string(kErrorPrefix) + what + ": tensors is empty");
  }
  // The tensors may differ in length, so no element count is asked for (-1); the first one serves
  // as the model for the rest.
  for (const at::Tensor& t : tensors) ucx::check_matches(what, "tensors", t, tensors[0], -1);
  const ucx::ReduceForm form(opts.reduceOp, tensors[0].scalar_type(), size_, what);
  const Call call = call_of(*comm_, c10d::OpType::ALLREDUCE_COALESCED, opts.timeout, tensors);
  // One buffer for all: one collective's latency, whatever their number.
  std::vector<at::Tensor> flat;
  // Flattened so that tensors of different shapes can be joined end to end.
  for (const at::Tensor& t : tensors) flat.push_back(t.reshape({-1}));
  // cat() writes a new buffer, so premultiply() below and the reduction itself leave the caller's
  // tensors alone until the last step copies the results out.
  at::Tensor data = at::cat(flat);
  form.premultiply(data);
  ucx::AllreduceBuffer buffer{data.data_ptr(), static_cast<size_t>(data.numel()), data.nbytes(),
                              data.scalar_type()};
  auto op = ucx::make_allreduce(rank_, size_, comm_->next_collective_sequence(), form.wire(),
                                buffer);
  op->hold(data);
  // Added before the copy-out step, so that the values are final in the joined buffer before they
  // are spread over the tensors.
  form.finish_after(*op, data);
  // The joined buffer is what the operation holds; this makes the handle give the caller's tensors
  // instead.
  op->set_result(tensors);
  op->finally([tensors, data]() mutable {
    // Counts elements, in the order the tensors were joined. With shapes 2 x 3 and 4, the first
    // takes elements 0 to 5 and the second 6 to 9. The captured handles share storage with the
    // caller's tensors, so copying into them fills those.
    int64_t offset = 0;
    for (at::Tensor& t : tensors) {
      t.copy_(data.narrow(0, offset, t.numel()).view(t.sizes()));
      offset += t.numel();
    }
  });
  return started(comm_, std::move(op), call);
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::broadcast(std::vector<at::Tensor>& tensors,
                                                          const c10d::BroadcastOptions& opts) {
  at::Tensor& t = ucx::single_tensor("broadcast", "tensors", tensors);
  const int root = ucx::checked_root("broadcast", opts.rootRank, size_);
  const Call call = call_of(*comm_, c10d::OpType::BROADCAST, opts.timeout, tensors);
  const uint32_t sequence = comm_->next_collective_sequence();
  // Three ways from the shortest to the most general: one transfer, a few direct ones, then the
  // schedule. Each is tried only if the one before gave no handle, and they share one sequence
  // number because they are the same collective to the other ranks.
  if (auto work = done_now(*comm_, sequence,
                           ucx::lone_broadcast_transfer(rank_, size_, sequence, root, t), call,
                           t)) {
    return work;
  }
  if (auto work = done_now(*comm_, sequence,
                           ucx::direct_broadcast_transfers(rank_, size_, sequence, root, t), call,
                           t)) {
    return work;
  }
  return started(comm_, ucx::make_broadcast(rank_, size_, sequence, root, t), call);
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::reduce(std::vector<at::Tensor>& tensors,
                                                       const c10d::ReduceOptions& opts) {
  at::Tensor& t = ucx::single_tensor("reduce", "tensors", tensors);
  const int root = ucx::checked_root("reduce", opts.rootRank, size_);
  const ucx::ReduceForm form(opts.reduceOp, t.scalar_type(), size_, "reduce");
  const Call call = call_of(*comm_, c10d::OpType::REDUCE, opts.timeout, tensors);
  // Only the root's tensor is the result; the others keep their input.
  at::Tensor input = t;
  // The root's tensor will be overwritten by the result, so it may be changed in place.
  if (rank_ == root) {
    form.premultiply(t);
  } else {
    // Rebinds the local handle to what premultiplied() returns and leaves t, which stays the
    // caller's input, as it was.
    input = form.premultiplied(t);
  }
  auto op = ucx::make_reduce(rank_, size_, comm_->next_collective_sequence(), root, form.wire(),
                             input);
  // Only the root ends up with a reduced value to finish; the step on another rank would alter its
  // input.
  if (rank_ == root) form.finish_after(*op, t);
  return started(comm_, std::move(op), call);
}

// Common body of allgather() and allgather_coalesced(). The outputs are indexed by input first and
// by rank second: outputs[i][p] receives input i of rank p.
c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::run_allgather(
    std::vector<at::Tensor>& inputs, std::vector<std::vector<at::Tensor>>& outputs,
    c10d::OpType type, std::chrono::milliseconds timeout) {
  const char* what = "allgather";
  ucx::check_list_size(what, "output lists", outputs.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    ucx::check_dense_cpu(what, "input", inputs[i]);
    // One output for each rank, this one included, each as long as the input: an input of 6
    // elements in a group of 4 needs four tensors of 6.
    ucx::check_list_size(what, "output list", outputs[i].size(), static_cast<size_t>(size_));
    for (const at::Tensor& out : outputs[i]) {
      ucx::check_matches(what, "output", out, inputs[i], inputs[i].numel());
    }
  }
  const Call call = call_of(*comm_, type, timeout, inputs);
  const uint32_t sequence = comm_->next_collective_sequence();
  // As with flat outputs, one exchange can carry only one input; its result is then the single
  // list outputs[0].
  if (inputs.size() == 1) {
    if (auto work = bytes_exchanged(
            comm_, sequence, ucx::allgather_exchange(rank_, size_, sequence, inputs[0], outputs[0]),
            ucx::OperationLabel::Kind::allgather, call, outputs[0])) {
      return work;
    }
  }
  return started(comm_, ucx::make_allgather(rank_, size_, sequence, inputs, outputs), call);
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::allgather(
    std::vector<std::vector<at::Tensor>>& outputTensors, std::vector<at::Tensor>& inputTensors,
    const c10d::AllgatherOptions& opts) {
  // The plain form takes exactly one input and one output list, though the shared body would
  // accept more.
  ucx::single_tensor("allgather", "input tensors", inputTensors);
  ucx::check_list_size("allgather", "output tensors", outputTensors.size(), 1);
  return run_allgather(inputTensors, outputTensors, c10d::OpType::ALLGATHER, opts.timeout);
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::_allgather_base(at::Tensor& outputBuffer,
                                                                at::Tensor& inputBuffer,
                                                                const c10d::AllgatherOptions& opts) {
  // Both tensors convert to views of one element, which puts this call on the single-input way.
  return start_allgather_into(
      comm_, rank_, size_, outputBuffer, inputBuffer,
      call_of(*comm_, c10d::OpType::_ALLGATHER_BASE, opts.timeout, inputBuffer));
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::allgather_coalesced(
    std::vector<std::vector<at::Tensor>>& outputTensorLists, std::vector<at::Tensor>& inputTensors,
    const c10d::AllgatherOptions& opts) {
  // c10d hands the lists rank by rank; the schedule takes them input by input.
  ucx::check_list_size("allgather_coalesced", "output lists", outputTensorLists.size(),
                       static_cast<size_t>(size_));
  // Turns the lists around. With 2 ranks and 3 inputs, two lists of 3 become three lists of 2. The
  // lists are visited in rank order, so push_back() leaves rank p's tensor at index p.
  std::vector<std::vector<at::Tensor>> outputs(inputTensors.size());
  for (const auto& list : outputTensorLists) {
    ucx::check_list_size("allgather_coalesced", "output list", list.size(), inputTensors.size());
    for (size_t i = 0; i < list.size(); ++i) outputs[i].push_back(list[i]);
  }
  return run_allgather(inputTensors, outputs, c10d::OpType::ALLGATHER_COALESCED, opts.timeout);
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::allgather_into_tensor_coalesced(
    std::vector<at::Tensor>& outputs, std::vector<at::Tensor>& inputs,
    const c10d::AllgatherOptions& opts) {
  // The profiler and the handle see the same operation type as for _allgather_base().
  return start_allgather_into(comm_, rank_, size_, outputs, inputs,
                              call_of(*comm_, c10d::OpType::_ALLGATHER_BASE, opts.timeout, inputs));
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::gather(
    std::vector<std::vector<at::Tensor>>& outputTensors, std::vector<at::Tensor>& inputTensors,
    const c10d::GatherOptions& opts) {
  const char* what = "gather";
  at::Tensor& in = ucx::single_tensor(what, "input tensors", inputTensors);
  const int root = ucx::checked_root(what, opts.rootRank, size_);
  c10::ArrayRef<at::Tensor> outputs;
  // Off the root the view of outputs stays empty, and that is what the transfer builders below
  // receive there.
  if (rank_ == root) {
    // Comes before the indexing on the next line, as outputTensors[0] exists only when there is a
    // list.
    ucx::check_list_size(what, "output tensors", outputTensors.size(), 1);
    outputs = outputTensors[0];
    ucx::check_list_size(what, "output list", outputs.size(), static_cast<size_t>(size_));
    for (const at::Tensor& out : outputs) ucx::check_matches(what, "output", out, in, in.numel());
  } else if (!outputTensors.empty() && !outputTensors[0].empty()) {
    // Other ranks may pass no list at all or a first list that is empty; tensors in it are
    // refused.
    throw std::invalid_argument(std::string(kErrorPrefix) + what +
                                ": only the root rank takes output tensors");
  }
  const Call call = call_of(*comm_, c10d::OpType::GATHER, opts.timeout, inputTensors);
  const uint32_t sequence = comm_->next_collective_sequence();
  // The root reports its outputs and another rank its own input, the one tensor it has. If the
  // lone transfer does not apply or does not complete at once, the direct transfers and then the
  // schedule follow under the same number.
  if (auto work = done_now(*comm_, sequence,
                           ucx::lone_gather_transfer(rank_, size_, sequence, root, in, outputs),
                           call, rank_ == root ? outputs : in)) {
    return work;
  }
  if (auto work = done_now(*comm_, sequence,
                           ucx::direct_gather_transfers(rank_, size_, sequence, root, in, outputs),
                           call, outputs)) {
    return work;
  }
  return started(comm_, ucx::make_gather(rank_, size_, sequence, root, in, outputs), call);
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::scatter(
    std::vector<at::Tensor>& outputTensors, std::vector<std::vector<at::Tensor>>& inputTensors,
    const c10d::ScatterOptions& opts) {
  const char* what = "scatter";
  at::Tensor& out = ucx::single_tensor(what, "output tensors", outputTensors);
  const int root = ucx::checked_root(what, opts.rootRank, size_);
  c10::ArrayRef<at::Tensor> inputs;
  // The mirror of gather: here the root brings one input for each rank, its own included, and each
  // must be as long as the output.
  if (rank_ == root) {
    ucx::check_list_size(what, "input tensors", inputTensors.size(), 1);
    inputs = inputTensors[0];
    ucx::check_list_size(what, "input list", inputs.size(), static_cast<size_t>(size_));
    for (const at::Tensor& in : inputs) ucx::check_matches(what, "input", in, out, out.numel());
  } else if (!inputTensors.empty() && !inputTensors[0].empty()) {
    throw std::invalid_argument(std::string(kErrorPrefix) + what +
                                ": only the root rank takes input tensors");
  }
  // On ranks other than the root the view is empty, so their handles record no inputs.
  const Call call = call_of(*comm_, c10d::OpType::SCATTER, opts.timeout, inputs);
  const uint32_t sequence = comm_->next_collective_sequence();
  if (auto work = done_now(*comm_, sequence,
                           ucx::lone_scatter_transfer(rank_, size_, sequence, root, inputs, out),
                           call, out)) {
    return work;
  }
  if (auto work = done_now(*comm_, sequence,
                           ucx::direct_scatter_transfers(rank_, size_, sequence, root, inputs, out),
                           call, out)) {
    return work;
  }
  return started(comm_, ucx::make_scatter(rank_, size_, sequence, root, inputs, out), call);
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::reduce_scatter(
    std::vector<at::Tensor>& outputTensors, std::vector<std::vector<at::Tensor>>& inputTensors,
    const c10d::ReduceScatterOptions& opts) {
  const char* what = "reduce_scatter";
  at::Tensor& out = ucx::single_tensor(what, "output tensors", outputTensors);
  ucx::check_list_size(what, "input tensors", inputTensors.size(), 1);
  ucx::check_list_size(what, "input list", inputTensors[0].size(), static_cast<size_t>(size_));
  for (const at::Tensor& in : inputTensors[0]) {
    ucx::check_matches(what, "input", in, out, out.numel());
  }
  const ucx::ReduceForm form(opts.reduceOp, out.scalar_type(), size_, what);
  // Records the tensors the caller passed, not the premultiplied ones made below.
  const Call call = call_of(*comm_, c10d::OpType::REDUCE_SCATTER, opts.timeout, inputTensors[0]);
  std::vector<at::Tensor> inputs;
  // Takes the returned tensor instead of changing the input in place, because the inputs are not
  // where the result goes and belong to the caller.
  for (const at::Tensor& in : inputTensors[0]) inputs.push_back(form.premultiplied(in));
  auto op = ucx::make_reduce_scatter(rank_, size_, comm_->next_collective_sequence(), form.wire(),
                                     inputs, out);
  form.finish_after(*op, out);
  return started(comm_, std::move(op), call);
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::_reduce_scatter_base(
    at::Tensor& outputBuffer, at::Tensor& inputBuffer, const c10d::ReduceScatterOptions& opts) {
  const char* what = "reduce_scatter_tensor";
  ucx::check_dense_cpu(what, "output", outputBuffer);
  // The input holds one block for each rank: an output of 5 elements in a group of 4 needs an
  // input of 20.
  ucx::check_matches(what, "input", inputBuffer, outputBuffer, outputBuffer.numel() * size_);
  const ucx::ReduceForm form(opts.reduceOp, outputBuffer.scalar_type(), size_, what);
  const Call call = call_of(*comm_, c10d::OpType::_REDUCE_SCATTER_BASE, opts.timeout, inputBuffer);
  const at::Tensor input = form.premultiplied(inputBuffer);
  const uint32_t sequence = comm_->next_collective_sequence();
  // The same short-lived landing place as in allreduce(), with the same consequence: the operation
  // for the remainder must not refer to it.
  alignas(16) unsigned char theirs[ucx::kImmediateLimit];
  const auto op = form.wire();
  if (auto work = exchanged(
          comm_, sequence,
          ucx::reduce_scatter_exchange(rank_, size_, sequence, input, outputBuffer, theirs), call,
          outputBuffer,
          [&] {
            // By now exchanged() has copied this rank's own share into the output, and the peer's
            // values are folded into it there.
            ucx::fold_exchanged(rank_, op, outputBuffer, theirs);
            form.finish(outputBuffer);
          },
          [&] {
            auto rest = ucx::reduce_scatter_exchange_rest(rank_, sequence, op, outputBuffer);
            form.finish_after(*rest, outputBuffer);
            return rest;
          })) {
    return work;
  }
  // Reads the same premultiplied input as the exchange did; premultiplying again would apply that
  // step twice.
  auto full = ucx::make_reduce_scatter_flat(rank_, size_, sequence, op, input, outputBuffer);
  form.finish_after(*full, outputBuffer);
  return started(comm_, std::move(full), call);
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::alltoall_base(
    at::Tensor& outputBuffer, at::Tensor& inputBuffer, std::vector<int64_t>& outputSplitSizes,
    std::vector<int64_t>& inputSplitSizes, const c10d::AllToAllOptions& opts) {
  const char* what = "alltoall_base";
  const Call call = call_of(*comm_, c10d::OpType::ALLTOALL_BASE, opts.timeout, inputBuffer);
  ucx::check_dense_cpu(what, "output", outputBuffer);
  ucx::check_matches(what, "input", inputBuffer, outputBuffer, -1);
  if (!outputBuffer.is_contiguous()) {
    throw std::invalid_argument(std::string(kErrorPrefix) + what + ": output is not contiguous");
  }
  const auto out_splits = ucx::checked_splits("output", outputSplitSizes, outputBuffer, size_);
  const auto in_splits = ucx::checked_splits("input", inputSplitSizes, inputBuffer, size_);
  // Must stay ahead of the row arithmetic below: a tensor without dimensions has no size(0) to ask
  // for.
  if (inputBuffer.dim() == 0 || outputBuffer.dim() == 0) {
    // No rows to split: every rank exchanges the whole tensor.
    const at::Tensor in = ucx::contiguous_input(inputBuffer);
    std::vector<at::Tensor> inputs(size_, in);
    std::vector<at::Tensor> outputs(size_, outputBuffer);
    auto op = ucx::make_alltoall(rank_, size_, comm_->next_collective_sequence(), inputs, outputs);
    // Makes the handle give the output once, although the list above names it once for each rank.
    op->set_result({outputBuffer});
    return started(comm_, std::move(op), call);
  }
  // Our own part is copied across: both splits must say as much of it.
  const int64_t own_in =
      in_splits[rank_] * (inputBuffer.numel() / std::max<int64_t>(inputBuffer.size(0), 1));
  // Splits count rows, so they are turned into elements by the elements per row. An output of 6 x
  // 4 has 24 / 6 = 4, and a split of 2 rows is 8 elements. For a tensor with no rows the divisor
  // becomes 1, and 0 / 1 gives 0 instead of a division by zero.
  const int64_t own_out =
      out_splits[rank_] * (outputBuffer.numel() / std::max<int64_t>(outputBuffer.size(0), 1));
  // Elements are compared, not rows, since the two tensors may have rows of different width: 2
  // rows of 4 match 4 rows of 2.
  if (own_in != own_out) {
    throw std::invalid_argument(std::string(kErrorPrefix) + what + ": this rank's part holds " +
                                std::to_string(own_in) + " elements in the input, " +
                                std::to_string(own_out) + " in the output");
  }
  const uint32_t sequence = comm_->next_collective_sequence();
  if (auto work = bytes_exchanged(comm_, sequence,
                                  ucx::alltoall_rows_exchange(rank_, size_, sequence, inputBuffer,
                                                              outputBuffer, in_splits, out_splits),
                                  ucx::OperationLabel::Kind::alltoall, call, outputBuffer)) {
    return work;
  }
  return started(comm_,
                 ucx::make_alltoall_rows(rank_, size_, sequence, inputBuffer, outputBuffer,
                                         in_splits, out_splits),
                 call);
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::alltoall(std::vector<at::Tensor>& outputTensors,
                                                         std::vector<at::Tensor>& inputTensors,
                                                         const c10d::AllToAllOptions& opts) {
  const char* what = "alltoall";
  ucx::check_list_size(what, "output tensors", outputTensors.size(), static_cast<size_t>(size_));
  ucx::check_list_size(what, "input tensors", inputTensors.size(), static_cast<size_t>(size_));
  for (const at::Tensor& in : inputTensors) ucx::check_dense_cpu(what, "input", in);
  for (const at::Tensor& out : outputTensors) {
    // Outputs are compared with the first input, which exists because the list has one entry for
    // each rank and a group has at least one. No element count is asked for (-1), as the parts may
    // differ in size between peers.
    ucx::check_matches(what, "output", out, inputTensors[0], -1);
  }
  return started(comm_,
                 ucx::make_alltoall(rank_, size_, comm_->next_collective_sequence(), inputTensors,
                                    outputTensors),
                 call_of(*comm_, c10d::OpType::ALLTOALL, opts.timeout, inputTensors));
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::barrier(const c10d::BarrierOptions& opts) {
  const Call call = call_of(*comm_, c10d::OpType::BARRIER, opts.timeout, {});
  const uint32_t sequence = comm_->next_collective_sequence();
  // A barrier has no tensors, so its result is empty and nothing is left to do when the exchange
  // is done.
  if (auto work = exchanged(
          comm_, sequence, ucx::barrier_exchange(rank_, size_, sequence), call, {}, [] {},
          [&] { return ucx::barrier_exchange_rest(rank_, sequence); })) {
    return work;
  }
  return started(comm_, ucx::make_barrier(rank_, size_, sequence), call);
}

void ProcessGroupUCX::setTimeout(std::chrono::milliseconds timeout) {
  // Zero is accepted, as it is for default_timeout. limit_of() reads the group's limit in each
  // call that brings none of its own, so later calls pick up the new one.
  check_duration("timeout", timeout, true);
  comm_->set_time_limit(timeout);
}

// Every rank numbers its collectives from the group's start, so the numbers
// agree without a word between them.
void ProcessGroupUCX::setSequenceNumberForGroup() {}

// Point-to-point calls draw no sequence number, so only collectives are counted.
uint64_t ProcessGroupUCX::getSequenceNumberForGroup() { return comm_->collectives_started(); }

void ProcessGroupUCX::connect(const std::vector<int>& ranks) {
  // The whole list is checked before the first connection is asked for, so one bad rank means that
  // none is made.
  for (int r : ranks) check_peer("connect", r, size_);
  comm_->connect(ranks);
}

int ProcessGroupUCX::connected_ranks() const { return comm_->connected_peers(); }

}  // namespace orbel
