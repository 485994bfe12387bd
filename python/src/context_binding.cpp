/*
 * Gives Python the byte transfers and file operations of orbel::IOContext. A member that takes a
 * buffer gets its address and length from a BufferLease while it holds the GIL, then drops the GIL
 * and calls the library through io_. Where the size of a result is known only during the
 * collective, a placement callback supplies the memory: a new bytes object or the caller's own
 * buffer. Leases must outlive the library call and end with the GIL held, so they are declared
 * before the GIL release.
 */
#include "context_binding.hpp"

#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "buffer_lease.hpp"
#include "docstrings.hpp"

namespace orbel_py {
namespace {

// A bytes object of `size` bytes that nobody else has seen yet, so the
// receive may fill it. Called from the receive's placement, without the GIL.
class FreshBytes {
 public:
  // Holds the GIL for the allocation only; the receive then fills the returned memory without it.
  // A failed allocation leaves a Python error set, which is cleared because the failure travels on
  // as std::bad_alloc, raised by pybind11 as MemoryError. bytes_ owns the object, so it is freed
  // if the receive fails.
  void* make(unsigned long size) {
    py::gil_scoped_acquire gil;
    PyObject* obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (obj == nullptr) {
      PyErr_Clear();
      throw std::bad_alloc();
    }
    bytes_ = py::reinterpret_steal<py::bytes>(obj);
    return PyBytes_AS_STRING(obj);
  }

  // The filled object, or b"" where nothing was placed.
  py::bytes take() {
    // release() hands over the one reference and leaves bytes_ empty, so a second call would give
    // b"". Needs the GIL.
    return bytes_ ? py::reinterpret_steal<py::bytes>(bytes_.release()) : py::bytes();
  }

 private:
  py::object bytes_;
};

// What the root of a broadcast returns: its own object where that is
// already bytes (immutable, so it can be shared), else a copy made without
// the GIL.
py::bytes root_result(py::handle data, const BufferLease* lease) {
  if (lease == nullptr) return py::bytes();
  // The exact check leaves out subclasses of bytes; those are copied, so the root returns plain
  // bytes as the other ranks do.
  if (PyBytes_CheckExact(data.ptr())) return py::reinterpret_borrow<py::bytes>(data);
  FreshBytes copy;
  void* dst = copy.make(lease->size());
  // An empty tensor's lease has a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (lease->size() != 0) {
    py::gil_scoped_release nogil;
    std::memcpy(dst, lease->data(), lease->size());
  }
  return copy.take();
}

// A placement into a caller's writable buffer, refused (after the
// collective, so no rank is left waiting) when the bytes do not fit.
orbel::IOContext::Placement into_buffer(const BufferLease& lease, const char* what) {
  // The lambda refers to the lease, so the lease must outlive each use of the placement. With a
  // 16-byte buffer, 10 arriving bytes get the buffer's start, while 20 throw std::length_error,
  // which pybind11 raises as ValueError.
  return [&lease, what](unsigned long size) -> void* {
    if (size > lease.size()) {
      throw std::length_error(std::string(what) + ": " + std::to_string(size) +
                              " bytes arrived, the buffer holds " +
                              std::to_string(lease.size()));
    }
    return lease.data();
  };
}

}  // namespace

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
  // Declared after the lease and so destroyed before it: the GIL is back when the lease releases
  // its Python buffer, also if the send throws.
  py::gil_scoped_release nogil;
  io_->send_bytes(lease.data(), lease.size(), dst, tag);
}

void Context::recv_bytes(py::handle buffer, int src, int tag) {
  BufferLease lease(buffer, Access::kWrite, "IOContext.recv_bytes");
  py::gil_scoped_release nogil;
  io_->recv_bytes(lease.data(), lease.size(), src, tag);
}

