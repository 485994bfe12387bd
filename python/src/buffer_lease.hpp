#pragma once

#include <cstddef>

#include <torch/csrc/utils/pybind.h>

namespace orbel_py {

namespace py = pybind11;

enum class Access { kRead, kWrite };

// The memory of one Python buffer argument, held for the length of a call:
// any object with the buffer protocol (bytes, bytearray, memoryview, numpy
// arrays, ...) or a CPU tensor. Nothing is copied. The constructor refuses,
// with ValueError and before anything is sent, memory that is not
// C-contiguous or, for Access::kWrite, not writable; with TypeError an
// object that is neither kind.
class BufferLease {
 public:
  // `what` names the argument in messages, e.g. "IOContext.recv_bytes".
  BufferLease(py::handle obj, Access access, const char* what);
  ~BufferLease();
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;

  void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  Py_buffer view_{};
  bool has_view_ = false;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace orbel_py
