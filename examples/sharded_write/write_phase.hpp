#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <orbel/io_context.hpp>

#include "layout.hpp"
#include "report.hpp"

namespace sharded_write {

struct WriteJob {
  std::string path;
  const Layout* layout = nullptr;
  const std::vector<unsigned char>* shard = nullptr;
  std::uint64_t chunk_bytes = 0;
};

// Collective: opens the output on every rank, writes this rank's shard at
// its offset in chunks, syncs and closes, with laps "open", "write", "sync"
// and "close" on `clock`. Returns the seconds this rank spent in its own
// writes. When any rank fails a step, every rank removes the output if this
// run created it and throws AgreedFailure.
double write_phase(orbel::IOContext& ctx, int rank, const WriteJob& job, PhaseClock& clock,
                   std::ostream& progress_out);

// Removes the output after an agreed failure, but only a file this run
// created; several ranks may try on a shared file system, so "already gone"
// is fine.
void discard_output(const Layout& layout, const std::string& path);

}  // namespace sharded_write
