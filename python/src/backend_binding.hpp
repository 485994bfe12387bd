#pragma once

#include <torch/csrc/utils/pybind.h>

namespace orbel_py {

namespace py = pybind11;

// ProcessGroupUCX as a torch.distributed backend: the class (a subclass of
// torch's Backend) and the function torch calls to make one per group.
// torch.distributed must be imported first: its Backend type is the base.
void bind_backend(py::module_& m);

}  // namespace orbel_py
