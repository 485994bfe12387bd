#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "address_frame.hpp"
#include "control_channel.hpp"

namespace orbel::ucx {

// A connection is made by the rank that first needs it, but a rank says
// goodbye only over its own connections: a peer that was connected to and
// never talked back would leave without a word, and we would take its
// departure for a loss. So the rank that connects sends its framed address
// along, and the peer connects back.
struct ConnectBackRequest {
  uint32_t length = 0;  // of the frame
  uint32_t reserved = 0;
  unsigned char frame[4088] = {};
};

class ConnectBack {
 public:
  ConnectBack(int rank, int size) : rank_(rank), size_(size) {}

  // Asks the peer behind `ep` to connect back to us. A worker address too
  // long for the request (none seen in practice) is not sent: the peer then
  // stays without a connection back, as before it could have one.
  void ask(Worker& worker, ucp_ep_h ep) {
    if (request_.length == 0) {
      const std::vector<uint8_t> frame = make_address_frame(worker.address(), rank_, size_);
      if (frame.size() > sizeof(request_.frame)) return;
      std::memcpy(request_.frame, frame.data(), frame.size());
      request_.length = static_cast<uint32_t>(frame.size());
    }
    sender_.send(worker, ep, control_tag(rank_, ControlKind::connect_back), request_);
  }

  // `on_request(int sender, const std::string& worker_address)`, for each
  // request whose frame checks out as the sender's; others are dropped, as
  // UCX must never see an address we have not checked.
  template <typename OnRequest>
  void collect(Worker& worker, OnRequest&& on_request) {
    listener_.collect(worker, [&](int sender, const ConnectBackRequest& request) {
      if (sender < 0 || sender >= size_ || sender == rank_) return;
      if (request.length > sizeof(request.frame)) return;
      std::string address;
      try {
        address = read_address_frame(
            std::vector<uint8_t>(request.frame, request.frame + request.length), sender, size_);
      } catch (const std::exception&) {
        return;
      }
      on_request(sender, address);
    });
    sender_.forget_finished();
  }

  void stop(Worker& worker) { listener_.stop(worker); }

 private:
  const int rank_;
  const int size_;
  ConnectBackRequest request_;
  ControlListener<ConnectBackRequest> listener_{ControlKind::connect_back};
  ControlSender sender_;
};

}  // namespace orbel::ucx
