#pragma once

#include <memory>
#include <string>
#include <vector>

#include <torch/csrc/distributed/c10d/Backend.hpp>
#include <torch/csrc/distributed/c10d/Store.hpp>

#include <orbel/export.hpp>

namespace orbel {

namespace ucx {
class Communicator;
}

// A c10d process group over UCX's tagged messages (UCP).
//
// Ranks meet through the store: each publishes its UCP worker address and
// connects to every rank, itself included. What a rank reads from the store
// is checked before UCX sees it: a value that is damaged, stale, foreign, or
// published for another rank, group size or UCX version makes the
// constructor throw std::runtime_error naming the rank and the problem, as
// do two processes given the same rank and ranks that disagree on the size
// (found within seconds). A rank that never arrives ends the wait at the
// store's time limit, naming the missing ranks.
//
// Groups over one store. Groups without a name may be made one after
// another over one store in any sequence of sizes and member sets (each
// group's constructor returns on all its ranks before the next group is
// started). Groups built at the same time over one store need different
// names (Options::group_name); groups with different names never meet. A
// construction that failed leaves its keys marked as abandoned, so that
// its late ranks fail too: build the next attempt under another name or
// over a fresh store. Point-to-point messages are
// matched by peer and tag; collectives are matched by their order and kept
// in a tag space of their own, so no user tag can collide with them.
//
// Every operation returns a work handle whose wait() drives UCX progress;
// a waiting thread spins briefly and then sleeps on the worker's wake-up
// descriptor. A failed operation, or the death of a peer it depends on,
// makes wait() throw with the peer rank and the UCX status.
//
// Threads. Any thread may start operations and wait on, test or query any
// work handle. Collectives are still matched across ranks by the order in
// which each rank starts them, so threads that start collectives on one
// group order those starts themselves.
//
// Time limits. wait(timeout) with a positive timeout that runs out throws,
// naming the operation, its peer and the time waited, and cancels the
// operation: a receive given up on never takes a later message. A
// collective given up on breaks the group for collectives (every later one
// fails at once, saying why; make a new group); point-to-point with healthy
// peers goes on. kNoTimeout waits without limit, and so does kUnsetTimeout.
//
// Leaving. Destroying the group is a clean departure: it first makes sure
// its last messages have arrived and tells every peer how many collectives
// it finished. Peers still inside a collective it had done its part in
// finish it; what needs it afterwards fails saying it has left.
//
// Supported: send/recv of one dense CPU tensor, allreduce (SUM, PRODUCT,
// MIN, MAX on integer and floating CPU tensors) and barrier. Everything else
// keeps c10d's "not supported" behaviour.
class ORBEL_API ProcessGroupUCX : public c10d::Backend {
 public:
  struct Options {
    // Tells this group's keys in the store apart from other groups'; needed
    // when groups are built at the same time over one store. Every rank of
    // a group passes the same name.
    std::string group_name;
  };

  // Throws std::invalid_argument for a null store (before anything else),
  // a size below 1 or a rank outside [0, size).
  ProcessGroupUCX(c10::intrusive_ptr<c10d::Store> store, int rank, int size);
  ProcessGroupUCX(c10::intrusive_ptr<c10d::Store> store, int rank, int size, Options options);
  ~ProcessGroupUCX() override;

  ProcessGroupUCX(const ProcessGroupUCX&) = delete;
  ProcessGroupUCX& operator=(const ProcessGroupUCX&) = delete;

  const std::string getBackendName() const override;

  c10::intrusive_ptr<c10d::Work> send(std::vector<at::Tensor>& tensors,
                                      int dstRank, int tag) override;
  c10::intrusive_ptr<c10d::Work> recv(std::vector<at::Tensor>& tensors,
                                      int srcRank, int tag) override;
  c10::intrusive_ptr<c10d::Work> allreduce(
      std::vector<at::Tensor>& tensors,
      const c10d::AllreduceOptions& opts = c10d::AllreduceOptions()) override;
  c10::intrusive_ptr<c10d::Work> barrier(
      const c10d::BarrierOptions& opts = c10d::BarrierOptions()) override;

 private:
  // Held for the group's life: with a TCP store, rank 0's store object is
  // the server that every other rank reaches.
  c10::intrusive_ptr<c10d::Store> store_;
  std::shared_ptr<ucx::Communicator> comm_;
};

}  // namespace orbel
