/*
 * Maps a c10d operation type to a fixed title, after first asking whether a user-scope callback is
 * active. With none, the switch is skipped and the caller gets null.
 */
#include "profiling.hpp"

#include <ATen/record_function.h>

namespace orbel::ucx {
namespace {

// Each title is a string literal, so the pointer stays valid for the whole program and no caller
// frees it.
const char* title_of(c10d::OpType type) {
  using T = c10d::OpType;
  switch (type) {
    case T::BROADCAST: return "orbel:broadcast";
    case T::ALLREDUCE: return "orbel:all_reduce";
    case T::ALLREDUCE_COALESCED: return "orbel:all_reduce_coalesced";
    case T::_ALLREDUCE_SPARSE: return "orbel:all_reduce_sparse";
    case T::REDUCE: return "orbel:reduce";
    case T::ALLGATHER: return "orbel:all_gather";
    // Here the title follows torch.distributed's Python function, not the enum name.
    case T::_ALLGATHER_BASE: return "orbel:all_gather_into_tensor";
    case T::ALLGATHER_COALESCED: return "orbel:all_gather_coalesced";
    case T::GATHER: return "orbel:gather";
    case T::SCATTER: return "orbel:scatter";
    case T::REDUCE_SCATTER: return "orbel:reduce_scatter";
    case T::_REDUCE_SCATTER_BASE: return "orbel:reduce_scatter_tensor";
    case T::ALLTOALL_BASE: return "orbel:all_to_all_single";
    case T::ALLTOALL: return "orbel:all_to_all";
    case T::SEND: return "orbel:send";
    case T::RECV: return "orbel:recv";
    case T::RECVANYSOURCE: return "orbel:recv_anysource";
    case T::BARRIER: return "orbel:barrier";
    // Unlisted types still need a non-null title, because null means no recording.
    default: return "orbel:collective";
  }
}

}  // namespace

const char* profiling_title(c10d::OpType type) {
  // The look that torch's own operators make before they record.
  return at::getStepCallbacksUnlessEmpty(at::RecordScope::USER_SCOPE) ? title_of(type) : nullptr;
}

}  // namespace orbel::ucx
