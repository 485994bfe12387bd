#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "operation.hpp"
#include "scratch_pool.hpp"
#include "tag_layout.hpp"

namespace orbel::ucx {

// A run of bytes an algorithm sends from or receives into.
struct ByteSpan {
  void* data = nullptr;
  size_t bytes = 0;
};

// A collective whose schedule is built from outside by an algorithm (one
// file of rounds each): the algorithm opens rounds, adds this rank's sends
// and receives to them, and says what runs when a round completes. Tags
// carry the collective's sequence and a step number, which tells apart
// the messages one sender sends one receiver within the collective.
class Collective final : public Operation {
 public:
  Collective(OperationLabel::Kind kind, int rank, int size, uint32_t sequence)
      : Operation({kind, -1, 0, sequence}, true), rank_(rank), size_(size), sequence_(sequence) {}

  int rank() const { return rank_; }
  int size() const { return size_; }

  void round() { add_round(); }
  // Runs when the transfers of the round opened last have all completed.
  void then(std::function<void()> step) { last_round().on_complete = std::move(step); }
  // Runs once the transfers of the round opened last are posted, while
  // they move.
  void meanwhile(std::function<void()> step) { last_round().meanwhile = std::move(step); }
  void send(int to, ByteSpan span, uint32_t step = 0) {
    add_send(to, span.data, span.bytes, collective_tag(rank_, label().kind, sequence_, step)).through_ucx =
        sends_through_ucx_;
  }
  // The sends added from now on go as UCX sends them below the pull
  // limit, never as offers (see memory_pull.hpp).
  void send_through_ucx() { sends_through_ucx_ = true; }
  void recv(int from, ByteSpan span, uint32_t step = 0) {
    add_recv(from, span.data, span.bytes, collective_tag(from, label().kind, sequence_, step));
  }
  // Memory owned by the operation, given back with it.
  void* scratch(size_t bytes) {
    scratch_.push_back(ScratchPool::take(bytes));
    return scratch_.back().get();
  }

 private:
  int rank_;
  int size_;
  uint32_t sequence_;
  bool sends_through_ucx_ = false;
  std::vector<ScratchPool::Block> scratch_;
};

}  // namespace orbel::ucx
