#pragma once

#include <memory>
#include <vector>

#include <torch/csrc/distributed/c10d/Work.hpp>

#include "communicator.hpp"
#include "operation.hpp"

namespace orbel::ucx {

// The work handle of one operation. It keeps the communicator alive, so a
// handle may outlive its process group.
class WorkUCX final : public c10d::Work {
 public:
  WorkUCX(std::shared_ptr<Communicator> comm, std::shared_ptr<Operation> op, c10d::OpType type,
          int source_rank = -1);

  bool isCompleted() override;
  bool isSuccess() const override;
  std::exception_ptr exception() const override;
  int sourceRank() const override;
  std::vector<at::Tensor> result() override;
  void synchronize() override {}
  // Drives progress until the operation is done; throws its error. A
  // timeout of 0 (c10d's kNoTimeout) waits without limit.
  bool wait(std::chrono::milliseconds timeout = ::kNoTimeout) override;

 private:
  std::shared_ptr<Communicator> comm_;
  std::shared_ptr<Operation> op_;
  int source_rank_;
};

}  // namespace orbel::ucx
