#include "completed_work.hpp"

#include "profiling.hpp"

namespace orbel::ucx {

CompletedWork::CompletedWork(int rank, c10d::OpType type, c10::ArrayRef<at::Tensor> result,
                             const char* title, c10::ArrayRef<at::Tensor> inputs)
    : c10d::Work(rank, type, title, profiled_inputs(title, inputs)),
      result_(result.begin(), result.end()) {
  if (recordFunctionEndCallback_) recordFunctionEndCallback_();
}

c10::intrusive_ptr<c10::ivalue::Future> CompletedWork::getFuture() {
  std::lock_guard<std::mutex> lock(future_mutex_);
  if (!future_) {
    future_ = c10::make_intrusive<c10::ivalue::Future>(
        c10::ListType::create(c10::TensorType::get()));
    future_->markCompleted(c10::IValue(result()));
  }
  return future_;
}

}  // namespace orbel::ucx
