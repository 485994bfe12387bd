"""Saving one sharded state_dict three ways, same ranks, same disk, same run:

  ckpt.orbel  the example writer (examples/python/sharded_checkpoint.py):
              one shared file through orbel_io, an index on rank 0;
  ckpt.dcp    torch.distributed.checkpoint.save with its FileSystemWriter
              (Gloo process group; each rank's shard under keys of its own);
  ckpt.plain  the physical limit: rank 0 alone writes the same number of
              bytes sequentially to one file and fsyncs it.

Each is timed on rank 0 between two barriers; the target is removed (untimed)
before every save. Without --rank it serves a TCPStore and starts itself
once per rank.
"""
import argparse
import json
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "examples", "python"))
from launch import join_store, spawn_ranks  # noqa: E402

CHUNK = 16 << 20  # the plain writer's write size


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--ranks", type=int, default=4)
    p.add_argument("--rank", type=int, default=-1)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--out", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--width", type=int, default=1024)
    p.add_argument("--layers", type=int, default=12)
    p.add_argument("--timeout", type=int, default=900)
    return p.parse_args(argv)


def fresh(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.unlink(path)


def run_rank(opt):
    import torch
    import torch.distributed as dist
    import torch.distributed.checkpoint as dcp

    import orbel_io
    import sharded_checkpoint as ckpt

    torch.set_num_threads(1)
    rank, ranks = opt.rank, opt.ranks
    store = join_store(opt.port)
    dist.init_process_group("gloo", store=dist.PrefixStore("gloo", store), rank=rank,
                            world_size=ranks)
    ctx = orbel_io.IOContext(dist.PrefixStore("io", store), rank, ranks)

    meta = {"seed": 1, "width": opt.width, "layers": opt.layers, "vocab": 1000}
    state = ckpt.build_model(**meta).state_dict()
    shard = ckpt.my_shard(state, rank, ranks)
    # The same bytes for DCP, under keys of this rank so none is deduplicated.
    dcp_state = {f"{name}/rank{rank}": t for name, (t, _) in shard.items()}
    total = sum(t.nbytes for t in state.values())  # every rank's shards together

    orbel_dir, dcp_dir = os.path.join(opt.dir, "orbel"), os.path.join(opt.dir, "dcp")
    plain = os.path.join(opt.dir, "plain.bin")
    block = bytes(CHUNK) if rank == 0 else None

    def orbel_save():
        ckpt.save(ctx, state, orbel_dir, meta)

    def dcp_save():
        dcp.save(dcp_state, storage_writer=dcp.FileSystemWriter(dcp_dir))

    def plain_save():
        if rank != 0:
            return
        fd = os.open(plain, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
        try:
            left = total
            while left:
                left -= os.write(fd, memoryview(block)[:min(left, CHUNK)])
            os.fsync(fd)
        finally:
            os.close(fd)

    ways = [("ckpt.orbel", orbel_save, orbel_dir), ("ckpt.dcp", dcp_save, dcp_dir),
            ("ckpt.plain", plain_save, plain)]
    out = os.open(opt.out, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    for r in range(opt.repeats):
        for key, save, target in ways:
            if rank == 0:
                fresh(target)
                if target != plain:
                    os.makedirs(target)
            dist.barrier()
            t0 = time.perf_counter()
            save()
            dist.barrier()
            seconds = time.perf_counter() - t0
            if rank == 0:
                os.write(out, (json.dumps({"peer": "ckpt", "ranks": ranks, "key": key,
                                           "unit": "s", "size": total, "repeat": r,
                                           "value": seconds}) + "\n").encode())
        if r == 0:  # what was written reads back equal, once, untimed
            _, loaded = ckpt.load(ctx, orbel_dir)
            bad = ckpt.check(loaded, state)
            if bad:
                raise RuntimeError(f"rank {rank}: saved checkpoint differs in {bad}")
    os.close(out)
    ctx.barrier()
    dist.destroy_process_group()
    return 0


def main(argv):
    opt = parse(argv)
    if opt.rank < 0:
        os.makedirs(opt.dir, exist_ok=True)
        status = spawn_ranks(__file__, argv, opt.ranks, opt.timeout)
        shutil.rmtree(opt.dir, ignore_errors=True)
        return status
    return run_rank(opt)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
