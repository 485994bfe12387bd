/*
 * Makes the future on first request, already completed with result(); the lock ensures concurrent
 * callers share that one.
 */
#include "completed_work.hpp"

namespace orbel::ucx {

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
