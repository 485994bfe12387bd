/*
 * Turns per-rank results into one shared verdict: a gather brings each rank's flag and message to
 * rank 0, which joins the failures and broadcasts the outcome.
 */
#include "agree.hpp"

#include "wire.hpp"

namespace sharded_write {

Verdict agree(orbel::IOContext& ctx, int rank, const std::string& step, bool ok,
              const std::string& error) {
  Packer mine;
  mine.u8(ok ? 1 : 0).str(ok ? std::string() : error);
  const auto all = ctx.gather_bytes(mine.bytes(), 0);

  Packer verdict;
  if (rank == 0) {
    Unpacker in(all);
    std::string reason;
    // Messages carry no rank number; the position in the gathered bytes supplies it, so each rank
    // must pack exactly one flag and one string.
    for (int r = 0; !in.done(); ++r) {
      const bool rank_ok = in.u8() != 0;
      const std::string message = in.str();
      if (!rank_ok) {
        reason += (reason.empty() ? "" : "; ") + std::string("rank ") + std::to_string(r) +
                  ": " + message;
      }
    }
    verdict.u8(reason.empty() ? 1 : 0).str(reason.empty() ? "" : step + " failed on " + reason);
  }
  ctx.broadcast_bytes(verdict.bytes(), 0);
  Unpacker in(verdict.bytes());
  Verdict v;
  v.ok = in.u8() != 0;
  v.reason = in.str();
  return v;
}

}  // namespace sharded_write
