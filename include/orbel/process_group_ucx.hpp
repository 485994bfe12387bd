#pragma once

#include <chrono>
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
// Ranks meet through the store: each publishes its UCP worker address, and
// reads a peer's address and connects to it only when it first needs that
// peer. The constructor ends with a barrier, so every rank is known to be
// there and reachable when it returns; in it each rank talks to O(log N)
// partners, and so store traffic and connections grow as N log N across
// the group rather than N squared. A rank that connects to a new peer later
// reads the store again: a first contact needs the store (with TCPStore,
// rank 0's store object serves it; the group holds its store). Once the
// store is gone, a first contact fails at once saying so; peers already
// connected go on talking. What a rank reads from the store
// is checked before UCX sees it: a value that is damaged, stale, foreign, or
// published for another rank, group size or UCX version makes the
// constructor throw std::runtime_error naming the rank and the problem, as
// do two processes given the same rank and ranks that disagree on the size
// (found within seconds). A rank that cannot set up UCX says why through
// the store, and the others fail at once with its cause. A rank that never
// arrives ends the wait at the store's time limit, naming the missing
// ranks.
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
// UCX's settings. Unless UCX_SYSV_SEG_SIZE or UCX_MM_SEG_SIZE is set, the
// first group sets UCX_SYSV_SEG_SIZE=32832 in the process's environment
// (UCX reads one transport's settings only from there): larger SysV
// shared-memory segments move large messages faster. Child processes
// inherit it.
//
// Threads. Any thread may start operations and wait on, test or query any
// work handle. Collectives are still matched across ranks by the order in
// which each rank starts them, so threads that start collectives on one
// group order those starts themselves.
//
// Failures. A collective that fails on one rank (a length that does not
// match, a time limit, a lost peer) fails on every rank of the group,
// naming that rank and the cause ("allreduce #3 failed on rank 1: ..."),
// and breaks the group for collectives: every later one fails at once,
// saying why; make a new group. Point-to-point with healthy peers goes on.
//
// Time limits. Every operation has one: its call's (the timeout of the
// collective's options, when set), else the group's (Options::
// default_timeout, or what setTimeout() set since; torch passes the timeout
// given to init_process_group or new_group). It runs from the call, and an
// operation waited on past it fails, as Gloo's do: wait() with kNoTimeout
// or kUnsetTimeout, a future's waiters, and isCompleted() all end there.
// wait(timeout) with a positive timeout waits that long instead. An
// operation that runs out fails naming itself, its number among the
// collectives, the limit and the ranks it still waited for, and is
// cancelled: a receive given up on before its message came never takes a
// later message. A send already started, or a receive whose message UCX
// had already begun to take, cannot be taken back: the time limit then
// breaks the pair of ranks instead, and tells the peer. Every send or
// receive between the two after that news fails on both sides, naming why
// (a receive the peer had already posted may still take the message whole;
// the given-up receive's tensor may still be written: do not reuse it). A
// limit of zero waits as long as it takes.
//
// Leaving. Destroying the group is a clean departure, also while work
// handles live on (their unfinished operations fail, saying the group was
// destroyed first): it first makes sure its last messages have arrived and
// tells every peer it is connected to how many collectives it finished.
// Peers still inside a collective it had done its part in finish it; what
// needs it afterwards fails saying it has left; a receive still takes a
// message it sent before it left.
//
// Supported, on dense CPU tensors (non-contiguous ones are staged through
// contiguous copies): send/recv, also from any rank; broadcast; allreduce, its coalesced form,
// reduce and reduce_scatter (SUM, PRODUCT, MIN, MAX on integer, bool and
// floating tensors; BAND, BOR, BXOR on integer and bool ones; AVG, as a
// sum divided by the group's size, and PREMUL_SUM, with a number or a
// one-element tensor as its factor, on floating ones);
// allgather, its coalesced and flat forms; gather; scatter; alltoall and
// alltoall_base with uneven splits; barrier. Every work handle offers a
// future, and is profiled as "orbel:<call>" ("orbel:all_reduce") with its
// input shapes when torch's profiler runs. getSequenceNumberForGroup() is
// the number of collectives started, which torch's debug mode
// (TORCH_DISTRIBUTED_DEBUG=DETAIL) compares across ranks. A call's tensors
// are checked before anything is sent, and
// throw std::invalid_argument naming the operation and the argument; a
// size that differs between ranks fails the collective on every rank,
// naming the peer. allreduce also sums one sparse COO tensor per rank
// (SUM only), as Gloo does: inside the call, and the coalesced sum replaces
// the tensor in place; ranks whose tensors differ in size or element type
// all fail alike, naming the first that differs from rank 0, and the group
// goes on.
class ORBEL_API ProcessGroupUCX : public c10d::Backend {
 public:
  // Everything that can be tuned, in one place; the defaults suit the
  // I/O context. Every rank of a group passes the same group name.
  struct Options {
    // Tells this group's keys in the store apart from other groups'; needed
    // when groups are built at the same time over one store.
    std::string group_name;
    // The group's time limit for an operation (see "Time limits"); zero:
    // none.
    std::chrono::milliseconds default_timeout{0};
    // How often UCX checks that a connected peer is still alive: a killed
    // rank is found within about this. UCX_KEEPALIVE_INTERVAL, when set in
    // the environment, wins.
    std::chrono::milliseconds keepalive_interval{1000};
    // A waiting thread polls flat out for `spin_budget`, then polls while
    // yielding its core until UCX has reported nothing for `yield_budget`
    // (ranks that share a core get to answer, and a large message keeps
    // moving), then sleeps on the worker's wake-up descriptor, waking at
    // least every `max_sleep` to keep error detection going. When the
    // group has more ranks on this host than the cores they may run on
    // together (their CPU affinities), it skips the flat-out polling: the
    // rank it waits for may need its core.
    std::chrono::microseconds spin_budget{20};
    std::chrono::microseconds yield_budget{2000};
    std::chrono::milliseconds max_sleep{100};
    // How long a departing rank waits for its last messages and goodbyes
    // to go out, for transfers it gave up on to finish (a connection that
    // still has one is then closed at once), and for each closing
    // connection.
    std::chrono::milliseconds shutdown_grace{2000};
    // How long a peer whose connection failed is given for its goodbye to
    // arrive before it counts as lost: between machines, a departing
    // rank's closed connection can be seen before its goodbye, which
    // travels on another.
    std::chrono::milliseconds loss_grace{500};
  };

