#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <orbel/io_context.hpp>

#include "support/multi_process.hpp"

namespace orbel::testing {

// Runs `body` on every rank of a `world`-rank job, each with its own
// context over the job's store.
inline std::vector<RankOutcome> run_contexts(
    int world, const std::function<void(IOContext&, const RankEnv&)>& body,
    const RunOptions& options = {}) {
  return run_ranks(world, [&](const RankEnv& env) {
    IOContext ctx(env.connect_store(), env.rank, env.world_size);
    body(ctx, env);
  }, options);
}

// World sizes as test parameters, named by their value ("…/2", "…/4").
inline std::string world_name(const ::testing::TestParamInfo<int>& info) {
  return std::to_string(info.param);
}

}  // namespace orbel::testing
