/*
 * Registers the process group class with Python, and a factory that builds one from a store, rank,
 * size and timeout.
 */
#include "backend_binding.hpp"

#include <chrono>

#include <pybind11/chrono.h>

#include <orbel/process_group_ucx.hpp>

#include "docstrings.hpp"

namespace orbel_py {

void bind_backend(py::module_& m) {
  using namespace pybind11::literals;
  // The intrusive_ptr holder shares its count with the C++ owners, and pybind11 needs the holder
  // kind to match the base class's.
  py::class_<orbel::ProcessGroupUCX, c10d::Backend, c10::intrusive_ptr<orbel::ProcessGroupUCX>>(
      m, "ProcessGroupUCX", doc::kProcessGroupUCX);

  m.def(
      "_make_process_group",
      [](const c10::intrusive_ptr<c10d::Store>& store, int rank, int size,
         std::chrono::milliseconds timeout) {
        orbel::ProcessGroupUCX::Options options;
        options.default_timeout = timeout;
        py::gil_scoped_release nogil;  // meeting the other ranks may take a while
        return c10::make_intrusive<orbel::ProcessGroupUCX>(store, rank, size, options);
      },
      "store"_a, "rank"_a, "size"_a, "timeout"_a, doc::kMakeProcessGroup);
}

}  // namespace orbel_py
