#pragma once

#include <chrono>
#include <exception>
#include <mutex>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/core/ivalue.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/SmallVector.h>
#include <torch/csrc/distributed/c10d/Types.hpp>
#include <torch/csrc/distributed/c10d/Work.hpp>

#include "profiling.hpp"
#include "recycled_blocks.hpp"

namespace orbel::ucx {

// The work handle of a collective that finished, successfully, inside its
// call (see immediate_transfer.hpp): nothing is left to drive or wait for.
class CompletedWork final : public c10d::Work, public RecycledNew<CompletedWork> {
 public:
  // `title` (see profiling.hpp) and `inputs` are what the profiler
  // records, if one listens: the call begins and ends here.
  CompletedWork(int rank, c10d::OpType type, c10::ArrayRef<at::Tensor> result,
                const char* title = nullptr, c10::ArrayRef<at::Tensor> inputs = {})
      : c10d::Work(rank, type, title, profiled_inputs(title, inputs)),
        result_(result.begin(), result.end()) {
    if (recordFunctionEndCallback_) recordFunctionEndCallback_();
  }

  bool isCompleted() override { return true; }
  bool isSuccess() const override { return true; }
  std::exception_ptr exception() const override { return nullptr; }
  int sourceRank() const override { return -1; }
  std::vector<at::Tensor> result() override {
    return std::vector<at::Tensor>(result_.begin(), result_.end());
  }
  void synchronize() override {}
  bool wait(std::chrono::milliseconds = ::kNoTimeout) override { return true; }
  // Already completed with result().
  c10::intrusive_ptr<c10::ivalue::Future> getFuture() override;

 private:
  // Room for a small group's gather without an allocation.
  c10::SmallVector<at::Tensor, 8> result_;
  std::mutex future_mutex_;
  c10::intrusive_ptr<c10::ivalue::Future> future_;
};

}  // namespace orbel::ucx
