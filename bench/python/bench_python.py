"""Python peer of orbel_bench: the same IOContext rows (barrier,
send_bytes/recv_bytes, broadcast_bytes, gather_bytes) called through the
Python package orbel_io, so the table shows what the Python call adds.

Without --rank it serves a TCPStore and starts itself once per rank.
"""
import os
import sys

from launch import join_store, spawn_ranks
from plan import TimedRows, plan_parser

TAG = 7


def parse(argv):
    # The file, fsync and idle rows are C++-only; their flags are accepted.
    return plan_parser(__doc__, needs_dir=False).parse_args(argv)


class Rows(TimedRows):
    """Timed on rank 0 between two barriers of the context, as orbel_bench
    times the C++ calls; buffers are made once, outside the timing."""

    def __init__(self, opt, ctx):
        super().__init__(opt, "python", ctx.rank, ctx.world_size, ctx.barrier)
        self.ctx = ctx

    def barrier(self):
        self.row("barrier.ctx", "iter", 0, self.opt.small_iters, self.ctx.barrier)

    def p2p(self, size, iters, mode):
        ctx, me = self.ctx, self.rank
        buf = bytearray(bytes([me + 1])) * size

        def pingpong():
            if me == 0:
                ctx.send_bytes(buf, 1, TAG)
                ctx.recv_bytes(buf, 1, TAG)
            elif me == 1:
                ctx.recv_bytes(buf, 0, TAG)
                ctx.send_bytes(buf, 0, TAG)

        def stream():
            if me == 0:
                ctx.send_bytes(buf, 1, TAG)
            elif me == 1:
                ctx.recv_bytes(buf, 0, TAG)

        pingpong()  # one checked round trip, untimed
        if me < 2 and size and buf[-1] != 1:
            raise RuntimeError(f"p2p {size}: wrong bytes")
        key = f"p2p.bytes.{size}"
        if mode == "bw":
            self.row(key, "bw", size, iters, stream)
        else:
            self.row(key, "rtt", size, iters, pingpong)

    def broadcast(self, size, iters):
        payload = bytes([0x5A]) * size
        got = self.ctx.broadcast_bytes(payload if self.rank == 0 else None, 0)
        if got != payload:
            raise RuntimeError(f"bcast {size}: wrong bytes on rank {self.rank}")
        data = payload if self.rank == 0 else None
        self.row(f"bcast.{size}", "iter", size, iters,
                 lambda: self.ctx.broadcast_bytes(data, 0))

    def gather(self, size, iters):
        mine = bytes([self.rank + 1]) * size
        got = self.ctx.gather_bytes(mine, 0)
        want = b"".join(bytes([r + 1]) * size for r in range(self.ctx.world_size))
        if got != (want if self.rank == 0 else b""):
            raise RuntimeError(f"gather {size}: wrong bytes on rank {self.rank}")
        self.row(f"gather.{size}", "iter", size, iters, lambda: self.ctx.gather_bytes(mine, 0))

    def placed(self, size, iters):
        # The _into forms into buffers kept across calls, as the C++
        # pointer-form rows keep theirs.
        ctx, me, n = self.ctx, self.rank, self.ctx.world_size
        mine = bytearray([me + 1]) * size
        out = bytearray(size * n)
        got = ctx.broadcast_bytes_into(mine if me == 0 else out, 0)
        if got != size or (me != 0 and size and out[size - 1] != 1):
            raise RuntimeError(f"bcast_into {size}: wrong bytes on rank {me}")
        self.row(f"bcast.placed.{size}", "iter", size, iters,
                 lambda: ctx.broadcast_bytes_into(mine if me == 0 else out, 0))
        got = ctx.gather_bytes_into(mine, out, 0)
        if me == 0 and (got != size * n or (size and out[(n - 1) * size] != n)):
            raise RuntimeError(f"gather_into {size}: wrong bytes on the root")
        self.row(f"gather.placed.{size}", "iter", size, iters,
                 lambda: ctx.gather_bytes_into(mine, out, 0))

    def run_all(self):
        self.run_common_rows()
        for size, iters, _ in self.opt.coll:
            self.placed(size, iters)
        self.finish()


def run_rank(opt):
    import torch.distributed as dist

    import orbel_io

    ctx = orbel_io.IOContext(dist.PrefixStore("io", join_store(opt.port)), opt.rank, opt.ranks)
    Rows(opt, ctx).run_all()
    return 0


def main(argv):
    opt = parse(argv)
    if opt.ranks < 2:
        sys.exit("bench_python: --ranks must be at least 2")
    if opt.rank < 0:
        return spawn_ranks(__file__, argv, opt.ranks, opt.timeout)
    return run_rank(opt)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
