/*
 * Implements the c10d work handle as a thin view of one Operation: completion and errors are asked
 * of the Communicator, tensors and the sender of the Operation. wait() turns a recorded error into
 * a throw, and getFuture() settles its future through that same wait().
 */
#include "work_ucx.hpp"

#include <stdexcept>
#include <string>
#include <thread>

#include "tag_layout.hpp"
#include "ucx_status.hpp"

namespace orbel::ucx {

// The base reads comm->rank() before comm is moved from; default_timeout_ must read comm_, since
// comm is empty by then.
WorkUCX::WorkUCX(std::shared_ptr<Communicator> comm, std::shared_ptr<Operation> op,
                 c10d::OpType type, int source_rank)
    : c10d::Work(comm->rank(), type),
      comm_(std::move(comm)),
      op_(std::move(op)),
      source_rank_(source_rank),
      default_timeout_(comm_->default_timeout()) {}

bool WorkUCX::isCompleted() { return comm_->test(*op_); }

bool WorkUCX::isSuccess() const { return comm_->finished(*op_) && !comm_->error(*op_); }

std::exception_ptr WorkUCX::exception() const { return comm_->error(*op_); }

int WorkUCX::sourceRank() const {
  if (source_rank_ != kSourceFromMessage) return source_rank_;
  if (!op_->succeeded()) return -1;
  return tag_sender(op_->transfers()[0].sender_tag);
}

std::vector<at::Tensor> WorkUCX::result() { return op_->tensors(); }

bool WorkUCX::wait(std::chrono::milliseconds timeout) {
  if (timeout == c10d::kUnsetTimeout) timeout = default_timeout_;
  std::exception_ptr error;
  if (!comm_->wait(*op_, timeout, &error)) {
    comm_->abandon(*op_, timeout);
    // The timed-out wait left no error to throw; abandoning the operation records one, so it is
    // read afresh.
    error = comm_->error(*op_);
  }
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
  // A counted reference of its own keeps the handle, and with it future_, alive until the detached
  // thread has settled it.
  auto self = c10::intrusive_ptr<WorkUCX>::reclaim_copy(this);
  if (comm_->finished(*op_)) {
    settle(self);
  } else {
    std::thread(settle, std::move(self)).detach();
  }
  return future_;
}

}  // namespace orbel::ucx
