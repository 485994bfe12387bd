#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/util/ArrayRef.h>

#include "operation.hpp"

namespace orbel::ucx {

// The collectives that move tensors without combining them. The tensors
// are checked by the caller; these build the schedules.

// `tensor` is the root's input and every other rank's output.
std::shared_ptr<Operation> make_broadcast(int rank, int size, uint32_t sequence, int root,
                                          const at::Tensor& tensor);
// outputs[i][r] receives rank r's inputs[i]; several inputs make the
// coalesced form, one collective.
std::shared_ptr<Operation> make_allgather(int rank, int size, uint32_t sequence,
                                          const std::vector<at::Tensor>& inputs,
                                          const std::vector<std::vector<at::Tensor>>& outputs);
// outputs[i], contiguous, receives every rank's inputs[i] in rank order.
std::shared_ptr<Operation> make_allgather_into(int rank, int size, uint32_t sequence,
                                               c10::ArrayRef<at::Tensor> inputs,
                                               c10::ArrayRef<at::Tensor> outputs);
// On the root, outputs[r] receives rank r's input; elsewhere `outputs` is
// empty.
std::shared_ptr<Operation> make_gather(int rank, int size, uint32_t sequence, int root,
                                       const at::Tensor& input,
                                       c10::ArrayRef<at::Tensor> outputs);
// The root's inputs[r] goes to rank r's output; elsewhere `inputs` is
// empty.
std::shared_ptr<Operation> make_scatter(int rank, int size, uint32_t sequence, int root,
                                        c10::ArrayRef<at::Tensor> inputs,
                                        const at::Tensor& output);
// inputs[r] goes to rank r, and outputs[r] receives rank r's part for us.
std::shared_ptr<Operation> make_alltoall(int rank, int size, uint32_t sequence,
                                         c10::ArrayRef<at::Tensor> inputs,
                                         c10::ArrayRef<at::Tensor> outputs);
// Rows of dim 0: in_rows[r] rows of `input` go to rank r, and out_rows[r]
// rows of `output` (contiguous) receive rank r's part for us.
std::shared_ptr<Operation> make_alltoall_rows(int rank, int size, uint32_t sequence,
                                              const at::Tensor& input, const at::Tensor& output,
                                              c10::ArrayRef<int64_t> in_rows,
                                              c10::ArrayRef<int64_t> out_rows);

}  // namespace orbel::ucx
