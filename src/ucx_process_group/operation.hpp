#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/SmallVector.h>

#include "operation_label.hpp"
#include "port.hpp"
#include "transfer.hpp"

namespace orbel::ucx {

// One process-group operation as a sequence of rounds. The transfers of a
// round are posted together; when all have completed, the round's closing
// step runs (a reduction, a length check) and the next round is posted.
// Point-to-point operations are one round, collectives a few. A schedule
// is built in the constructor: add_round() opens a round, and each
// add_send / add_recv after it belongs to that round.
class Operation {
 public:
  struct Round {
    size_t first = 0;  // its transfers: [first, first + count) of transfers()
    size_t count = 0;
    std::function<void()> on_complete;
    // Runs once the round's transfers are posted, while they move: this
    // rank's own share of the work (copying its own part).
    std::function<void()> meanwhile;
  };

  // A collective (`collective` set) depends on every rank through its
  // schedule; a point-to-point operation only on its own peer.
  Operation(OperationLabel label, bool collective);
  virtual ~Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Moves the operation on as far as it can without waiting.
  void advance(Port& port);
  // Peers were lost or have left (learnt together, in that order): fails
  // the operation if that matters to it, naming the likeliest cause.
  void on_peers_absent(Port& port, const std::vector<int>& peers);
  // Withdraws the receives still posted (at shutdown).
  void cancel(Port& port);
  // Answers, unread, the offers its receives took and will not read now
  // that it has finished: their senders hold their bytes until answered.
  void decline_offers(Port& port);
  // Lets its waiting collective receives take the message that their
  // sender made in a form they do not look for, because the tensors' sizes
  // differ between the ranks (an offer to a small receive, which matches
  // its own message's tag only; a message that went through UCX to a
  // receive waiting on a ring in shared memory, or the other way), so that
  // they fail naming both sizes instead of waiting for good. True if one
  // was.
  bool widen_for_offers(Port& port);
  // Fails it now with `message` (a timeout, a broken group), withdrawing its
  // receives.
  void abandon(Port& port, const std::string& message) { fail(port, message); }

  // Safe to read without the communicator's lock: once it reads true, the
  // error and the received bytes are visible too, and never change again.
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  bool succeeded() const { return finished() && !error_; }
  // True while UCX still holds a transfer of ours (after a failure, until
  // the cancelled or failed requests have come back).
  bool in_flight() const;
  std::exception_ptr error() const { return error_; }
  std::string description() const { return label_.text(); }
  const OperationLabel& label() const { return label_; }
  // The peer whose absence failed it, or -1.
  int failed_for_absent_peer() const { return absent_cause_; }
  // Why it failed, without naming the operation ("timed out after 100
  // ms"); empty while it has not.
  std::string failure_cause() const;
  // The whole text of its error, without the prefix.
  const std::string& failure() const { return failure_; }
  // Whether it is a point-to-point operation with `peer`.
  bool point_to_point_with(int peer) const {
    return !collective_ && !transfers_.empty() && transfers_[0].peer == peer;
  }
  // Its offered send to `peer` (with `tag`, when given) that no answer has
  // closed yet, or null.
  Transfer* open_offer(int peer, std::optional<ucp_tag_t> tag) {
    for (Transfer& t : transfers_) {
      if (t.offered && !t.offer_closed && t.peer == peer && (!tag || t.tag == *tag)) return &t;
    }
    return nullptr;
  }
  // The peers whose messages its current round still waits for (or, when
  // it waits for none, those that have not yet taken its own).
  std::vector<int> awaited_peers() const;
  // Every transfer, in the order the schedule made them.
  c10::ArrayRef<Transfer> transfers() const { return transfers_; }
  // The same, for the communicator to move a posted receive from one path
  // to another (UCX, a ring in shared memory) before its message comes.
  c10::SmallVectorImpl<Transfer>& transfers_to_move() { return transfers_; }
  // Its number among the collectives, or -1 for point-to-point.
  int64_t collective_sequence() const {
    return collective_ ? static_cast<int64_t>(label_.sequence) : -1;
  }

  // Adds a last step that runs once every transfer has completed (copying
  // results into the caller's tensors); call before the operation starts.
  void finally(std::function<void()> step) { add_round().on_complete = std::move(step); }

  // A tensor UCX reads or writes; held until the operation is done with
  // it, even when its work handle is dropped early.
  // A tensor held already, or set as the result, is not held twice: each
  // reference is an atomic count to take and to drop on the hot path. Only
  // a few are searched; on a large group's lists a second reference costs
  // less than the search would.
  void hold(const at::Tensor& tensor) {
    if (held_.size() + result_.size() <= kSearchedHolds && holds(tensor)) return;
    held_.push_back(tensor);
  }
  // What the work handle's result() gives: the tensors set as the result,
  // or else those held. Results are held too: set them first, and hold()
  // skips them.
  void set_result(c10::ArrayRef<at::Tensor> tensors) { result_.assign(tensors.begin(), tensors.end()); }
  std::vector<at::Tensor> tensors() const {
    if (!result_.empty()) return std::vector<at::Tensor>(result_.begin(), result_.end());
    return std::vector<at::Tensor>(held_.begin(), held_.end());
  }

 protected:
  Transfer& add_send(int peer, const void* buffer, size_t length, ucp_tag_t tag);
  Transfer& add_recv(int peer, void* buffer, size_t length, ucp_tag_t tag);
  Round& add_round();
  Round& last_round() { return rounds_.back(); }

 private:
  static constexpr size_t kSearchedHolds = 8;
  bool holds(const at::Tensor& tensor) const {
    const auto same = [&](const at::Tensor& t) { return t.is_same(tensor); };
    return std::any_of(held_.begin(), held_.end(), same) ||
           std::any_of(result_.begin(), result_.end(), same);
  }
  void on_peer_absent(Port& port, int peer);
  // A receive that an offer to read its message matched.
  static bool offered_receive(const Transfer& t);
  bool begin(Port& port, Transfer& t);
  bool round_complete(Port& port);
  void fail(Port& port, const std::string& message);
  void fail_for_absence(Port& port, int peer);
  // For a receive from any rank: every other rank is lost or has left.
  bool no_sender_left(Port& port) const;
  void fail_for_no_sender(Port& port);

  OperationLabel label_;
  bool collective_;
  // Inline room for what a call on a few tensors holds (an input, its
  // output, a staged twin): no allocation for them on the hot path.
  c10::SmallVector<at::Tensor, 4> held_;
  c10::SmallVector<at::Tensor, 2> result_;
  // Complete before the first post, so the addresses that UCX's callbacks
  // hold stay put. Inline room for a point-to-point operation or a small
  // collective: no allocation on the hot path.
  c10::SmallVector<Transfer, 2> transfers_;
  c10::SmallVector<Round, 1> rounds_;
  size_t current_ = 0;
  std::atomic<bool> finished_{false};
  int absent_cause_ = -1;
  std::exception_ptr error_;
  std::string failure_;  // the error's text, without the prefix
};

}  // namespace orbel::ucx
