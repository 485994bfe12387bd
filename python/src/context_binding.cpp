#include "context_binding.hpp"

#include <cstring>
#include <vector>

#include "buffer_lease.hpp"
#include "docstrings.hpp"

namespace orbel_py {
namespace {

using Bytes = std::vector<unsigned char>;

// Sets `out` to the bytes of `data` (None reads as empty), copied
// without the GIL.
void copy_in(py::handle data, const char* what, Bytes& out) {
  out.clear();
  if (data.is_none()) return;
  BufferLease lease(data, Access::kRead, what);
  py::gil_scoped_release nogil;
  const auto* p = static_cast<const unsigned char*>(lease.data());
  out.assign(p, p + lease.size());
}

// A new bytes object holding `v`; the copy itself runs without the GIL.
py::bytes copy_out(const Bytes& v) {
  PyObject* obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(v.size()));
  if (obj == nullptr) throw py::error_already_set();
  auto result = py::reinterpret_steal<py::bytes>(obj);
  if (!v.empty()) {
    char* dst = PyBytes_AS_STRING(obj);
    py::gil_scoped_release nogil;
    std::memcpy(dst, v.data(), v.size());
  }
  return result;
}

}  // namespace

// The context's scratch vector, or a vector of its own when another thread
// holds the scratch (callers must not overlap calls, but a mistake should
// cost a hang at worst, never shared memory).
class ScratchLease {
 public:
  explicit ScratchLease(Context& c) : ctx_(c) {
    bool expected = false;
    owns_ = c.scratch_taken_.compare_exchange_strong(expected, true);
  }
  ~ScratchLease() {
    if (owns_) ctx_.scratch_taken_.store(false);
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Bytes& get() { return owns_ ? ctx_.scratch_ : own_; }

 private:
  Context& ctx_;
  bool owns_ = false;
  Bytes own_;
};

Context::Context(c10::intrusive_ptr<c10d::Store> store, int rank, int world_size)
    : rank_(rank), world_size_(world_size) {
  py::gil_scoped_release nogil;  // meeting the other ranks may take a while
  io_ = std::make_shared<orbel::IOContext>(std::move(store), rank, world_size);
}

Context::Context(const std::string& host, int port, int rank, int world_size)
    : rank_(rank), world_size_(world_size) {
  py::gil_scoped_release nogil;
  io_ = orbel::make_tcp_io_context(host, port, rank, world_size);
}

void Context::barrier() {
  py::gil_scoped_release nogil;
  io_->barrier();
}

void Context::send_bytes(py::handle buffer, int dst, int tag) {
  BufferLease lease(buffer, Access::kRead, "IOContext.send_bytes");
  py::gil_scoped_release nogil;
  io_->send_bytes(lease.data(), lease.size(), dst, tag);
}

void Context::recv_bytes(py::handle buffer, int src, int tag) {
  BufferLease lease(buffer, Access::kWrite, "IOContext.recv_bytes");
  py::gil_scoped_release nogil;
  io_->recv_bytes(lease.data(), lease.size(), src, tag);
}

py::bytes Context::broadcast_bytes(py::handle data, int root) {
  ScratchLease scratch(*this);
  Bytes& v = scratch.get();
  // Only the root's bytes are sent; elsewhere `data` is not even read.
  if (rank_ == root) {
    copy_in(data, "IOContext.broadcast_bytes", v);
  } else {
    v.clear();
  }
  {
    py::gil_scoped_release nogil;
    io_->broadcast_bytes(v, root);
  }
  return copy_out(v);
}

py::bytes Context::gather_bytes(py::handle data, int root) {
  ScratchLease scratch(*this);
  Bytes& mine = scratch.get();
  copy_in(data, "IOContext.gather_bytes", mine);
  Bytes all;
  {
    py::gil_scoped_release nogil;
    all = io_->gather_bytes(mine, root);
  }
  return copy_out(all);
}

int Context::open_file(py::handle path, int flags, int mode) {
  // str, bytes or os.PathLike, encoded as os.open would encode it.
  // Never destroyed: a static py::object would be released after the
  // interpreter is gone.
  static const auto* fsencode = new py::object(py::module_::import("os").attr("fsencode"));
  std::string encoded = (*fsencode)(path).cast<std::string>();
  if (encoded.find('\0') != std::string::npos) {
    throw py::value_error("orbel_io.IOContext.open_file: embedded null byte in the path");
  }
  py::gil_scoped_release nogil;
  return io_->open_file(encoded, flags, mode);
}

void Context::close_file(int fd) {
  py::gil_scoped_release nogil;
  io_->close_file(fd);
}

void Context::sync_file(int fd) {
  py::gil_scoped_release nogil;
  io_->sync_file(fd);
}

void Context::write_at(int fd, py::handle buffer, long offset) {
  BufferLease lease(buffer, Access::kRead, "IOContext.write_at");
  py::gil_scoped_release nogil;
  io_->write_at(fd, lease.data(), lease.size(), offset);
}

void bind_context(py::module_& m) {
  using namespace pybind11::literals;
  py::class_<Context, std::shared_ptr<Context>>(m, "IOContext", doc::kIOContext)
      .def(py::init<c10::intrusive_ptr<c10d::Store>, int, int>(), "store"_a, "rank"_a,
           "world_size"_a, doc::kInit)
      .def_property_readonly("rank", &Context::rank, doc::kRank)
      .def_property_readonly("world_size", &Context::world_size, doc::kWorldSize)
      .def("barrier", &Context::barrier, doc::kBarrier)
      .def("send_bytes", &Context::send_bytes, "buffer"_a, "dst"_a, "tag"_a, doc::kSendBytes)
      .def("recv_bytes", &Context::recv_bytes, "buffer"_a, "src"_a, "tag"_a, doc::kRecvBytes)
      .def("broadcast_bytes", &Context::broadcast_bytes, "data"_a, "root"_a,
           doc::kBroadcastBytes)
      .def("gather_bytes", &Context::gather_bytes, "data"_a, "root"_a, doc::kGatherBytes)
      .def("open_file", &Context::open_file, "path"_a, "flags"_a, "mode"_a = 0644,
           doc::kOpenFile)
      .def("close_file", &Context::close_file, "fd"_a, doc::kCloseFile)
      .def("sync_file", &Context::sync_file, "fd"_a, doc::kSyncFile)
      .def("write_at", &Context::write_at, "fd"_a, "buffer"_a, "offset"_a, doc::kWriteAt)
      .def("__repr__", [](const Context& c) {
        return "<orbel_io.IOContext rank " + std::to_string(c.rank()) + " of " +
               std::to_string(c.world_size()) + ">";
      });

  m.def(
      "make_tcp_io_context",
      [](const std::string& host, int port, int rank, int world_size) {
        return std::make_shared<Context>(host, port, rank, world_size);
      },
      "host"_a, "port"_a, "rank"_a, "world_size"_a, doc::kMakeTcp);
}

}  // namespace orbel_py
