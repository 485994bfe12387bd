#include "work_ucx.hpp"

#include <stdexcept>
#include <string>

#include "ucx_status.hpp"

namespace orbel::ucx {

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

int WorkUCX::sourceRank() const { return source_rank_; }

std::vector<at::Tensor> WorkUCX::result() { return op_->tensors(); }

bool WorkUCX::wait(std::chrono::milliseconds timeout) {
  if (timeout == c10d::kUnsetTimeout) timeout = default_timeout_;
  std::exception_ptr error;
  if (!comm_->wait(*op_, timeout, &error)) {
    comm_->abandon(*op_, timeout);
    error = comm_->error(*op_);
  }
  if (error) std::rethrow_exception(error);
  return true;
}

}  // namespace orbel::ucx
