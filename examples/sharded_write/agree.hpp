#pragma once

#include <stdexcept>
#include <string>

#include <orbel/io_context.hpp>

namespace sharded_write {

// The outcome every rank acts on after a step that may fail on some ranks.
struct Verdict {
  bool ok = true;
  std::string reason;  // on failure: the failed ranks and their messages
};

// Collective: every rank says whether its part of `step` worked (and why
// not); all ranks return the same verdict, so nobody is left waiting in a
// later collective that a failed rank will never enter.
Verdict agree(orbel::IOContext& ctx, int rank, const std::string& step, bool ok,
              const std::string& error);

// Thrown once all ranks know a step failed; every rank exits non-zero.
struct AgreedFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace sharded_write
