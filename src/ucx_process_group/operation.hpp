#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "operation_label.hpp"
#include "transfer.hpp"

namespace orbel::ucx {

class Communicator;
class Worker;

// One process-group operation as a sequence of rounds. The transfers of a
// round are posted together; when all have completed, the round's closing
// step runs (a reduction, a length check) and the next round is posted.
// Point-to-point operations are one round, collectives a few.
class Operation {
 public:
  struct Round {
    std::vector<Transfer*> transfers;
    std::function<void()> on_complete;
  };

  // `needs_every_peer`: a collective fails as soon as any rank is lost;
  // a point-to-point operation only when its own peer is.
  Operation(OperationLabel label, bool needs_every_peer);
  virtual ~Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Moves the operation on as far as it can without waiting.
  void advance(Communicator& comm);

  bool finished() const { return finished_; }
  // True while UCX still holds a transfer of ours (after a failure, until
  // the cancelled or failed requests have come back).
  bool in_flight() const;
  std::exception_ptr error() const { return error_; }
  std::string description() const { return label_.text(); }

  // The tensors UCX reads or writes; held until the operation is done with
  // them, even when its work handle is dropped early.
  void hold(std::vector<at::Tensor> tensors) { tensors_ = std::move(tensors); }
  const std::vector<at::Tensor>& tensors() const { return tensors_; }

  // Withdraws the receives still posted (at shutdown).
  void cancel(Worker& worker);

  // Fails the operation if it depends on `peer`, which was lost.
  void on_peer_lost(Communicator& comm, int peer, const std::string& reason);

 protected:
  Transfer& add_send(int peer, const void* buffer, size_t length, ucp_tag_t tag);
  Transfer& add_recv(int peer, void* buffer, size_t length, ucp_tag_t tag);
  Round& add_round();
  void fail(Communicator& comm, const std::string& message);

 private:
  bool round_complete(Communicator& comm);
  bool depends_on(int peer) const;

  OperationLabel label_;
  bool needs_every_peer_;
  std::vector<at::Tensor> tensors_;
  std::deque<Transfer> transfers_;  // stable addresses for UCX callbacks
  std::vector<Round> rounds_;
  size_t current_ = 0;
  bool finished_ = false;
  std::exception_ptr error_;
};

}  // namespace orbel::ucx