  // Throws std::invalid_argument for a null store (before anything else),
  // a size below 1, a rank outside [0, size), or a negative time in the
  // options (or a keep-alive or longest sleep of zero).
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
  // Takes the first message under `tag` from any rank; the work handle's
  // sourceRank() names the sender once it has completed.
  c10::intrusive_ptr<c10d::Work> recvAnysource(std::vector<at::Tensor>& tensors,
                                               int tag) override;
  c10::intrusive_ptr<c10d::Work> allreduce(
      std::vector<at::Tensor>& tensors,
      const c10d::AllreduceOptions& opts = c10d::AllreduceOptions()) override;
  c10::intrusive_ptr<c10d::Work> allreduce_coalesced(
      std::vector<at::Tensor>& tensors,
      const c10d::AllreduceCoalescedOptions& opts = c10d::AllreduceCoalescedOptions()) override;
  c10::intrusive_ptr<c10d::Work> broadcast(
      std::vector<at::Tensor>& tensors,
      const c10d::BroadcastOptions& opts = c10d::BroadcastOptions()) override;
  c10::intrusive_ptr<c10d::Work> reduce(
      std::vector<at::Tensor>& tensors,
      const c10d::ReduceOptions& opts = c10d::ReduceOptions()) override;
  c10::intrusive_ptr<c10d::Work> allgather(
      std::vector<std::vector<at::Tensor>>& outputTensors, std::vector<at::Tensor>& inputTensors,
      const c10d::AllgatherOptions& opts = c10d::AllgatherOptions()) override;
  c10::intrusive_ptr<c10d::Work> _allgather_base(
      at::Tensor& outputBuffer, at::Tensor& inputBuffer,
      const c10d::AllgatherOptions& opts = c10d::AllgatherOptions()) override;
  c10::intrusive_ptr<c10d::Work> allgather_coalesced(
      std::vector<std::vector<at::Tensor>>& outputTensorLists,
      std::vector<at::Tensor>& inputTensors,
      const c10d::AllgatherOptions& opts = c10d::AllgatherOptions()) override;
  c10::intrusive_ptr<c10d::Work> allgather_into_tensor_coalesced(
      std::vector<at::Tensor>& outputs, std::vector<at::Tensor>& inputs,
      const c10d::AllgatherOptions& opts = c10d::AllgatherOptions()) override;
  c10::intrusive_ptr<c10d::Work> gather(
      std::vector<std::vector<at::Tensor>>& outputTensors, std::vector<at::Tensor>& inputTensors,
      const c10d::GatherOptions& opts = c10d::GatherOptions()) override;
  c10::intrusive_ptr<c10d::Work> scatter(
      std::vector<at::Tensor>& outputTensors, std::vector<std::vector<at::Tensor>>& inputTensors,
      const c10d::ScatterOptions& opts = c10d::ScatterOptions()) override;
  c10::intrusive_ptr<c10d::Work> reduce_scatter(
      std::vector<at::Tensor>& outputTensors, std::vector<std::vector<at::Tensor>>& inputTensors,
      const c10d::ReduceScatterOptions& opts = c10d::ReduceScatterOptions()) override;
  c10::intrusive_ptr<c10d::Work> _reduce_scatter_base(
      at::Tensor& outputBuffer, at::Tensor& inputBuffer,
      const c10d::ReduceScatterOptions& opts = c10d::ReduceScatterOptions()) override;
  c10::intrusive_ptr<c10d::Work> alltoall_base(
      at::Tensor& outputBuffer, at::Tensor& inputBuffer, std::vector<int64_t>& outputSplitSizes,
      std::vector<int64_t>& inputSplitSizes,
      const c10d::AllToAllOptions& opts = c10d::AllToAllOptions()) override;
  c10::intrusive_ptr<c10d::Work> alltoall(
      std::vector<at::Tensor>& outputTensors, std::vector<at::Tensor>& inputTensors,
      const c10d::AllToAllOptions& opts = c10d::AllToAllOptions()) override;
  c10::intrusive_ptr<c10d::Work> barrier(
      const c10d::BarrierOptions& opts = c10d::BarrierOptions()) override;

