"""Python peer of orbel_bench: the same IOContext rows (barrier,
send_bytes/recv_bytes, broadcast_bytes, gather_bytes) called through the
Python package orbel_io, so the table shows what the Python call adds.

Without --rank it serves a TCPStore and starts itself once per rank.
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gloo"))
from bench_gloo import size_list  # noqa: E402 - the plan's one parser
from launch import join_store, spawn_ranks  # noqa: E402

TAG = 7


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--ranks", type=int, default=2)
    p.add_argument("--rank", type=int, default=-1)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--out", required=True)
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--p2p", type=size_list, default=[])
    p.add_argument("--coll", type=size_list, default=[])
    p.add_argument("--small-iters", type=int, default=1000)
    p.add_argument("--timeout", type=int, default=900)
    # Accepted so the plan can be passed unchanged; these rows are C++-only.
    p.add_argument("--dir")
    p.add_argument("--fsync-iters", type=int)
    p.add_argument("--idle-ms", type=int)
    return p.parse_args(argv)


class Rows:
    """Timed on rank 0 between two barriers of the context, as orbel_bench
    times the C++ calls; buffers are made once, outside the timing."""

    def __init__(self, opt, ctx):
        self.opt, self.ctx, self.rank = opt, ctx, ctx.rank
        self.out = os.open(opt.out, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

    def emit(self, **fields):
        line = json.dumps(dict(peer="python", ranks=self.ctx.world_size, **fields)) + "\n"
        os.write(self.out, line.encode())

    def fenced(self, iters, body):
        self.ctx.barrier()
        t0 = time.perf_counter()
        for _ in range(iters):
            body()
        self.ctx.barrier()
        return time.perf_counter() - t0

    def row(self, key, metric, size, iters, body):
        self.fenced(max(1, iters // 10), body)
        for r in range(self.opt.repeats):
            s = self.fenced(iters, body)
            if self.rank != 0:
                continue
            if metric == "bw":
                value, unit = size * iters / s / 1e9, "GB/s"
            else:
                value, unit = s / iters * 1e6 / (2 if metric == "rtt" else 1), "us"
            self.emit(key=key, unit=unit, size=size, iters=iters, repeat=r, value=value)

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

    def run_all(self):
        self.barrier()
        for size, iters, mode in self.opt.p2p:
            self.p2p(size, iters, mode)
        for size, iters, _ in self.opt.coll:
            self.broadcast(size, iters)
        for size, iters, _ in self.opt.coll:
            self.gather(size, iters)
        self.ctx.barrier()
        os.close(self.out)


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
