#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <ATen/core/ivalue.h>
#include <c10/util/ArrayRef.h>
#include <torch/csrc/distributed/c10d/Types.hpp>
#include <torch/csrc/distributed/c10d/Work.hpp>

#include "communicator.hpp"
#include "operation.hpp"
#include "recycled_blocks.hpp"
#include "time_limit.hpp"

namespace orbel::ucx {

// The work handle of one operation. It keeps the communicator alive, so a
// handle may outlive its process group. Any thread may wait on, test or
// query it: everything it reads of the operation is read under the
// communicator's lock.
class WorkUCX final : public c10d::Work, public RecycledNew<WorkUCX> {
 public:
  // The source rank of a receive from any rank: read from its message.
  static constexpr int kSourceFromMessage = -2;

  // `limit` runs from now; `title` (see profiling.hpp) and `inputs` are
  // what the profiler records, if one listens.
  WorkUCX(std::shared_ptr<Communicator> comm, std::shared_ptr<Operation> op, c10d::OpType type,
          TimeLimit limit, const char* title, c10::ArrayRef<at::Tensor> inputs,
          int source_rank = -1);
  ~WorkUCX() override;

  // True once the operation is done, also when it has just failed for
  // having outrun its time limit.
  bool isCompleted() override;
  bool isSuccess() const override;
  std::exception_ptr exception() const override;
  int sourceRank() const override;
  std::vector<at::Tensor> result() override;
  void synchronize() override {}
  // Drives progress until the operation is done; throws its error. A
  // positive timeout bounds this wait; kNoTimeout and kUnsetTimeout wait
  // until the operation's own time limit (the call's, else the group's),
  // as long as it takes if there is none. When the time runs out the
  // operation fails (see Communicator::abandon) and its error is thrown.
  bool wait(std::chrono::milliseconds timeout = ::kNoTimeout) override;
  // Completed with result() once the operation is done, or with its error.
  // The first call starts a thread that drives the operation to its end
  // (as wait() would), because nothing else may: the future's waiters and
  // callbacks do not drive UCX.
  c10::intrusive_ptr<c10::ivalue::Future> getFuture() override;

 private:
  // Fails the operation if it has outrun its time limit; whether it did.
  bool past_limit();
  void end_profiling();

  std::shared_ptr<Communicator> comm_;
  std::shared_ptr<Operation> op_;
  int source_rank_;
  TimeLimit limit_;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> profiling_ended_{false};
  std::mutex future_mutex_;
  c10::intrusive_ptr<c10::ivalue::Future> future_;
};

}  // namespace orbel::ucx
