#pragma once

#include <torch/csrc/utils/pybind.h>

namespace orbel_py {

// orbel_io._orbel_io._start_writeback(fd, offset, length): asks the kernel
// to begin writing a just-written range of a file to its device, without
// waiting for it. A writer that does so after each large write overlaps
// its copying with the disk, and its final fsync waits only for the tail.
void bind_writeback(pybind11::module_& m);

}  // namespace orbel_py
