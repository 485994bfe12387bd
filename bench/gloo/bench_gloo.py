"""Gloo peer of orbel_bench: torch.distributed with the Gloo backend.

Without --rank this process serves a TCPStore on 127.0.0.1 and starts
itself once per rank; if any rank fails the others are killed and the exit
status is non-zero.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from launch import join_store, spawn_ranks  # noqa: E402
from plan import plan_parser  # noqa: E402


def parse(argv):
    return plan_parser(__doc__, needs_dir=True).parse_args(argv)


def run_rank(opt):
    import torch
    import torch.distributed as dist

    from rows import Rows

    torch.set_num_threads(1)  # one rank per core, as torchrun would
    dist.init_process_group("gloo", store=dist.PrefixStore("gloo", join_store(opt.port)),
                            rank=opt.rank, world_size=opt.ranks)
    Rows(opt, opt.rank, opt.ranks).run_all()
    dist.destroy_process_group()
    return 0


def main(argv):
    opt = parse(argv)
    if opt.ranks < 2:
        sys.exit("bench_gloo: --ranks must be at least 2")
    if opt.rank < 0:
        env = dict(os.environ, GLOO_SOCKET_IFNAME="lo")  # keep Gloo on loopback
        return spawn_ranks(__file__, argv, opt.ranks, opt.timeout, env=env)
    return run_rank(opt)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
