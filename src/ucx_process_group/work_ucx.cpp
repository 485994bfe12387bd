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
      source_rank_(source_rank) {}

bool WorkUCX::isCompleted() { return op_->finished() || comm_->test(*op_); }

bool WorkUCX::isSuccess() const { return op_->finished() && !op_->error(); }

std::exception_ptr WorkUCX::exception() const { return op_->error(); }

int WorkUCX::sourceRank() const { return source_rank_; }

std::vector<at::Tensor> WorkUCX::result() { return op_->tensors(); }

bool WorkUCX::wait(std::chrono::milliseconds timeout) {
  if (!op_->finished() && !comm_->wait(*op_, timeout)) {
    throw std::runtime_error(std::string(kErrorPrefix) + op_->description() +
                             " timed out after " + std::to_string(timeout.count()) + " ms");
  }
  if (op_->error()) std::rethrow_exception(op_->error());
  return true;
}

}  // namespace orbel::ucx
