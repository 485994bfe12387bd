#pragma once

#include <chrono>

namespace orbel::ucx {

// How long an operation may run before it fails when waited on without a
// limit of its own, and what that limit is called in its error. Zero: no
// limit.
struct TimeLimit {
  std::chrono::milliseconds length{0};
  const char* name = "the group's time limit";
};

}  // namespace orbel::ucx
