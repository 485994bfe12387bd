#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "operation_label.hpp"
#include "port.hpp"
#include "transfer.hpp"

namespace orbel::ucx {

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

  // A collective (`collective` set) depends on every rank through its
  // schedule; a point-to-point operation only on its own peer.
  Operation(OperationLabel label, bool collective);
  virtual ~Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Moves the operation on as far as it can without waiting.
  void advance(Port& port);
  // A peer was lost or has left: fails the operation if that matters to it.
  void on_peer_absent(Port& port, int peer);
  // Withdraws the receives still posted (at shutdown).
  void cancel(Port& port);
  // Fails it now with `message` (a timeout, a broken group), withdrawing its
  // receives.
  void abandon(Port& port, const std::string& message) { fail(port, message); }

  bool finished() const { return finished_; }
  bool succeeded() const { return finished_ && !error_; }
  // True while UCX still holds a transfer of ours (after a failure, until
  // the cancelled or failed requests have come back).
  bool in_flight() const;
  std::exception_ptr error() const { return error_; }
  std::string description() const { return label_.text(); }
  // The peer whose absence failed it, or -1.
  int failed_for_absent_peer() const { return absent_cause_; }
  // Every transfer, in the order the schedule made them.
  const std::deque<Transfer>& transfers() const { return transfers_; }
  // Its number among the collectives, or -1 for point-to-point.
  int64_t collective_sequence() const {
    return collective_ ? static_cast<int64_t>(label_.sequence) : -1;
  }

  // The tensors UCX reads or writes; held until the operation is done with
  // them, even when its work handle is dropped early.
  void hold(std::vector<at::Tensor> tensors) { tensors_ = std::move(tensors); }
  const std::vector<at::Tensor>& tensors() const { return tensors_; }

 protected:
  Transfer& add_send(int peer, const void* buffer, size_t length, ucp_tag_t tag);
  Transfer& add_recv(int peer, void* buffer, size_t length, ucp_tag_t tag);
  Round& add_round();

 private:
  bool begin(Port& port, Transfer& t);
  bool round_complete(Port& port);
  void fail(Port& port, const std::string& message);
  void fail_for_absence(Port& port, int peer);

  OperationLabel label_;
  bool collective_;
  std::vector<at::Tensor> tensors_;
  std::deque<Transfer> transfers_;  // stable addresses for UCX callbacks
  std::vector<Round> rounds_;
  size_t current_ = 0;
  bool finished_ = false;
  int absent_cause_ = -1;
  std::exception_ptr error_;
};

}  // namespace orbel::ucx
