#include "buffer_lease.hpp"

#include <string>

#include <torch/csrc/autograd/python_variable.h>

namespace orbel_py {
namespace {

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

[[noreturn]] void refuse(const char* what, const std::string& why) {
  throw py::value_error(std::string("orbel_io.") + what + ": " + why);
}

}  // namespace

BufferLease::BufferLease(py::handle obj, Access access, const char* what) {
  if (!PyObject_CheckBuffer(obj.ptr())) {
    // A tensor has no buffer protocol of its own. Tested second: the
    // isinstance test costs more than the buffer test. The caller keeps the
    // tensor alive for the call, and so its storage.
    if (!THPVariable_Check(obj.ptr())) {
      throw py::type_error(std::string("orbel_io.") + what +
                           ": expected a bytes-like object or a CPU tensor, not " +
                           type_name(obj));
    }
    const at::Tensor& t = THPVariable_Unpack(obj.ptr());
    if (!t.is_cpu() || t.layout() != at::kStrided) {
      refuse(what, "the tensor must be a strided CPU tensor, not " + t.toString() + " on " +
                       t.device().str());
    }
    if (!t.is_contiguous()) refuse(what, "the tensor is not contiguous");
    size_ = t.nbytes();
    data_ = size_ == 0 ? nullptr : t.data_ptr();
    return;
  }
  // Ask for strides and format so that any exporter answers; contiguity and
  // writability are then checked here, with our own messages.
  if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
    py::error_already_set err;
    refuse(what, "cannot take the buffer of " + type_name(obj) + ": " + err.what());
  }
  has_view_ = true;
  if (!PyBuffer_IsContiguous(&view_, 'C')) {
    PyBuffer_Release(&view_);
    has_view_ = false;
    refuse(what, "the " + type_name(obj) + " buffer is not C-contiguous");
  }
  if (access == Access::kWrite && view_.readonly) {
    PyBuffer_Release(&view_);
    has_view_ = false;
    refuse(what, "the " + type_name(obj) + " buffer is read-only; a writable one is needed");
  }
  data_ = view_.buf;
  size_ = static_cast<std::size_t>(view_.len);
}

BufferLease::~BufferLease() {
  if (has_view_) PyBuffer_Release(&view_);
}

}  // namespace orbel_py
