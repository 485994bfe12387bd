"""The benchmark rows through torch.distributed with the Gloo backend.

Same plan, same bytes between the same ranks as orbel_bench; every row is
timed on rank 0 between two dist.barrier() calls, so the time covers the
slowest rank. Receive buffers are kept across calls wherever the API allows.
"""
import os
import resource
import time

import torch
import torch.distributed as dist

from plan import TimedRows

TAG = 7
BLOCK = 4096


class Rows(TimedRows):
    def __init__(self, opt, rank, ranks):
        super().__init__(opt, "gloo", rank, ranks, dist.barrier)

    def barrier(self):
        self.row("barrier", "iter", 0, self.opt.small_iters, dist.barrier)

    def p2p(self, size, iters, mode):
        t = torch.full((size,), self.rank + 1, dtype=torch.uint8)
        me, peer = self.rank, 1 - self.rank

        def pingpong():
            if me == 0:
                dist.send(t, 1, tag=TAG)
                dist.recv(t, 1, tag=TAG)
            elif me == 1:
                dist.recv(t, 0, tag=TAG)
                dist.send(t, 0, tag=TAG)

        def stream():
            if me == 0:
                dist.send(t, 1, tag=TAG)
            elif me == 1:
                dist.recv(t, 0, tag=TAG)

        pingpong()  # one checked round trip, untimed
        if me < 2 and int(t[-1]) != 1:
            raise RuntimeError(f"p2p {size}: wrong bytes from rank {peer}")
        if mode == "bw":
            self.row(f"p2p.{size}", "bw", size, iters, stream)
        else:
            self.row(f"p2p.{size}", "rtt", size, iters, pingpong)

    def broadcast(self, size, iters):
        # A length only the root knows: broadcast it, then the payload.
        payload = torch.full((size,), 0x5A, dtype=torch.uint8)
        n = torch.zeros(1, dtype=torch.int64)
        buf = [torch.empty(0, dtype=torch.uint8)]

        def body():
            if self.rank == 0:
                n[0] = payload.numel()
            dist.broadcast(n, 0)
            if self.rank == 0:
                dist.broadcast(payload, 0)
                return
            count = int(n.item())
            if buf[0].numel() < count:
                buf[0] = torch.empty(count, dtype=torch.uint8)
            dist.broadcast(buf[0][:count], 0)

        body()
        if self.rank != 0 and int(buf[0][size - 1]) != 0x5A:
            raise RuntimeError(f"bcast {size}: wrong bytes")
        self.row(f"bcast.{size}", "iter", size, iters, body)

    def gather(self, size, iters):
        # Gloo gathers equal-sized tensors: every rank learns all lengths,
        # pads to the longest, and the root compacts if they differ.
        mine = torch.full((size,), self.rank + 1, dtype=torch.uint8)
        n = torch.tensor([size], dtype=torch.int64)
        sizes = torch.zeros(self.ranks, dtype=torch.int64)
        size_views = list(sizes.split(1))
        out = [torch.empty(0, dtype=torch.uint8)]
        result = [None]

        def body():
            dist.all_gather(size_views, n)
            lengths = sizes.tolist()
            longest = max(lengths)
            src = mine
            if mine.numel() < longest:
                src = torch.zeros(longest, dtype=torch.uint8)
                src[: mine.numel()] = mine
            if self.rank != 0:
                dist.gather(src, None, dst=0)
                return
            if out[0].numel() < longest * self.ranks:
                out[0] = torch.empty(longest * self.ranks, dtype=torch.uint8)
            chunks = list(out[0][: longest * self.ranks].split(longest))
            dist.gather(src, chunks, dst=0)
            if min(lengths) == longest:
                result[0] = out[0][: longest * self.ranks]
            else:
                result[0] = torch.cat([c[:k] for c, k in zip(chunks, lengths)])

        body()
        if self.rank == 0:
            for r in range(self.ranks):
                if int(result[0][r * size]) != r + 1:
                    raise RuntimeError(f"gather {size}: wrong bytes from rank {r}")
        self.row(f"gather.{size}", "iter", size, iters, body)

    def allreduce(self):
        t = torch.ones(1, dtype=torch.int64)
        dist.all_reduce(t)
        if int(t) != self.ranks:
            raise RuntimeError("allreduce: wrong sum")
        t.zero_()  # zeros stay zeros, like a failure flag
        self.row("allreduce.8", "iter", 8, self.opt.small_iters, lambda: dist.all_reduce(t))

    def files(self):
        block = bytes([self.rank % 256]) * BLOCK
        fd = os.open(os.path.join(self.opt.dir, f"gloo.{self.rank}"),
                     os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
        flag = torch.zeros(1, dtype=torch.int64)

        def agreed():
            os.pwrite(fd, block, 0)
            try:
                os.fsync(fd)
                flag[0] = 0
            except OSError:
                flag[0] = 1
            dist.all_reduce(flag)
            if int(flag) != 0:
                raise RuntimeError(f"fsync failed on {int(flag)} ranks")

        def bare():
            os.pwrite(fd, block, 0)
            os.fsync(fd)

        self.row("sync.agreed", "iter", BLOCK, self.opt.fsync_iters, agreed)
        self.row("sync.fsync", "iter", BLOCK, self.opt.fsync_iters, bare)
        os.close(fd)

    def idle(self):
        if self.opt.idle_ms <= 0:
            return
        for r in range(self.opt.repeats):
            dist.barrier()
            if self.rank == 0:
                time.sleep(self.opt.idle_ms / 1000)
                dist.barrier()
                continue
            u0 = resource.getrusage(resource.RUSAGE_SELF)
            t0 = time.perf_counter()
            dist.barrier()
            wall = (time.perf_counter() - t0) * 1e3
            u1 = resource.getrusage(resource.RUSAGE_SELF)
            cpu = (u1.ru_utime + u1.ru_stime - u0.ru_utime - u0.ru_stime) * 1e3
            self.emit(key="idle", rank=self.rank, repeat=r, cpu_ms=cpu, wall_ms=wall)

    def run_all(self):
        self.run_common_rows()
        self.allreduce()
        self.files()
        self.idle()
        self.finish()
