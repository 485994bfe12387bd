"""The comparison of every collective with Gloo, as a job that torchrun
starts (env://), so that it also runs across machines:

    torchrun --nnodes 2 --nproc-per-node 2 ... tests/python/vs_gloo_under_torchrun.py

Then the same DistributedDataParallel training on both. Exits non-zero on
any difference; rank 0 prints how many cases matched."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import torch.distributed as dist  # noqa: E402

from test_backend_training import STEPS, train  # noqa: E402
from test_backend_vs_gloo import compare_with_gloo  # noqa: E402


def main():
    dist.init_process_group("gloo")
    rank, world = dist.get_rank(), dist.get_world_size()
    started = time.monotonic()

    # Where the time went, so that a run stopped from outside shows the
    # stage it was in.
    def stage(done):
        print(f"rank {rank}: {done} at {time.monotonic() - started:.1f} s",
              file=sys.stderr, flush=True)

    problems, checked, _, _, fut_value = compare_with_gloo(rank, world)
    if fut_value != [float(world)] * 5:
        problems.append(f"future of an all_reduce gave {fut_value}")
    stage(f"compared {checked} cases")
    ours = train(dist.new_group(backend="orbel"), rank, world)
    stage("trained on orbel")
    gloo = train(dist.new_group(backend="gloo"), rank, world)
    stage("trained on Gloo")
    difference = max((a - b).abs().max().item() for a, b in zip(ours, gloo))
    # A sum of two is the same in any order; more ranks may round apart.
    if difference > (0 if world == 2 else 1e-5):
        problems.append(f"DDP parameters differ from Gloo's by {difference}")
    dist.destroy_process_group()
    for p in problems[:20]:
        print(f"rank {rank}: {p}", file=sys.stderr)
    if rank == 0 and not problems:
        print(f"orbel matches Gloo on {world} ranks: {checked} cases, and DDP "
              f"within {difference:.1e} after {STEPS} steps")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
