/*
 * Ties one operation to the communicator that runs it and presents both as a c10d work handle.
 * State and errors are asked of the communicator, while the time limit, the profiler's end
 * callback and the future are kept here. Testing and waiting both fail an operation that outruns
 * its limit through abandon(), and both end the profiling record. getFuture() is built on wait(),
 * run inline or on a thread of its own.
 */
#include "work_ucx.hpp"

#include <algorithm>
#include <thread>

#include "profiling.hpp"
#include "tag_layout.hpp"
#include "ucx_status.hpp"

namespace orbel::ucx {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

WorkUCX::WorkUCX(std::shared_ptr<Communicator> comm, std::shared_ptr<Operation> op,
                 c10d::OpType type, TimeLimit limit, const char* title,
                 c10::ArrayRef<at::Tensor> inputs, int source_rank)
    : c10d::Work(comm->rank(), type, title, profiled_inputs(title, inputs)),
      comm_(std::move(comm)),
      op_(std::move(op)),
      source_rank_(source_rank),
      limit_(limit) {
  if (limit_.length.count() > 0) deadline_ = Clock::now() + limit_.length;
}

WorkUCX::~WorkUCX() { end_profiling(); }

void WorkUCX::end_profiling() {
  if (!recordFunctionEndCallback_) return;
  // Several threads may see the operation finish, and the destructor comes here too; the exchange
  // lets just the first one run the callback.
  if (profiling_ended_.exchange(true, std::memory_order_acq_rel)) return;
  recordFunctionEndCallback_();
}

bool WorkUCX::past_limit() {
  if (limit_.length.count() <= 0 || Clock::now() < deadline_) return false;
  comm_->abandon(*op_, limit_.length, limit_.name);
  return true;
}

bool WorkUCX::isCompleted() {
  if (!comm_->test(*op_) && !past_limit()) return false;
  end_profiling();
  return true;
}

bool WorkUCX::isSuccess() const { return comm_->finished(*op_) && !comm_->error(*op_); }

std::exception_ptr WorkUCX::exception() const { return comm_->error(*op_); }

int WorkUCX::sourceRank() const {
  if (source_rank_ != kSourceFromMessage) return source_rank_;
  if (!op_->succeeded()) return -1;
  return tag_sender(op_->transfers()[0].sender_tag);
}

std::vector<at::Tensor> WorkUCX::result() { return op_->tensors(); }

bool WorkUCX::wait(std::chrono::milliseconds timeout) {
  // What this wait may take, and what its limit is called, if it runs out.
  std::chrono::milliseconds budget = timeout;
  // budget is how long this call may block, limit is what abandon() is told: with a 30 s limit and
  // 2 s left, the wait takes 2 s but reports 30 s.
  std::chrono::milliseconds limit = timeout;
  const char* name = "the time limit given to wait()";
  if (timeout.count() <= 0) {
    budget = limit = limit_.length;
    name = limit_.name;
    if (limit_.length.count() > 0) {
      // Rounding up keeps 0.4 ms from becoming 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      // Zero would mean no limit: a wait past the deadline still looks once.
      budget = std::max(left, std::chrono::milliseconds(1));
    }
  }
  std::exception_ptr error;
  if (!comm_->wait(*op_, budget, &error)) {
    comm_->abandon(*op_, limit, name);
    error = comm_->error(*op_);
  }
  end_profiling();
  if (error) std::rethrow_exception(error);
  return true;
}

c10::intrusive_ptr<c10::ivalue::Future> WorkUCX::getFuture() {
  std::lock_guard<std::mutex> lock(future_mutex_);
  if (future_) return future_;
  future_ = c10::make_intrusive<c10::ivalue::Future>(
      c10::ListType::create(c10::TensorType::get()));
  auto settle = [](const c10::intrusive_ptr<WorkUCX>& work) {
    try {
      work->wait(c10d::kUnsetTimeout);
      work->future_->markCompleted(c10::IValue(work->result()));
    } catch (...) {
      work->future_->setError(std::current_exception());
    }
  };
  // The extra reference keeps this handle alive for the detached thread, even if the caller drops
  // its own.
  auto self = c10::intrusive_ptr<WorkUCX>::reclaim_copy(this);
  // A finished operation has nothing left to drive, so it is settled here without a thread.
  if (comm_->finished(*op_)) {
    settle(self);
  } else {
    std::thread(settle, std::move(self)).detach();
  }
  return future_;
}

}  // namespace orbel::ucx
