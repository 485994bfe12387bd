#include "rendezvous.hpp"

namespace orbel::ucx {
namespace {
constexpr const char* kArrivals = "orbel/ucx/arrivals";
}

Rendezvous::Rendezvous(c10d::Store& store, int rank, int size)
    : store_(store), rank_(rank), size_(size) {
  const int64_t arrival = store_.add(kArrivals, 1) - 1;
  key_space_ = "orbel/ucx/group" + std::to_string(arrival / size_) + "/";
}

std::string Rendezvous::address_key(int rank) const {
  return key_space_ + "address/" + std::to_string(rank);
}

std::vector<std::string> Rendezvous::exchange(const std::string& own_address) {
  store_.set(address_key(rank_), std::vector<uint8_t>(own_address.begin(), own_address.end()));
  std::vector<std::string> addresses(size_);
  for (int r = 0; r < size_; ++r) {
    if (r == rank_) {
      addresses[r] = own_address;
      continue;
    }
    const std::vector<uint8_t> bytes = store_.get(address_key(r));
    addresses[r].assign(bytes.begin(), bytes.end());
  }
  return addresses;
}

void Rendezvous::retract() {
  // Only tidying: every peer is connected by now, and the store's server
  // (rank 0's process) may already be gone.
  try {
    store_.deleteKey(address_key(rank_));
  } catch (const std::exception&) {
  }
}

}  // namespace orbel::ucx
