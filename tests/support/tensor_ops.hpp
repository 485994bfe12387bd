#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <torch/torch.h>

#include <orbel/process_group_ucx.hpp>

namespace orbel::testing {

// `size` bytes of a pattern that differs with `seed`.
inline at::Tensor filled(int64_t size, int seed) {
  at::Tensor t = torch::empty({size}, torch::kByte);
  auto* p = t.data_ptr<uint8_t>();
  for (int64_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>((i * 31 + seed * 97) & 0xFF);
  return t;
}

inline c10::intrusive_ptr<c10d::Work> send(ProcessGroupUCX& pg, at::Tensor t, int peer, int tag) {
  std::vector<at::Tensor> list{std::move(t)};
  return pg.send(list, peer, tag);
}

inline c10::intrusive_ptr<c10d::Work> recv(ProcessGroupUCX& pg, at::Tensor t, int peer, int tag) {
  std::vector<at::Tensor> list{std::move(t)};
  return pg.recv(list, peer, tag);
}

// Every rank returns only once all have come here: rank 0 serves the
// store, and a rank still using it must not see it go.
inline void finish_together(c10d::Store& store, int rank, int world_size) {
  store.add("finished_together", 1);
  if (rank == 0) {
    while (store.add("finished_together", 0) < world_size) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// Returns once the store's server (rank 0's process) no longer answers.
inline void wait_until_store_gone(c10d::Store& store) {
  for (;;) {
    try {
      store.check({"anything"});
    } catch (const std::exception&) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orbel::testing
