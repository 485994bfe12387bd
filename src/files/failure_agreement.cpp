#include "files/failure_agreement.hpp"

#include <vector>

#include <torch/csrc/distributed/c10d/Types.hpp>
#include <torch/csrc/distributed/c10d/Work.hpp>

#include "transport/count_tensor.hpp"

namespace orbel {

int64_t count_failed_ranks(ProcessGroupUCX& pg, bool failed_here) {
  at::Tensor flag = make_count_tensor(failed_here ? 1 : 0);
  std::vector<at::Tensor> tensors{flag};
  c10d::AllreduceOptions options;  // SUM
  pg.allreduce(tensors, options)->wait(::kNoTimeout);
  return flag.item<int64_t>();
}

}  // namespace orbel
