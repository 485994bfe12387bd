#include "writeback.hpp"

#include <fcntl.h>

namespace orbel_py {

void bind_writeback(pybind11::module_& m) {
  using namespace pybind11::literals;
  m.def(
      "_start_writeback",
      [](int fd, long offset, long length) {
        if (offset < 0 || length <= 0) return;
        // It may wait for room in the device's queue: not under the GIL.
        pybind11::gil_scoped_release nogil;
        // Only a hint: the caller's fsync is what makes the bytes durable
        // and what reports a failed write, so an error here (a file system
        // without writeback, a pipe) changes nothing and is not raised.
        (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
      },
      "fd"_a, "offset"_a, "length"_a,
      "Starts writing bytes [offset, offset + length) of fd to its device, without "
      "waiting; a hint that never raises.");
}

}  // namespace orbel_py
