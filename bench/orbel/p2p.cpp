// Point-to-point between ranks 0 and 1 (any other rank waits in the fence):
// once through send_bytes/recv_bytes, once through the process group on
// preallocated tensors.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include <orbel/io_context.hpp>
#include <orbel/process_group_ucx.hpp>

#include "common.hpp"

namespace orbel_bench {
namespace {

constexpr int kTag = 7;

void fill(unsigned char* p, std::size_t n, unsigned seed) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(i * 31 + seed);
}

void expect_filled(const unsigned char* p, std::size_t n, unsigned seed,
                   const std::string& what) {
  for (std::size_t i = 0; i < n; i += (n / 64 + 1))
    if (p[i] != static_cast<unsigned char>(i * 31 + seed))
      throw std::runtime_error(what + ": wrong byte at offset " + std::to_string(i));
}

// `send(peer)` and `recv(peer)` move one message of the row's size; `buf`
// is the memory they use.
template <class Send, class Recv>
void p2p_row(Bench& b, const std::string& key, const SizeIters& s, unsigned char* buf,
             Send&& send, Recv&& recv) {
  // One checked exchange each way, untimed: proves the bytes arrive intact.
  if (b.rank == 0) {
    fill(buf, s.size, 1);
    send(1);
    recv(1);
    expect_filled(buf, s.size, 2, key);
  } else if (b.rank == 1) {
    std::memset(buf, 0, s.size);
    recv(0);
    expect_filled(buf, s.size, 1, key);
    fill(buf, s.size, 2);
    send(0);
  }

  if (s.mode == P2pMode::kLatency) {
    run_row(b, key, Metric::kHalfRoundTrip, s.size, s.iters, [&] {
      if (b.rank == 0) {
        send(1);
        recv(1);
      } else if (b.rank == 1) {
        recv(0);
        send(0);
      }
    });
  } else {
    run_row(b, key, Metric::kBandwidth, s.size, s.iters, [&] {
      if (b.rank == 0) send(1);
      else if (b.rank == 1) recv(0);
    });
  }
}

}  // namespace

void run_p2p_rows(Bench& b) {
  for (const SizeIters& s : b.opt.p2p) {
    std::string size = std::to_string(s.size);

    std::vector<unsigned char> bytes(s.size);
    p2p_row(
        b, "p2p.bytes." + size, s, bytes.data(),
        [&](int peer) { b.io.send_bytes(bytes.data(), s.size, peer, kTag); },
        [&](int peer) { b.io.recv_bytes(bytes.data(), s.size, peer, kTag); });

    std::vector<at::Tensor> t{at::empty({static_cast<int64_t>(s.size)}, at::kByte)};
    p2p_row(
        b, "p2p.pg." + size, s, t[0].data_ptr<unsigned char>(),
        [&](int peer) { b.pg.send(t, peer, kTag)->wait(); },
        [&](int peer) { b.pg.recv(t, peer, kTag)->wait(); });
  }
}

}  // namespace orbel_bench
