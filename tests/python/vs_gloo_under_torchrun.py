"""The comparison of every collective with Gloo, as a job that torchrun
starts (env://), so that it also runs across machines:

    torchrun --nnodes 2 --nproc-per-node 2 ... tests/python/vs_gloo_under_torchrun.py

Exits non-zero on any difference; rank 0 prints how many cases matched."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import torch.distributed as dist  # noqa: E402

from test_backend_vs_gloo import compare_with_gloo  # noqa: E402


def main():
    dist.init_process_group("gloo")
    rank, world = dist.get_rank(), dist.get_world_size()
    problems, checked, _, _, fut_value = compare_with_gloo(rank, world)
    if fut_value != [float(world)] * 5:
        problems.append(f"future of an all_reduce gave {fut_value}")
    dist.destroy_process_group()
    for p in problems[:20]:
        print(f"rank {rank}: {p}", file=sys.stderr)
    if rank == 0 and not problems:
        print(f"orbel matches Gloo on {world} ranks: {checked} cases")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
