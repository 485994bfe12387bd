#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <torch/csrc/distributed/c10d/Store.hpp>

#include "operation.hpp"
#include "worker.hpp"

namespace orbel::ucx {

// The UCX side of one process group: the worker, an endpoint to every rank,
// and the operations in progress. All UCX calls happen under one mutex, so
// work handles may be waited on from any thread.
class Communicator {
 public:
  Communicator(c10d::Store& store, int rank, int size, const std::string& group_name);
  ~Communicator();
  Communicator(const Communicator&) = delete;
  Communicator& operator=(const Communicator&) = delete;

  int rank() const { return rank_; }
  int size() const { return size_; }

  // Posts the operation's first round and keeps it moving until it is done.
  std::shared_ptr<Operation> start(std::unique_ptr<Operation> op);
  // The collectives' common order; every rank numbers them alike.
  uint32_t next_collective_sequence() { return ++collective_sequence_; }

  // Blocks until `op` has finished or `timeout` (0: none) has passed; spins
  // briefly, then sleeps on the worker's wake-up descriptor. Returns false
  // on timeout. Does not throw the operation's error.
  bool wait(const Operation& op, std::chrono::milliseconds timeout);
  // One round of progress without blocking.
  bool test(const Operation& op);

  // Used by operations, with the mutex held.
  Worker& worker() { return *worker_; }
  ucp_ep_h endpoint(int peer) const { return peers_[peer].endpoint; }
  ucs_status_t peer_failure(int peer) const { return peers_[peer].failure; }
  int first_lost_peer() const;  // -1 when every peer is alive

 private:
  struct Peer {
    Communicator* owner = nullptr;
    int rank = -1;
    ucp_ep_h endpoint = nullptr;
    ucs_status_t failure = UCS_OK;
  };
  static void on_endpoint_error(void* arg, ucp_ep_h ep, ucs_status_t status);

  void connect(c10d::Store& store, const std::string& group_name);
  void shutdown();
  void progress_locked();
  void sleep_until_event(std::chrono::milliseconds limit);

  const int rank_;
  const int size_;
  std::mutex mutex_;
  std::unique_ptr<Worker> worker_;
  std::vector<Peer> peers_;
  std::vector<std::shared_ptr<Operation>> active_;
  std::vector<int> newly_lost_;
  uint32_t collective_sequence_ = 0;
};

}  // namespace orbel::ucx
