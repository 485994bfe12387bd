"""Gloo peer of orbel_bench: torch.distributed with the Gloo backend.

Without --rank this process serves a TCPStore on 127.0.0.1 and starts
itself once per rank; if any rank fails the others are killed and the exit
status is non-zero.
"""
import argparse
import os
import subprocess
import sys
import time


def size_list(text):
    out = []
    for item in filter(None, text.split(",")):
        fields = item.split(":")
        mode = fields[2] if len(fields) > 2 else "lat"
        if len(fields) < 2 or mode not in ("lat", "bw"):
            raise argparse.ArgumentTypeError(f"bad size item {item!r}")
        out.append((int(fields[0]), int(fields[1]), mode))
    return out


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--ranks", type=int, default=2)
    p.add_argument("--rank", type=int, default=-1)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--out", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--p2p", type=size_list, default=[])
    p.add_argument("--coll", type=size_list, default=[])
    p.add_argument("--small-iters", type=int, default=1000)
    p.add_argument("--fsync-iters", type=int, default=50)
    p.add_argument("--idle-ms", type=int, default=0)
    p.add_argument("--timeout", type=int, default=900)
    return p.parse_args(argv)


def launch(opt, argv):
    import torch.distributed as dist

    store = dist.TCPStore("127.0.0.1", 0, is_master=True, wait_for_workers=False)
    env = dict(os.environ, GLOO_SOCKET_IFNAME="lo")  # keep Gloo on loopback
    procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), *argv,
                               "--rank", str(r), "--port", str(store.port)], env=env)
             for r in range(opt.ranks)]
    deadline = time.monotonic() + opt.timeout
    status = 0
    while any(p.poll() is None for p in procs):
        failed = [(r, p.returncode) for r, p in enumerate(procs)
                  if p.returncode not in (None, 0)]
        late = time.monotonic() > deadline
        if status == 0 and (failed or late):
            for r, rc in failed:
                print(f"bench_gloo: rank {r} exited with status {rc}", file=sys.stderr)
            if late:
                print(f"bench_gloo: timed out after {opt.timeout} s", file=sys.stderr)
            status = 1
            for p in procs:  # the others would wait for it forever
                if p.poll() is None:
                    p.kill()
        time.sleep(0.02)
    if any(p.returncode != 0 for p in procs):
        for r, p in enumerate(procs):
            if p.returncode != 0 and status == 0:
                print(f"bench_gloo: rank {r} exited with status {p.returncode}",
                      file=sys.stderr)
        status = 1
    del store
    return status


def run_rank(opt):
    import torch
    import torch.distributed as dist

    from rows import Rows

    torch.set_num_threads(1)  # one rank per core, as torchrun would
    store = dist.TCPStore("127.0.0.1", opt.port, is_master=False, wait_for_workers=False)
    dist.init_process_group("gloo", store=dist.PrefixStore("gloo", store),
                            rank=opt.rank, world_size=opt.ranks)
    Rows(opt, opt.rank, opt.ranks).run_all()
    dist.destroy_process_group()
    return 0


def main(argv):
    opt = parse(argv)
    if opt.ranks < 2:
        sys.exit("bench_gloo: --ranks must be at least 2")
    return launch(opt, argv) if opt.rank < 0 else run_rank(opt)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
