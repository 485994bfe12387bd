/*
 * Builds an IOContext over a TCP store through which the ranks meet: rank 0 hosts the server and
 * the other ranks connect to it as clients.
 */
#include <orbel/io_context.hpp>

#include <chrono>
#include <cstdint>

#include <torch/csrc/distributed/c10d/TCPStore.hpp>

namespace orbel {

namespace {
// Five minutes.
constexpr std::chrono::milliseconds kStoreTimeout{300000};
}

std::shared_ptr<IOContext> make_tcp_io_context(const std::string& host, int port, int rank,
                                               int world_size) {
  c10d::TCPStoreOptions options;
  options.port = static_cast<std::uint16_t>(port);
  options.isServer = rank == 0;
  options.numWorkers = static_cast<std::size_t>(world_size);
  // Together with numWorkers, this makes the server on rank 0 wait during construction until that
  // many ranks have joined, at most for the timeout.
  options.waitWorkers = true;
  options.timeout = kStoreTimeout;
  options.multiTenant = false;
  options.masterListenFd = std::nullopt;
  options.useLibUV = true;

  c10::intrusive_ptr<c10d::TCPStore> store = c10::make_intrusive<c10d::TCPStore>(host, options);
  // The context hands its reference on to the process group; ours goes
  // when we return.
  return std::make_shared<IOContext>(c10::intrusive_ptr<c10d::Store>(store), rank, world_size);
}

}  // namespace orbel
