#pragma once

#include <cstdint>

#include <orbel/process_group_ucx.hpp>

namespace orbel {

// Adds up every rank's failure flag (0 or 1) in one all-reduce and returns
// the number of ranks that failed; every rank gets the same number.
int64_t count_failed_ranks(ProcessGroupUCX& pg, bool failed_here);

}  // namespace orbel
