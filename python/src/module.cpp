// orbel_io._orbel_io: the Python face of liborbel_io.so.
#include <torch/csrc/utils/pybind.h>

#include "agreed_failure.hpp"
#include "backend_binding.hpp"
#include "context_binding.hpp"
#include "docstrings.hpp"
#include "writeback.hpp"

PYBIND11_MODULE(_orbel_io, m) {
  m.doc() = orbel_py::doc::kModule;
  orbel_py::bind_context(m);
  orbel_py::bind_agreed_failure(m);
  orbel_py::bind_writeback(m);
  // The backend's base class is torch's: torch.distributed goes first.
  pybind11::module_::import("torch.distributed");
  orbel_py::bind_backend(m);
}
