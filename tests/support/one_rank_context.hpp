#pragma once

#include <functional>

#include <orbel/io_context.hpp>

#include "support/multi_process.hpp"

namespace orbel::testing {

// Runs `body` with the context of a one-rank job, in a rank process of its
// own: for the local members, which still need a context.
inline void with_one_rank_context(const std::function<void(IOContext&)>& body) {
  run_ranks(1, [&](const RankEnv& env) {
    IOContext ctx(env.connect_store(), env.rank, env.world_size);
    body(ctx);
  });
}

}  // namespace orbel::testing
