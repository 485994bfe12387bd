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
// connects to every rank, itself included. Point-to-point messages are
// matched by peer and tag; collectives are matched by their order and kept
// in a tag space of their own, so no user tag can collide with them.
//
// Every operation returns a work handle whose wait() drives UCX progress;
// a waiting thread spins briefly and then sleeps on the worker's wake-up
// descriptor. A failed operation, or the death of a peer it depends on,
// makes wait() throw with the peer rank and the UCX status.
//
// Supported: send/recv of one dense CPU tensor, allreduce (SUM, PRODUCT,
// MIN, MAX on integer and floating CPU tensors) and barrier. Everything else
// keeps c10d's "not supported" behaviour.
class ORBEL_API ProcessGroupUCX : public c10d::Backend {
 public:
  ProcessGroupUCX(c10::intrusive_ptr<c10d::Store> store, int rank, int size);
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
  c10::intrusive_ptr<c10d::Store> store_;
  std::shared_ptr<ucx::Communicator> comm_;
};

}  // namespace orbel
