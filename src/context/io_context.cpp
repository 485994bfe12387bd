#include <orbel/io_context.hpp>

#include <utility>

#include <torch/csrc/distributed/c10d/Types.hpp>
#include <torch/csrc/distributed/c10d/Work.hpp>

namespace orbel {

// The store goes to the process group, which keeps it for its whole life:
// with make_tcp_io_context nothing else holds it, and on rank 0 the store
// is the server that ranks still meeting through it need.
IOContext::IOContext(c10::intrusive_ptr<c10d::Store> store, int rank, int world_size)
    : rank_(rank),
      world_size_(world_size),
      pg_(c10::make_intrusive<ProcessGroupUCX>(std::move(store), rank, world_size)) {}

void IOContext::barrier() {
  c10d::BarrierOptions options;
  c10::intrusive_ptr<c10d::Work> work = pg_->barrier(options);
  work->wait(::kNoTimeout);
}

}  // namespace orbel
