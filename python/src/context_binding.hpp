#pragma once

#include <memory>
#include <string>

#include <torch/csrc/utils/pybind.h>

#include <orbel/io_context.hpp>

namespace orbel_py {

namespace py = pybind11;

// What Python holds: the C++ context and the rank and world size it was
// made with (the C++ class keeps those to itself). Every member that may
// wait for another rank or for the disk runs without the GIL.
class Context {
 public:
  Context(c10::intrusive_ptr<c10d::Store> store, int rank, int world_size);
  Context(const std::string& host, int port, int rank, int world_size);

  int rank() const { return rank_; }
  int world_size() const { return world_size_; }

  void barrier();
  void send_bytes(py::handle buffer, int dst, int tag);
  void recv_bytes(py::handle buffer, int src, int tag);
  py::bytes broadcast_bytes(py::handle data, int root);
  py::bytes gather_bytes(py::handle data, int root);
  unsigned long broadcast_bytes_into(py::handle buffer, int root);
  unsigned long gather_bytes_into(py::handle data, py::handle buffer, int root);
  int open_file(py::handle path, int flags, int mode);
  void close_file(int fd);
  void sync_file(int fd);
  void write_at(int fd, py::handle buffer, long offset);

 private:
  std::shared_ptr<orbel::IOContext> io_;
  int rank_;
  int world_size_;
};

void bind_context(py::module_& m);

}  // namespace orbel_py
