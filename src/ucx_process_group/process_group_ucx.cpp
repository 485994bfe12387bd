#include <orbel/process_group_ucx.hpp>

#include <stdexcept>
#include <string>

#include "allreduce_op.hpp"
#include "barrier_op.hpp"
#include "communicator.hpp"
#include "point_to_point_ops.hpp"
#include "reduce_kernels.hpp"
#include "tag_layout.hpp"
#include "ucx_status.hpp"
#include "work_ucx.hpp"

namespace orbel {
namespace {

using ucx::kErrorPrefix;

template <typename Duration>
void check_duration(const char* name, Duration value, bool zero_allowed) {
  if (value.count() < 0 || (!zero_allowed && value.count() == 0)) {
    throw std::invalid_argument(std::string(kErrorPrefix) + "option " + name + " must be " +
                                (zero_allowed ? "zero or more" : "positive") + ", got " +
                                std::to_string(value.count()));
  }
}

int checked_rank(const c10::intrusive_ptr<c10d::Store>& store, int rank, int size,
                 const ProcessGroupUCX::Options& options) {
  if (!store) {
    throw std::invalid_argument(std::string(kErrorPrefix) + "needs a store, got a null pointer");
  }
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
  if (rank < 0 || rank >= size) {
    throw std::invalid_argument(std::string(kErrorPrefix) + "rank " + std::to_string(rank) +
                                " is outside [0, " + std::to_string(size) + ")");
  }
  check_duration("default_timeout", options.default_timeout, true);
  check_duration("keepalive_interval", options.keepalive_interval, false);
  check_duration("spin_budget", options.spin_budget, true);
  check_duration("yield_budget", options.yield_budget, true);
  check_duration("max_sleep", options.max_sleep, false);
  check_duration("shutdown_grace", options.shutdown_grace, true);
  check_duration("loss_grace", options.loss_grace, true);
  return rank;
}

void check_peer(const char* what, int peer, int size) {
  if (peer < 0 || peer >= size) {
    throw std::invalid_argument(std::string(kErrorPrefix) + what + ": rank " +
                                std::to_string(peer) + " is outside [0, " + std::to_string(size) +
                                ")");
  }
}

// The one tensor an operation works on, which UCX reads or writes in place.
at::Tensor& single_dense_cpu_tensor(const char* what, std::vector<at::Tensor>& tensors) {
  if (tensors.size() != 1) {
    throw std::invalid_argument(std::string(kErrorPrefix) + what + " takes exactly one tensor, got " +
                                std::to_string(tensors.size()));
  }
  at::Tensor& t = tensors[0];
  if (!t.device().is_cpu() || t.layout() != at::kStrided || !t.is_contiguous()) {
    throw std::invalid_argument(std::string(kErrorPrefix) + what +
                                " supports dense, contiguous CPU tensors only");
  }
  return t;
}

}  // namespace

ProcessGroupUCX::ProcessGroupUCX(c10::intrusive_ptr<c10d::Store> store, int rank, int size)
    : ProcessGroupUCX(std::move(store), rank, size, Options{}) {}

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
  at::Tensor& t = single_dense_cpu_tensor("send", tensors);
  check_peer("send", dstRank, size_);
  auto op = ucx::make_send(rank_, dstRank, tag, t.data_ptr(), t.nbytes());
  op->hold(t);
  return c10::make_intrusive<ucx::WorkUCX>(comm_, comm_->start(std::move(op)), c10d::OpType::SEND);
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::recv(std::vector<at::Tensor>& tensors, int srcRank,
                                                     int tag) {
  at::Tensor& t = single_dense_cpu_tensor("recv", tensors);
  check_peer("recv", srcRank, size_);
  auto op = ucx::make_recv(rank_, srcRank, tag, t.data_ptr(), t.nbytes());
  op->hold(t);
  return c10::make_intrusive<ucx::WorkUCX>(comm_, comm_->start(std::move(op)), c10d::OpType::RECV,
                                           srcRank);
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::allreduce(std::vector<at::Tensor>& tensors,
                                                          const c10d::AllreduceOptions& opts) {
  at::Tensor& t = single_dense_cpu_tensor("allreduce", tensors);
  ucx::check_reducible(opts.reduceOp.op_, t.scalar_type());
  ucx::AllreduceBuffer buffer{t.data_ptr(), static_cast<size_t>(t.numel()), t.nbytes(),
                              t.scalar_type()};
  auto op = ucx::make_allreduce(rank_, size_, comm_->next_collective_sequence(),
                                opts.reduceOp.op_, buffer);
  op->hold(t);
  return c10::make_intrusive<ucx::WorkUCX>(comm_, comm_->start(std::move(op)),
                                           c10d::OpType::ALLREDUCE);
}

c10::intrusive_ptr<c10d::Work> ProcessGroupUCX::barrier(const c10d::BarrierOptions&) {
  auto op = ucx::make_barrier(rank_, size_, comm_->next_collective_sequence());
  return c10::make_intrusive<ucx::WorkUCX>(comm_, comm_->start(std::move(op)),
                                           c10d::OpType::BARRIER);
}

void ProcessGroupUCX::connect(const std::vector<int>& ranks) {
  for (int r : ranks) check_peer("connect", r, size_);
  comm_->connect(ranks);
}

int ProcessGroupUCX::connected_ranks() const { return comm_->connected_peers(); }

}  // namespace orbel
