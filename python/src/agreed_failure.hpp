#pragma once

#include <torch/csrc/utils/pybind.h>

namespace orbel_py {

// orbel_io.AgreedFailure, a RuntimeError subclass carrying local_errno and
// failed_ranks, where the library reports agreed failures with a type of
// their own; nothing otherwise (they arrive as RuntimeError either way).
void bind_agreed_failure(pybind11::module_& m);

}  // namespace orbel_py
