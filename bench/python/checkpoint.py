"""torch.distributed.checkpoint through orbel_io.checkpoint beside torch's
own FileSystemWriter/FileSystemReader and the disk's physical limit, in one
run, on one disk, at each rank count of --ranks (default 2 and 4):

  large   a sharded model and an Adam-like optimizer state (bfloat16
          weights, two float32 moments each, sizes from 32 KiB to 8 MiB,
          a step and param groups): 256 MiB in all, --full 1 GiB,
          --smoke 8 MiB;
  small   5,000 tensors of 4 KiB per rank (--smoke: 200).

For each: save and load with SharedFileWriter/SharedFileReader; with
FileSystemWriter at thread_count 1 and the best of 1, 2 and 4, and
FileSystemReader; dcp.async_save (thread) with each writer, timing how
long the call blocks and how long until the save is done. The limits:
one process writing the same bytes sequentially plus fsync; every rank
writing its share into a file of its own plus fsync; one process reading
the saved data file sequentially (from the page cache, mostly, as the
loads above do), into one reused buffer and into new memory (which a
load into newly made tensors must fault in as it goes). Every row is
timed on rank 0 between two barriers; the target is removed (untimed)
before each save. Figures are printed, never judged.

    .venv/bin/python bench/python/checkpoint.py --dir /tmp/ckpt-bench [--full|--smoke]
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from launch import join_store, spawn_ranks  # noqa: E402

CHUNK = 16 << 20  # the plain writers' and reader's I/O size
WEIGHT_KIB = [32, 128, 512, 2048, 8192]  # the large state's weights, in turn
COLS = 1024


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dir", required=True, help="where the checkpoints go (one disk)")
    p.add_argument("--ranks", default="2,4", help="rank counts to run, comma-separated")
    size = p.add_mutually_exclusive_group()
    size.add_argument("--full", action="store_true", help="a 1 GiB large state")
    size.add_argument("--smoke", action="store_true", help="tiny sizes, one repeat")
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--small-count", type=int, default=None)
    p.add_argument("--states", default="large,small",
                   help="which state dicts to run, comma-separated")
    p.add_argument("--timeout", type=int, default=1800)
    p.add_argument("--out", default=None, help="also keep the rows here (JSON lines)")
    # Given to each rank by the launcher.
    p.add_argument("--world", type=int, default=0)
    p.add_argument("--rank", type=int, default=-1)
    p.add_argument("--port", type=int, default=0)
    opt = p.parse_args(argv)
    opt.large_bytes = (1 << 30) if opt.full else (8 << 20) if opt.smoke else (256 << 20)
    if opt.small_count is None:
        opt.small_count = 200 if opt.smoke else 5000
    if opt.smoke:
        opt.repeats = 1
    return opt


# -- the state dicts ---------------------------------------------------------

def large_state(per_rank, rank, mesh):
    """This rank's rows of a model and its optimizer state, per_rank bytes."""
    import torch
    from torch.distributed.tensor import DTensor, Shard

    def sharded(t):
        return DTensor.from_local(t, mesh, [Shard(0)], run_check=False)

    model, moments, used, i = {}, {}, 0, 0
    while used < per_rank:
        rows = max(1, WEIGHT_KIB[i % len(WEIGHT_KIB)] * 1024 // (COLS * 2))
        w = torch.empty(rows, COLS, dtype=torch.bfloat16).fill_(rank + i / 7)
        avg = torch.empty(rows, COLS, dtype=torch.float32).fill_(i / 3)
        avg_sq = torch.empty(rows, COLS, dtype=torch.float32).fill_(rank / 5)
        model[f"layers.{i}.weight"] = sharded(w)
        moments[f"layers.{i}.weight"] = {"exp_avg": sharded(avg), "exp_avg_sq": sharded(avg_sq)}
        used += w.nbytes + avg.nbytes + avg_sq.nbytes
        i += 1
    optim = {"state": moments, "step": torch.tensor(1000),
             "param_groups": [{"lr": 1e-4, "betas": (0.9, 0.95), "weight_decay": 0.1}]}
    return {"model": model, "optim": optim}


def small_state(count, rank):
    """count tensors of 4 KiB under keys of this rank's own."""
    import torch

    return {"small": {f"r{rank}.t{i}": torch.full((1024,), float(i)) for i in range(count)}}


def empty_like(state):
    """A destination of the same structure for dcp.load."""
    import torch
    from torch.distributed.tensor import DTensor

    def blank(v):
        if isinstance(v, dict):
            return {k: blank(x) for k, x in v.items()}
        if isinstance(v, DTensor):
            return DTensor.from_local(torch.empty_like(v.to_local()), v.device_mesh,
                                      v.placements, run_check=False)
        if isinstance(v, torch.Tensor):
            return torch.empty_like(v)
        return v
    return blank(state)


def differences(a, b, prefix=""):
    import torch
    from torch.distributed.tensor import DTensor

    bad = []
    for k, v in a.items():
        w = b[k]
        if isinstance(v, dict):
            bad += differences(v, w, f"{prefix}{k}.")
        elif isinstance(v, torch.Tensor):
            lv, lw = (x.to_local() if isinstance(x, DTensor) else x for x in (v, w))
            if not torch.equal(lv, lw):
                bad.append(prefix + k)
        elif v != w:
            bad.append(prefix + k)
    return bad


def state_bytes(state):
    import torch
    from torch.distributed.tensor import DTensor

    total = 0
    for v in state.values():
        if isinstance(v, dict):
            total += state_bytes(v)
        elif isinstance(v, torch.Tensor):
            total += (v.to_local() if isinstance(v, DTensor) else v).nbytes
    return total


# -- one rank ----------------------------------------------------------------

def run_rank(opt):
    import torch
    import torch.distributed as dist
    import torch.distributed.checkpoint as dcp
    from torch.distributed.device_mesh import init_device_mesh

    from orbel_io.checkpoint import SharedFileReader, SharedFileWriter

    torch.set_num_threads(1)
    rank, world = opt.rank, opt.world
    dist.init_process_group("gloo", store=dist.PrefixStore("gloo", join_store(opt.port)),
                            rank=rank, world_size=world)
    mesh = init_device_mesh("cpu", (world,))
    rows = os.open(opt.out, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    base = os.path.join(opt.dir, f"w{world}")

    def timed(body):
        dist.barrier()
        t0 = time.perf_counter()
        body()
        dist.barrier()
        return time.perf_counter() - t0

    def emit(**fields):
        if rank == 0:
            os.write(rows, (json.dumps(dict(ranks=world, **fields)) + "\n").encode())

    def fresh(path):
        if rank == 0:
            shutil.rmtree(path, ignore_errors=True)
            os.makedirs(path)
        dist.barrier()

    def files_in(path):
        return sum(len(names) for _, _, names in os.walk(path))

    def fs_writer(path, threads):
        return dcp.FileSystemWriter(path, thread_count=threads)

    states = opt.states.split(",")
    workloads = ([("large", large_state(opt.large_bytes // world, rank, mesh))]
                 if "large" in states else [])
    if "small" in states:
        workloads.append(("small", small_state(opt.small_count, rank)))
    for name, state in workloads:
        total = state_bytes(state)
        totals = [None] * world
        dist.all_gather_object(totals, total)
        total = sum(totals)
        orbel_dir, fs_dir = os.path.join(base, name, "orbel"), os.path.join(base, name, "fs")

        def save_with(writer_of, path):
            fresh(path)
            s = timed(lambda: dcp.save(state, storage_writer=writer_of(path)))
            return s, files_in(path)

        def load_with(reader):
            dest = empty_like(state)
            s = timed(lambda: dcp.load(dest, storage_reader=reader))
            return s, dest

        def async_with(writer_of, path):
            fresh(path)
            dist.barrier()
            t0 = time.perf_counter()
            fut = dcp.async_save(state, storage_writer=writer_of(path))
            blocked = time.perf_counter() - t0
            getattr(fut, "upload_completion", fut).result()
            dist.barrier()
            return blocked, time.perf_counter() - t0

        for r in range(opt.repeats):
            s, files = save_with(SharedFileWriter, orbel_dir)
            emit(workload=name, way="save orbel", bytes=total, s=s, files=files, repeat=r)
            s, dest = load_with(SharedFileReader(orbel_dir))
            emit(workload=name, way="load orbel", bytes=total, s=s, repeat=r)
            if r == 0:
                bad = differences(state, dest)
                if bad:
                    raise RuntimeError(f"rank {rank}: loaded {name} differs in {bad[:5]}")
            del dest
            for threads in (1, 2, 4):
                s, files = save_with(lambda p: fs_writer(p, threads), fs_dir)
                emit(workload=name, way=f"save fs t{threads}", bytes=total, s=s, files=files,
                     repeat=r)
            s, _ = load_with(dcp.FileSystemReader(fs_dir))
            emit(workload=name, way="load fs", bytes=total, s=s, repeat=r)
            for way, writer_of, path in (("async orbel", SharedFileWriter, orbel_dir),
                                         ("async fs t1", lambda p: fs_writer(p, 1), fs_dir)):
                blocked, s = async_with(writer_of, path)
                emit(workload=name, way=way, bytes=total, s=s, blocked=blocked, repeat=r)
            emit(workload=name, way="limit: 1 writer", bytes=total, repeat=r,
                 s=plain_writes(timed, base, rank, world, total, alone=True), files=1)
            emit(workload=name, way="limit: file per rank", bytes=total, repeat=r,
                 s=plain_writes(timed, base, rank, world, totals[rank], alone=False), files=world)
            data = [n for n in os.listdir(orbel_dir) if n.endswith(".data")][0]
            emit(workload=name, way="limit: 1 reader", bytes=total, repeat=r,
                 s=timed(lambda: rank == 0 and plain_read(os.path.join(orbel_dir, data))))
            emit(workload=name, way="limit: 1 reader, new", bytes=total, repeat=r,
                 s=timed(lambda: rank == 0 and plain_read_into_new(os.path.join(orbel_dir, data))))
    os.close(rows)
    dist.barrier()
    dist.destroy_process_group()
    return 0


def plain_writes(timed, base, rank, world, nbytes, alone):
    """Seconds for rank 0 alone (alone) or every rank (into a file of its
    own) to write nbytes sequentially and fsync."""
    path = os.path.join(base, "plain", f"{rank}.bin")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = memoryview(bytes(CHUNK))

    def write():
        if alone and rank != 0:
            return
        fd = os.open(path, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
        try:
            left = nbytes
            while left:
                left -= os.write(fd, block[:min(left, CHUNK)])
            os.fsync(fd)
        finally:
            os.close(fd)

    s = timed(write)
    if os.path.exists(path):
        os.unlink(path)
    return s


def plain_read(path):
    buf = bytearray(CHUNK)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buf):
            pass


def plain_read_into_new(path):
    """The whole file into memory not yet touched, as a load into newly
    made tensors must: the kernel faults every page in as well."""
    import torch

    size = os.path.getsize(path)
    dest = memoryview(torch.empty(size, dtype=torch.uint8).numpy()).cast("B")
    with open(path, "rb", buffering=0) as f:
        done = 0
        while done < size:
            n = f.readinto(dest[done:done + CHUNK])
            if not n:
                break
            done += n


# -- the launcher ------------------------------------------------------------

def report(path):
    rows = [json.loads(line) for line in open(path)]
    groups = {}
    for row in rows:
        groups.setdefault((row["ranks"], row["workload"], row["way"]), []).append(row)
    print(f"{'ranks':>5} {'workload':<8} {'way':<22} {'MB':>8} {'s (median)':>11} "
          f"{'GB/s':>7} {'files':>6} {'blocked s':>10}")
    for (ranks, workload, way), group in groups.items():
        s = statistics.median(r["s"] for r in group)
        mb = group[0]["bytes"] / 1e6
        files = group[0].get("files", "")
        blocked = (f"{statistics.median(r['blocked'] for r in group):.3f}"
                   if "blocked" in group[0] else "")
        print(f"{ranks:>5} {workload:<8} {way:<22} {mb:>8.1f} {s:>11.3f} "
              f"{group[0]['bytes'] / s / 1e9:>7.2f} {files!s:>6} {blocked:>10}")
    # The best of FileSystemWriter's thread counts, per rank count and workload.
    for ranks, workload in sorted({(k[0], k[1]) for k in groups}):
        fs = {way: statistics.median(r["s"] for r in g) for (n, w, way), g in groups.items()
              if n == ranks and w == workload and way.startswith("save fs")}
        ours = statistics.median(r["s"] for r in groups[(ranks, workload, "save orbel")])
        best = min(fs, key=fs.get)
        print(f"{ranks} ranks, {workload}: save orbel {ours:.3f} s; best FileSystemWriter "
              f"({best}) {fs[best]:.3f} s; t1 {fs['save fs t1']:.3f} s")


def main(argv):
    opt = parse(argv)
    if opt.rank >= 0:
        code = run_rank(opt)
        # A rank leaves without tearing the interpreter down: Gloo's worker
        # threads outlive destroy_process_group while DTensor's caches hold
        # the device mesh, and one that drops its last tensor as Python
        # finalizes aborts the process.
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(code)
    os.makedirs(opt.dir, exist_ok=True)
    out = opt.out or os.path.join(opt.dir, "rows.jsonl")
    if os.path.exists(out):
        os.unlink(out)
    status = 0
    for n in (int(x) for x in opt.ranks.split(",")):
        status |= spawn_ranks(__file__, [*argv, "--world", str(n), "--out", out], n,
                              opt.timeout)
    if os.path.exists(out):
        report(out)
    for name in os.listdir(opt.dir):
        if name.startswith("w"):
            shutil.rmtree(os.path.join(opt.dir, name), ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