  // The group's time limit from now on, for operations started later;
  // zero: none. Throws std::invalid_argument for a negative one.
  void setTimeout(std::chrono::milliseconds timeout) override;
  // Nothing to agree on: every rank counts its collectives from the group's
  // start.
  void setSequenceNumberForGroup() override;
  uint64_t getSequenceNumberForGroup() override;

  // Connects to these ranks now, fetching the addresses of those not yet
  // connected in one store request; a rank that is about to talk to many
  // peers (the root of a broadcast) saves a request per peer. Without it a
  // rank connects to a peer the first time an operation needs it. Throws
  // std::runtime_error if an address cannot be had.
  void connect(const std::vector<int>& ranks);
  // How many ranks, itself included, this rank holds a connection to.
  int connected_ranks() const;

 private:
  // Held for the group's life: with a TCP store, rank 0's store object is
  // the server that every other rank reaches.
  c10::intrusive_ptr<c10d::Store> store_;
  std::shared_ptr<ucx::Communicator> comm_;

  c10::intrusive_ptr<c10d::Work> run_allgather(std::vector<at::Tensor>& inputs,
                                               std::vector<std::vector<at::Tensor>>& outputs,
                                               c10d::OpType type,
                                               std::chrono::milliseconds timeout);
};

}  // namespace orbel
