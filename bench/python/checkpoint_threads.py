"""dcp.save through SharedFileWriter beside torch's FileSystemWriter at the
same thread counts, same ranks, same disk, same run: a sharded model and
its optimizer state (checkpoint.py's large state, 512 MiB in all by
default) saved by --ranks ranks at each --threads value, the two writers
in turn, --repeats times each; the median and the best of each printed
side by side. Each save is timed on rank 0 between two barriers, into a
directory emptied (untimed) before it. Figures are printed, never judged.

    .venv/bin/python bench/python/checkpoint_threads.py --dir /tmp/ckpt-threads
"""
import argparse
import os
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from checkpoint import large_state  # noqa: E402
from launch import join_store, spawn_ranks  # noqa: E402


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dir", required=True, help="where the checkpoints go (one disk)")
    p.add_argument("--ranks", type=int, default=2)
    p.add_argument("--mib", type=int, default=512, help="the whole state, in MiB")
    p.add_argument("--threads", default="1,2,4", help="thread counts, comma-separated")
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--zstd", action="store_true",
                   help="both writers with DCP's ZStandard extension, on random values")
    p.add_argument("--timeout", type=int, default=900)
    p.add_argument("--rank", type=int, default=-1)
    p.add_argument("--port", type=int, default=0)
    return p.parse_args(argv)


def run_rank(opt):
    import torch
    import torch.distributed as dist
    import torch.distributed.checkpoint as dcp
    from torch.distributed.device_mesh import init_device_mesh

    from torch.distributed.checkpoint._extension import ZStandard

    from orbel_io.checkpoint import SharedFileWriter

    torch.set_num_threads(1)
    rank, world = opt.rank, opt.ranks
    dist.init_process_group("gloo", store=dist.PrefixStore("gloo", join_store(opt.port)),
                            rank=rank, world_size=world)
    mesh = init_device_mesh("cpu", (world,))
    state = large_state((opt.mib << 20) // world, rank, mesh)
    ext = {}
    if opt.zstd:
        ext = {"_extensions": [ZStandard()]}
        g = torch.Generator().manual_seed(rank)
        for t in tensors(state):
            t.copy_(torch.randn(t.shape, generator=g))  # compresses as weights do
    writers = {
        "SharedFileWriter": lambda path, n: SharedFileWriter(path, thread_count=n, **ext),
        "FileSystemWriter": lambda path, n: dcp.FileSystemWriter(path, thread_count=n, **ext)}
    threads = [int(n) for n in opt.threads.split(",")]
    times = {(name, n): [] for n in threads for name in writers}
    for _ in range(opt.repeats):
        for n in threads:
            for name, make in writers.items():
                path = os.path.join(opt.dir, name)
                if rank == 0:
                    shutil.rmtree(path, ignore_errors=True)
                    os.makedirs(path)
                dist.barrier()
                t0 = time.perf_counter()
                dcp.save(state, storage_writer=make(path, n))
                dist.barrier()
                times[(name, n)].append(time.perf_counter() - t0)
    if rank == 0:
        mib = opt.mib
        print(f"dcp.save of {mib} MiB from {world} ranks{' through ZStandard' * opt.zstd}, "
              f"{opt.repeats} saves each (median; MiB/s at the median / best)")
        print(f"{'threads':>7}  {'SharedFileWriter':>22}  {'FileSystemWriter':>22}")
        for n in threads:
            cells = []
            for name in writers:
                ts = times[(name, n)]
                med, best = statistics.median(ts), min(ts)
                cells.append(f"{med:6.3f} s {mib / med:5.0f}/{mib / best:5.0f}")
            print(f"{n:>7}  {cells[0]:>22}  {cells[1]:>22}")
    dist.destroy_process_group()
    return 0


def tensors(state):
    """The local tensors of a state dict, in place."""
    from torch.distributed.tensor import DTensor

    for v in state.values():
        if isinstance(v, dict):
            yield from tensors(v)
        elif isinstance(v, DTensor):
            yield v.to_local()
        elif hasattr(v, "dim") and v.dim() > 0:
            yield v


def main(argv):
    opt = parse(argv)
    if opt.rank >= 0:
        return run_rank(opt)
    os.makedirs(opt.dir, exist_ok=True)
    status = spawn_ranks(__file__, argv, opt.ranks, opt.timeout)
    shutil.rmtree(opt.dir, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
