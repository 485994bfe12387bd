"""A consolidated safetensors checkpoint from a sharded save, three ways,
same ranks, same disk, same run: SafetensorsWriter (each rank writes its
chunks of the full tensors in place), torch's
HuggingFaceStorageWriter(save_distributed=True, enable_consolidation=True)
(each rank writes its shards, then they are merged into the full files),
and SharedFileWriter (one data file, no safetensors: what the save costs
without the Hugging Face layout). Beside them, the disk's limit: the same
bytes written once, sequentially in large blocks, and fsynced, as dd
conv=fsync does.

The state is synthetic float32 weights, --mib in all, half sharded along
dim 0 and half along dim 1 over --ranks ranks. Each save is timed on rank
0 between two barriers, into a directory emptied (untimed) before it.
Figures are printed, never judged.

    .venv/bin/python bench/python/safetensors_save.py --dir /tmp/st-bench
"""
import argparse
import os
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from launch import join_store, spawn_ranks  # noqa: E402

BLOCK = 16 << 20  # the sequential writer's block size


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dir", required=True, help="where the checkpoints go (one disk)")
    p.add_argument("--ranks", type=int, default=4)
    p.add_argument("--mib", type=int, default=512, help="the whole state, in MiB")
    p.add_argument("--tensors", type=int, default=16, help="how many tensors hold it")
    p.add_argument("--dims", default="0,1",
                   help="the dims the tensors are sharded along, in turn")
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--timeout", type=int, default=900)
    p.add_argument("--rank", type=int, default=-1)
    p.add_argument("--port", type=int, default=0)
    return p.parse_args(argv)


def sharded_state(opt, rank, mesh):
    """This rank's shards of --tensors square-ish float32 weights, split
    along the --dims in turn (by default the even ones by rows, the odd
    ones by columns)."""
    import torch
    from torch.distributed.tensor import DTensor, Shard

    elements = (opt.mib << 20) // 4 // opt.tensors
    cols = 1 << ((elements.bit_length() - 1) // 2)
    rows = elements // cols
    rows -= rows % opt.ranks
    dims = [int(d) for d in opt.dims.split(",")]
    g = torch.Generator().manual_seed(rank)
    state = {}
    for i in range(opt.tensors):
        dim = dims[i % len(dims)]
        local = (rows // opt.ranks, cols) if dim == 0 else (rows, cols // opt.ranks)
        state[f"layers.{i}.weight"] = DTensor.from_local(
            torch.randn(local, generator=g), mesh, [Shard(dim)], run_check=False,
            shape=torch.Size((rows, cols)), stride=(cols, 1))
    return state


def writers():
    import torch.distributed.checkpoint as dcp

    from orbel_io.checkpoint import SafetensorsWriter, SharedFileWriter
    return {
        "SafetensorsWriter": lambda path: SafetensorsWriter(path),
        "HuggingFaceStorageWriter": lambda path: dcp.HuggingFaceStorageWriter(
            path, save_distributed=True, enable_consolidation=True),
        "SharedFileWriter": lambda path: SharedFileWriter(path),
    }


def sequential_write(path, nbytes):
    """The seconds to write `nbytes` in BLOCK-sized writes and fsync them."""
    block = memoryview(os.urandom(BLOCK))
    t0 = time.perf_counter()
    fd = os.open(path, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
    try:
        left = nbytes
        while left > 0:
            left -= os.write(fd, block[:min(left, BLOCK)])
        os.fsync(fd)
    finally:
        os.close(fd)
    return time.perf_counter() - t0


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def run_rank(opt):
    import torch
    import torch.distributed as dist
    import torch.distributed.checkpoint as dcp
    from torch.distributed.device_mesh import init_device_mesh

    torch.set_num_threads(1)
    rank, world = opt.rank, opt.ranks
    dist.init_process_group("gloo", store=dist.PrefixStore("gloo", join_store(opt.port)),
                            rank=rank, world_size=world)
    state = sharded_state(opt, rank, init_device_mesh("cpu", (world,)))
    nbytes = sum(t.numel() * t.element_size() for t in state.values())
    runs = dict(writers())
    runs["sequential write + fsync"] = None
    times = {name: [] for name in runs}
    names = list(runs)
    for r in range(opt.repeats):
        # A new order each round: on a disk with a write cache, what ran
        # just before changes what comes next.
        for name in names[r % len(names):] + names[:r % len(names)]:
            path = os.path.join(opt.dir, name)
            if rank == 0:
                fresh(path)
            dist.barrier()
            t0 = time.perf_counter()
            if runs[name] is not None:
                dcp.save(state, storage_writer=runs[name](path))
            elif rank == 0:
                sequential_write(os.path.join(path, "data"), nbytes)
            dist.barrier()
            times[name].append(time.perf_counter() - t0)
    if rank == 0:
        report(opt, nbytes, times)
    dist.destroy_process_group()
    return 0


def report(opt, nbytes, times):
    mib = nbytes / (1 << 20)
    print(f"a consolidated checkpoint of {mib:.0f} MiB ({opt.tensors} float32 tensors, "
          f"sharded along dims {opt.dims}) from {opt.ranks} ranks, {opt.repeats} runs each")
    print(f"{'':<26} {'median':>9} {'best':>9} {'MiB/s (median)':>15}")
    for name, ts in times.items():
        med = statistics.median(ts)
        print(f"{name:<26} {med:7.3f} s {min(ts):7.3f} s {mib / med:15.0f}")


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
