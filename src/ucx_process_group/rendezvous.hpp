#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <torch/csrc/distributed/c10d/Store.hpp>

namespace orbel::ucx {

// How the ranks of one process group find each other's worker addresses in
// the store.
//
// Every rank publishes its address when it joins; a rank reads a peer's
// address only when it first needs that peer, several at once where it can,
// so a group's store traffic grows with the peers each rank talks to, not
// with the square of its size.
//
// Key spaces. Groups are told apart by their name and their size: the keys
// of a group live under "<name>/size<N>/epoch<E>/", where E counts the
// groups of that name and size made so far. Every rank reads E on arrival
// and then counts itself in; rank 0 waits until every rank has counted
// itself in and moves E on before it takes part in the group's first
// collective, so no rank leaves the constructor before it, and the ranks of
// the next group of that size read the next value. Groups of other sizes or
// other member sets never touch that counter, so unnamed groups may be made
// one after another in any sequence of sizes and member sets. Groups made at
// the same time over one store need different names.
//
// In a key space each rank claims its rank with compareSet before it
// publishes its address: a second process given the same rank finds the
// claim taken. A failing rank marks the key space as abandoned, which the
// others notice while they wait and ranks that arrive later at once; the
// counter stays, so a new attempt over the same store needs a new name.
// Ranks that disagree on the size land in different key spaces; each rank
// also notes under "<name>/rank<R>" which group it is joining, which is how
// a waiting rank finds a peer stuck in a group of another size.
//
// Not thread-safe: the communicator fetches one batch at a time.
class Rendezvous {
 public:
  Rendezvous(c10d::Store& store, int rank, int size, const std::string& group_name);

  // Claims our rank and publishes our address. Throws std::runtime_error
  // naming the rank and the problem.
  void join(const std::string& own_address);
  // This rank cannot take part (it could not set up UCX): marks the group
  // abandoned with `reason`, so that the others fail now, naming it,
  // rather than wait for it until the store's time limit. Best effort;
  // never throws.
  void give_up(const std::string& reason) noexcept;
  // The addresses of `peers` (other ranks), in that order, once each has
  // published one, each checked (read_address_frame) before it is
  // returned: one store request for all of them when they are there.
  // While it waits it calls `between_polls`. Throws std::runtime_error
  // naming the rank and the problem.
  std::vector<std::string> fetch(const std::vector<int>& peers,
                                 const std::function<void()>& between_polls);
  // Rank 0: waits until every rank has joined, then moves the group
  // counter on.
  void await_everyone(const std::function<void()>& between_polls);
  // How many ranks of the group run on this host; all of them once every
  // rank has joined. Never throws: without the store, those that had
  // joined when this one did.
  int64_t ranks_on_this_host();
  // How many cores the group's ranks on this host may run on, together
  // (see host_cores.hpp); all of them once every rank has joined. Never
  // throws: without the store, those this rank may run on.
  int cores_of_this_host();

 private:
  struct Stuck {
    std::string where;
    std::chrono::steady_clock::time_point since;
  };
  // How a wait for ranks goes on: polled with growing pauses, with a look
  // for trouble now and then.
  class Poll;

  std::string address_key(int rank) const;
  std::string claim_key(int rank) const;
  int64_t read_epoch(int size);
  // The key space of the group now being formed at our size.
  void enter_key_space();
  void claim_rank();
  void await_addresses(std::vector<int> missing, const std::function<void()>& between_polls);
  void look_for_trouble(const std::vector<int>& missing);
  bool in_unfinished_group_without_us(int peer, int* peer_size);
  [[noreturn]] void not_arrived(const std::vector<int>& missing, int64_t more);
  void abandon(std::string reason);
  [[noreturn]] void fail(const std::string& problem);

  c10d::Store& store_;
  const int rank_;
  const int size_;
  const std::string name_space_;  // every key of this group name
  int64_t epoch_ = -1;
  std::string key_space_;         // this group's keys
  std::string identity_;          // this process's claim
  std::string host_key_;          // counts the ranks on this host
  int64_t ranks_here_at_join_ = 1;  // its count when this rank joined
  std::string own_cpus_;          // the CPUs this rank may run on
  std::map<int, Stuck> stuck_;    // peers seen in a group of another size
};

}  // namespace orbel::ucx
