#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <torch/csrc/distributed/c10d/Store.hpp>

namespace orbel::ucx {

// How the ranks of one process group find each other's worker addresses in
// the store.
//
// Key spaces. Groups are told apart by their name and their size: the keys
// of a group live under "<name>/size<N>/epoch<E>/", where E counts the
// groups of that name and size made so far. Every rank reads E on arrival;
// rank 0 moves it on once every rank has claimed its place and before any
// rank can leave the constructor (the handshake needs rank 0), so the ranks
// of the next group of that size read the next value. Groups of other sizes
// or other member sets never touch that counter, so unnamed groups may be
// made one after another in any sequence of sizes and member sets. Groups
// made at the same time over one store need different names.
//
// In a key space each rank claims its rank with compareSet before it
// publishes its address: a second process given the same rank finds the
// claim taken. A failing rank marks the key space as abandoned, which the
// others notice while they wait and ranks that arrive later at once; the
// counter stays, so a new attempt over the same store needs a new name. Ranks that disagree on the size land in different key
// spaces; each rank also notes under "<name>/rank<R>" which group it is
// joining, which is how a waiting rank finds a peer stuck in a group of
// another size.
class Rendezvous {
 public:
  Rendezvous(c10d::Store& store, int rank, int size, const std::string& group_name);

  // Publishes our address and returns every rank's, in rank order, each
  // checked (read_address_frame) before it is returned. Throws
  // std::runtime_error naming the rank and the problem.
  std::vector<std::string> exchange(const std::string& own_address);
  // Removes our address; call once every peer has connected to us.
  void retract();

 private:
  struct Stuck {
    std::string where;
    std::chrono::steady_clock::time_point since;
  };

  std::string address_key(int rank) const;
  int64_t read_epoch(int size);
  void claim_rank();
  void await_addresses();
  void look_for_trouble(const std::vector<int>& missing);
  bool in_unfinished_group_without_us(int peer, int* peer_size);
  void abandon(std::string reason);
  [[noreturn]] void fail(const std::string& problem);

  c10d::Store& store_;
  const int rank_;
  const int size_;
  const std::string name_space_;  // every key of this group name
  int64_t epoch_ = -1;
  std::string key_space_;         // this group's keys
  std::string identity_;          // this process's claim
  std::map<int, Stuck> stuck_;    // peers seen in a group of another size
};

}  // namespace orbel::ucx
