/*
 * Sums one flag per rank, so every rank must call it, failed or not.
 */
#include "files/failure_agreement.hpp"

#include "transport/tensor_exchange.hpp"

namespace orbel {

int64_t count_failed_ranks(ProcessGroupUCX& pg, bool failed_here) {
  at::Tensor flag = make_count_tensor(failed_here ? 1 : 0);
  allreduce_sum(pg, flag);
  return flag.item<int64_t>();
}

}  // namespace orbel
