#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <c10/util/intrusive_ptr.h>
#include <torch/csrc/distributed/c10d/Store.hpp>

#include <orbel/export.hpp>
#include <orbel/process_group_ucx.hpp>

namespace orbel {

// What open_file, close_file and sync_file throw, on every rank, when the
// call failed on any rank. what() is the same text on every rank; the
// accessors say why this rank's own call failed and how widespread the
// failure was, so a caller can report it without an agreement of its own.
class ORBEL_API AgreedFailure : public std::runtime_error {
 public:
  AgreedFailure(const std::string& message, int local_errno, int failed_ranks);
  ~AgreedFailure() override;

  // errno of this rank's own call; 0 where it succeeded here.
  int local_errno() const noexcept { return local_errno_; }
  // How many ranks' calls failed (at least 1).
  int failed_ranks() const noexcept { return failed_ranks_; }

 private:
  int local_errno_;
  int failed_ranks_;
};

// One rank's view of a distributed job: byte transfer between ranks, byte
// broadcast and gather, a barrier, and file operations whose outcome every
// rank agrees on.
//
// Collective members (barrier, broadcast_bytes, gather_bytes, open_file,
// close_file, sync_file) must be entered by every rank in the same order and
// with the same root. send_bytes/recv_bytes pair up by peer, tag and length;
// the tags 0x7100, 0x7101, 0x7200 and 0x7201 are used by broadcast and
// gather and are best left alone. write_at is local.
//
// Every member blocks until the operation is complete. The context starts
// no thread and has no lock: a program that shares one context between
// threads orders its calls itself.
class ORBEL_API IOContext {
 public:
  IOContext(c10::intrusive_ptr<c10d::Store> store, int rank, int world_size);

  void barrier();

  void send_bytes(const void* data, unsigned long size, int dst, int tag);
  void recv_bytes(void* data, unsigned long size, int src, int tag);

  // On the root, `data` is sent unchanged; every other rank's `data` ends as
  // a copy of the root's bytes.
  void broadcast_bytes(std::vector<unsigned char>& data, int root);

  // Returns, on the root, every rank's bytes concatenated in rank order;
  // an empty vector on every other rank.
  std::vector<unsigned char> gather_bytes(const std::vector<unsigned char>& data,
                                          int root);

  // Where a receiving rank's bytes go, for the forms below that need no
  // vector: called once with the number of bytes, it returns memory for at
  // least that many, which the call then fills. If it throws, the bytes are
  // still taken (and dropped) so that every other rank finishes, and the
  // call rethrows once the collective is over.
  using Placement = std::function<void*(unsigned long size)>;

  // broadcast_bytes straight between the caller's memory: the root sends
  // `size` bytes at `data` (`place` is not called there); every other rank
  // ignores `data` and receives the root's bytes where `place` says.
  void broadcast_bytes(const void* data, unsigned long size, const Placement& place,
                       int root);

  // gather_bytes straight into the caller's memory: on the root, `place` is
  // called once with the total and every rank's bytes land there in rank
  // order; elsewhere `place` is not called.
  void gather_bytes(const void* data, unsigned long size, const Placement& place,
                    int root);

  // Each rank makes the call locally; if it failed on any rank, every rank
  // throws AgreedFailure (and open_file closes what it opened). An error of
  // the process group during the agreement passes through unchanged; open_file
  // closes its descriptor on that path too, since no caller could.
  int open_file(const std::string& path, int flags, int mode);
  void close_file(int fd);
  void sync_file(int fd);

  // Writes all `length` bytes at `offset`, continuing after short writes.
  void write_at(int fd, const void* data, unsigned long length, long offset);

 private:
  int rank_;
  int world_size_;
  c10::intrusive_ptr<ProcessGroupUCX> pg_;
};

// Creates a TCP store at host:port (served by rank 0, expecting world_size
// workers) and this rank's context over it.
ORBEL_API std::shared_ptr<IOContext> make_tcp_io_context(const std::string& host,
                                                         int port, int rank,
                                                         int world_size);

}  // namespace orbel