py::bytes Context::broadcast_bytes(py::handle data, int root) {
  // Only the root's bytes are sent; elsewhere `data` is not even read.
  std::optional<BufferLease> lease;
  if (rank_ == root && !data.is_none()) lease.emplace(data, Access::kRead, "IOContext.broadcast_bytes");
  const void* src = lease ? lease->data() : nullptr;
  // None on the root counts as an empty message: the root still enters the broadcast, with a null
  // pointer and length 0.
  const unsigned long size = lease ? lease->size() : 0;
  FreshBytes received;
  {
    // The inner block brings the GIL back before take() or root_result() handles Python objects.
    // During the broadcast, make() takes it by itself.
    py::gil_scoped_release nogil;
    io_->broadcast_bytes(
        src, size, [&received](unsigned long n) { return received.make(n); }, root);
  }
  if (rank_ != root) return received.take();
  return root_result(data, lease ? &*lease : nullptr);
}

py::bytes Context::gather_bytes(py::handle data, int root) {
  std::optional<BufferLease> lease;
  // Every rank contributes here, so data is read whatever the root is.
  if (!data.is_none()) lease.emplace(data, Access::kRead, "IOContext.gather_bytes");
  const void* src = lease ? lease->data() : nullptr;
  const unsigned long size = lease ? lease->size() : 0;
  FreshBytes all;
  {
    py::gil_scoped_release nogil;
    io_->gather_bytes(src, size, [&all](unsigned long n) { return all.make(n); }, root);
  }
  return all.take();
}

unsigned long Context::broadcast_bytes_into(py::handle buffer, int root) {
  // The root sends its whole buffer; every other rank receives into its own.
  BufferLease lease(buffer, rank_ == root ? Access::kRead : Access::kWrite,
                    "IOContext.broadcast_bytes_into");
  // The root's answer is its own buffer size, unless a placement call replaces it. A receiving
  // rank with an 8-byte buffer starts at 8 and returns 5 if 5 bytes arrive.
  unsigned long received = lease.size();
  const auto fit = into_buffer(lease, "IOContext.broadcast_bytes_into");
  py::gil_scoped_release nogil;
  io_->broadcast_bytes(
      lease.data(), lease.size(),
      [&](unsigned long n) {
        received = n;
        return fit(n);
      },
      root);
  return received;
}

unsigned long Context::gather_bytes_into(py::handle data, py::handle buffer, int root) {
  std::optional<BufferLease> mine;
  if (!data.is_none()) mine.emplace(data, Access::kRead, "IOContext.gather_bytes_into");
  std::optional<BufferLease> out;
  if (rank_ == root) out.emplace(buffer, Access::kWrite, "IOContext.gather_bytes_into");
  unsigned long received = 0;
  orbel::IOContext::Placement fit;
  // Off the root there is no output lease and fit stays empty, so the gather may ask for a
  // placement on the root only.
  if (out) fit = into_buffer(*out, "IOContext.gather_bytes_into");
  py::gil_scoped_release nogil;
  io_->gather_bytes(
      mine ? mine->data() : nullptr, mine ? mine->size() : 0,
      [&](unsigned long n) {
        received = n;
        return fit(n);
      },
      root);
  return received;
}

int Context::open_file(py::handle path, int flags, int mode) {
  // str, bytes or os.PathLike, encoded as os.open would encode it.
  // Never destroyed: a static py::object would be released after the
  // interpreter is gone.
  static const auto* fsencode = new py::object(py::module_::import("os").attr("fsencode"));
  // The encoded path is copied into a C++ string, so no Python object is needed once the GIL is
  // released.
  std::string encoded = (*fsencode)(path).cast<std::string>();
  // A C path ends at its first null byte, so a name with one inside would be cut short and mean
  // another file.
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
  // The shared_ptr holder matches what make_tcp_io_context returns, so both ways of making a
  // context give Python the same class.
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
      .def("broadcast_bytes_into", &Context::broadcast_bytes_into, "buffer"_a, "root"_a,
           doc::kBroadcastBytesInto)
      .def("gather_bytes_into", &Context::gather_bytes_into, "data"_a, "buffer"_a, "root"_a,
           doc::kGatherBytesInto)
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
