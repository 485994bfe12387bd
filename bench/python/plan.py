"""What the Python-driven peers of orbel_bench share: the plan's options
(the same flags orbel_bench takes) and rows timed on rank 0 between two
barriers, written as one JSON line each."""
import argparse
import json
import os
import time


def size_list(text):
    """"SIZE:ITERS[:lat|bw],..." -> [(size, iters, mode)]."""
    out = []
    for item in filter(None, text.split(",")):
        fields = item.split(":")
        mode = fields[2] if len(fields) > 2 else "lat"
        if len(fields) < 2 or mode not in ("lat", "bw"):
            raise argparse.ArgumentTypeError(f"bad size item {item!r}")
        out.append((int(fields[0]), int(fields[1]), mode))
    return out


def plan_parser(description, needs_dir):
    """The launcher's and the ranks' options. A peer without file rows
    still accepts their flags, so the plan can be passed unchanged."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--ranks", type=int, default=2)
    p.add_argument("--rank", type=int, default=-1)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--out", required=True)
    p.add_argument("--dir", required=needs_dir)
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--p2p", type=size_list, default=[])
    p.add_argument("--coll", type=size_list, default=[])
    p.add_argument("--small-iters", type=int, default=1000)
    p.add_argument("--fsync-iters", type=int, default=50)
    p.add_argument("--idle-ms", type=int, default=0)
    p.add_argument("--timeout", type=int, default=900)
    return p


class TimedRows:
    """Rows timed on rank 0 between two calls of `barrier`, so the time
    covers the slowest rank; a tenth of the iterations warm up untimed."""

    def __init__(self, opt, peer, rank, ranks, barrier):
        self.opt, self.peer, self.rank, self.ranks = opt, peer, rank, ranks
        self.fence = barrier
        self.out = os.open(opt.out, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

    def emit(self, **fields):
        line = json.dumps(dict(peer=self.peer, ranks=self.ranks, **fields)) + "\n"
        os.write(self.out, line.encode())  # one write: ranks never interleave

    def fenced(self, iters, body):
        self.fence()
        t0 = time.perf_counter()
        for _ in range(iters):
            body()
        self.fence()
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

    def run_common_rows(self):
        """The rows every peer has; a subclass gives barrier, p2p, broadcast
        and gather."""
        self.barrier()
        for size, iters, mode in self.opt.p2p:
            self.p2p(size, iters, mode)
        for size, iters, _ in self.opt.coll:
            self.broadcast(size, iters)
        for size, iters, _ in self.opt.coll:
            self.gather(size, iters)

    def finish(self):
        self.fence()  # no rank closes while another still times
        os.close(self.out)
