#pragma once

#include <string>
#include <vector>

#include <torch/csrc/distributed/c10d/Store.hpp>

namespace orbel::ucx {

// How the ranks of one process group find each other's worker addresses in
// the store.
//
// Each group made over a store gets a key space of its own: the ranks count
// their arrivals on one shared counter, and since a group is complete before
// any of its ranks can arrive for the next one, arrival / size numbers the
// groups alike on every rank.
class Rendezvous {
 public:
  Rendezvous(c10d::Store& store, int rank, int size);

  // Publishes our address and returns every rank's, in rank order.
  std::vector<std::string> exchange(const std::string& own_address);
  // Removes our address; call once every peer has connected to us.
  void retract();

 private:
  std::string address_key(int rank) const;

  c10d::Store& store_;
  int rank_;
  int size_;
  std::string key_space_;
};

}  // namespace orbel::ucx
