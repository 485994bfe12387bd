"""all_reduce of sparse COO tensors (SUM) through torch.distributed on
backend "orbel" beside Gloo, in the same processes over the same store.

Each rank passes float32 values of VALUES bytes in one of two shapes:
"rows", one value per entry of a long vector (its int64 indices are twice
the values' bytes), and "hybrid", rows of 64 values of an embedding table
(one index per row). The entries are drawn at random from four times as
many rows as a rank has, so ranks share some. A row's time is the median
over repeats of the mean per call over ITERS calls, measured on rank 0
between barriers; every call starts from a fresh copy of the input, made
beforehand, since the sum replaces it. Ranks are pinned one per core.

usage: sparse_allreduce.py [--ranks "2 4"] [--values 1048576] [--iters 20] [--repeats 5]
"""
import argparse
import multiprocessing
import os
import statistics
import sys
import time
import warnings
from datetime import timedelta

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "python"))

ROW = 64  # values per row of the hybrid shape


def sparse_input(shape, value_bytes, rank):
    import torch

    g = torch.Generator().manual_seed(rank)
    n = value_bytes // 4
    if shape == "rows":
        entries = torch.randperm(4 * n, generator=g)[:n]
        return torch.sparse_coo_tensor(entries[None], torch.randn(n, generator=g),
                                       (4 * n,)).coalesce()
    rows = n // ROW
    entries = torch.randperm(4 * rows, generator=g)[:rows]
    return torch.sparse_coo_tensor(entries[None], torch.randn(rows, ROW, generator=g),
                                   (4 * rows, ROW)).coalesce()


def timed(group, t, iters):
    import torch.distributed as dist

    copies = [t.clone() for _ in range(iters + 1)]
    dist.all_reduce(copies.pop(), group=group)
    dist.barrier(group=group)
    start = time.perf_counter()
    for c in copies:
        dist.all_reduce(c, group=group)
    dist.barrier(group=group)
    return (time.perf_counter() - start) / iters


def rank_main(rank, world, port, value_bytes, iters, repeats, results):
    import torch
    import torch.distributed as dist

    import orbel_io  # noqa: F401 - registers the backend

    warnings.simplefilter("ignore")  # torch's notes on sparse invariant checks
    os.sched_setaffinity(0, {rank % os.cpu_count()})
    torch.set_num_threads(1)
    store = dist.TCPStore("127.0.0.1", port, world, is_master=rank == 0,
                          timeout=timedelta(seconds=120), wait_for_workers=False)
    dist.init_process_group("gloo", store=store, rank=rank, world_size=world)
    groups = {"orbel": dist.new_group(backend="orbel"), "gloo": dist.new_group(backend="gloo")}
    rows = []
    for shape in ("rows", "hybrid"):
        t = sparse_input(shape, value_bytes, rank)
        per = {name: [] for name in groups}
        for _ in range(repeats):
            for name, g in groups.items():  # in turn, so drift hits both
                per[name].append(timed(g, t, iters))
        rows.append((shape, t._nnz(), {name: statistics.median(v) for name, v in per.items()}))
    dist.destroy_process_group()
    if rank == 0:
        results.put(rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ranks", default="2 4")
    parser.add_argument("--values", type=int, default=1 << 20, help="bytes of values per rank")
    parser.add_argument("--iters", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=5)
    opt = parser.parse_args()
    from ranks import free_port

    for world in map(int, opt.ranks.split()):
        ctx = multiprocessing.get_context("spawn")
        results = ctx.Queue()
        port = free_port()
        procs = [ctx.Process(target=rank_main, args=(r, world, port, opt.values, opt.iters,
                                                     opt.repeats, results))
                 for r in range(world)]
        for p in procs:
            p.start()
        rows = results.get(timeout=3600)
        for p in procs:
            p.join(60)
        print(f"\n## {world} ranks, {opt.values} bytes of float32 values per rank "
              "(ms per call; Gloo/ours above 1 means ours is faster)\n")
        print("| shape | entries per rank | ours | Gloo | Gloo/ours |")
        print("|---|---|---|---|---|")
        for shape, nnz, t in rows:
            print(f"| {shape} | {nnz} | {t['orbel'] * 1e3:.2f} | {t['gloo'] * 1e3:.2f} | "
                  f"{t['gloo'] / t['orbel']:.2f} |")


if __name__ == "__main__":
    main()
