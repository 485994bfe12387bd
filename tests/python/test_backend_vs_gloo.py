"""Every collective of backend "orbel" against Gloo, in the same processes
over the same store: each case runs on both groups with the same inputs,
and each result is compared with Gloo's and with the value worked out
locally from every rank's inputs (which each rank can make for itself).
Values are small integers, so that every sum and product is exact in
every dtype; random floats are compared within a tolerance."""
import functools
import zlib

import pytest

from ranks import run_ranks, tcp_store

ALL_DTYPES = ["float32", "float64", "float16", "bfloat16", "int8", "uint8", "int16", "int32",
              "int64", "bool"]
REDUCE_OPS = ["SUM", "PRODUCT", "MIN", "MAX", "BAND", "BOR", "BXOR", "AVG", "PREMUL_SUM",
              "PREMUL_SUM_TENSOR"]
FLOATS = ("float32", "float64", "float16", "bfloat16")
# An exact factor: every premultiplied small integer stays exact.
PREMUL_FACTOR = 0.5
# Sizes in elements: empty, one, odd, and over 1 MiB of float32.
SIZES = [0, 1, 7]
LARGE = 262_145
LARGE_DTYPES = ["float32", "int64"]


def sizes_for(dtype):
    return SIZES + ([LARGE] if dtype in LARGE_DTYPES else [])


def value(rank, n, dtype, salt, op=None):
    """Rank `rank`'s input: the same on every rank that makes it."""
    import torch

    # Not hash(): string hashes differ between processes not forked from one.
    g = torch.Generator().manual_seed(zlib.crc32(repr((rank, n, dtype, salt)).encode()))
    if dtype == "bool":
        t = torch.randint(0, 2, (n,), generator=g)
    elif op == "PRODUCT":
        t = torch.randint(1, 3, (n,), generator=g)  # 2**5 fits every dtype
    elif dtype == "uint8" or op in ("BAND", "BOR", "BXOR"):
        t = torch.randint(0, 16, (n,), generator=g)
    else:
        t = torch.randint(-3, 4, (n,), generator=g)
    return t.to(getattr(torch, dtype))


def reducible(op, dtype):
    if op in ("AVG", "PREMUL_SUM", "PREMUL_SUM_TENSOR"):
        return dtype in FLOATS
    return dtype not in FLOATS or op not in ("BAND", "BOR", "BXOR")


def reduce_op(op):
    import torch
    import torch.distributed as dist

    if op == "PREMUL_SUM":
        return dist._make_nccl_premul_sum(PREMUL_FACTOR)
    if op == "PREMUL_SUM_TENSOR":
        return dist._make_nccl_premul_sum(torch.tensor([PREMUL_FACTOR]))
    return getattr(dist.ReduceOp, op)


def combined(op, parts):
    """The reduction of `parts`, worked out in int64 (every value is an exact
    small integer) and cast back; bool as logic."""
    import torch

    dtype = parts[0].dtype
    if op == "AVG":  # the sum, exact, then divided in the dtype, as Gloo divides
        return combined("SUM", parts) / len(parts)
    if op.startswith("PREMUL_SUM"):
        return combined("SUM", parts) * PREMUL_FACTOR
    wide = [p.to(torch.int64) for p in parts]
    fn = {"SUM": torch.add, "PRODUCT": torch.mul, "MIN": torch.minimum, "MAX": torch.maximum,
          "BAND": torch.bitwise_and, "BOR": torch.bitwise_or, "BXOR": torch.bitwise_xor}[op]
    if dtype == torch.bool:
        fn = {"SUM": torch.bitwise_or, "PRODUCT": torch.bitwise_and, "MIN": torch.bitwise_and,
              "MAX": torch.bitwise_or}.get(op, fn)
    return functools.reduce(fn, wide).to(dtype)


class Cases:
    """Runs each case on both groups and keeps what differs."""

    def __init__(self, ours, gloo):
        self.ours, self.gloo = ours, gloo
        self.problems, self.checked, self.gloo_refused = [], 0, set()

    def check(self, name, run, expected):
        """run(group) -> result tensors; compared to `expected` (None where
        this rank gets nothing) and to Gloo's."""
        import torch

        ours = run(self.ours)
        try:
            theirs = run(self.gloo)
        except (RuntimeError, ValueError) as e:
            theirs = None
            self.gloo_refused.add(f"{name.split()[0]}: {str(e).splitlines()[0][:80]}")
        self.checked += 1
        if expected is None:
            return
        for i, (got, want) in enumerate(zip(ours, expected)):
            if got.dtype != want.dtype or not torch.equal(got, want):
                self.problems.append(f"{name} [{i}]: ours {got.tolist()[:8]}, "
                                     f"expected {want.tolist()[:8]}")
                return
            if theirs is not None and not torch.equal(got, theirs[i]):
                self.problems.append(f"{name} [{i}]: ours {got.tolist()[:8]}, "
                                     f"Gloo {theirs[i].tolist()[:8]}")
                return


def job(rank, world, port):
    import torch.distributed as dist

    dist.init_process_group("gloo", store=tcp_store(rank, world, port), rank=rank,
                            world_size=world)
    outcome = compare_with_gloo(rank, world)
    dist.destroy_process_group()
    return outcome


def compare_with_gloo(rank, world):
    """Every case on a new orbel group and a new Gloo group of the default
    group's ranks; returns (problems, cases checked, what Gloo refused, the
    object collectives' results, a future's value)."""
    import torch
    import torch.distributed as dist

    import orbel_io  # noqa: F401 - registers the backend

    cases = Cases(dist.new_group(backend="orbel"), dist.new_group(backend="gloo"))
    R = range(world)

    for dtype in ALL_DTYPES:
        for n in sizes_for(dtype):
            tag = f"{dtype} n={n}"
            for root in R:
                def bcast(g, root=root):
                    t = value(rank, n, dtype, "bcast")
                    dist.broadcast(t, root, group=g)
                    return [t]
                cases.check(f"broadcast root={root} {tag}", bcast,
                            [value(root, n, dtype, "bcast")])

            def allgather(g):
                out = [torch.full((n,), 9).to(getattr(torch, dtype)) for _ in R]
                dist.all_gather(out, value(rank, n, dtype, "ag"), group=g)
                return out
            cases.check(f"all_gather {tag}", allgather, [value(r, n, dtype, "ag") for r in R])

            def allgather_flat(g):
                out = torch.empty(world * n, dtype=getattr(torch, dtype))
                dist.all_gather_into_tensor(out, value(rank, n, dtype, "agt"), group=g)
                return [out]
            cases.check(f"all_gather_into_tensor {tag}", allgather_flat,
                        [torch.cat([value(r, n, dtype, "agt") for r in R])])

            root = world - 1
            def gather(g):
                out = [torch.empty(n, dtype=getattr(torch, dtype)) for _ in R]
                dist.gather(value(rank, n, dtype, "g"), out if rank == root else None, root,
                            group=g)
                return out
            cases.check(f"gather {tag}", gather,
                        [value(r, n, dtype, "g") for r in R] if rank == root else None)

            def scatter(g):
                out = torch.empty(n, dtype=getattr(torch, dtype))
                parts = [value(r, n, dtype, "s") for r in R] if rank == 0 else None
                dist.scatter(out, parts, 0, group=g)
                return [out]
            cases.check(f"scatter {tag}", scatter, [value(rank, n, dtype, "s")])

            # Uneven: rank r sends i + r + 1 rows (times n) to rank i.
            def alltoall_single(g):
                sends = [(i + rank + 1) * max(n, 1) for i in R]
                recvs = [(rank + r + 1) * max(n, 1) for r in R]
                inp = value(rank, sum(sends), dtype, "a2a")
                out = torch.empty(sum(recvs), dtype=getattr(torch, dtype))
                dist.all_to_all_single(out, inp, recvs, sends, group=g)
                return [out]
            want = []
            for r in R:
                sends = [(i + r + 1) * max(n, 1) for i in R]
                want.append(value(r, sum(sends), dtype, "a2a")
                            .split(sends)[rank])
            cases.check(f"all_to_all_single {tag}", alltoall_single, [torch.cat(want)])

            def alltoall(g):
                inp = list(value(rank, n * world, dtype, "a2al").split(n)) if n else \
                    [value(rank, 0, dtype, "a2al") for _ in R]
                out = [torch.empty(n, dtype=getattr(torch, dtype)) for _ in R]
                dist.all_to_all(out, inp, group=g)
                return out
            cases.check(f"all_to_all {tag}", alltoall,
                        [value(r, n * world, dtype, "a2al")[rank * n:(rank + 1) * n] for r in R])

            for op in REDUCE_OPS:
                if not reducible(op, dtype):
                    continue
                rop = reduce_op(op)
                otag = f"{op} {tag}"

                def allreduce(g):
                    t = value(rank, n, dtype, "ar", op)
                    dist.all_reduce(t, rop, group=g)
                    return [t]
                cases.check(f"all_reduce {otag}", allreduce,
                            [combined(op, [value(r, n, dtype, "ar", op) for r in R])])

                def reduce(g):
                    t = value(rank, n, dtype, "r", op)
                    dist.reduce(t, world - 1, rop, group=g)
                    return [t]
                cases.check(f"reduce {otag}", reduce,
                            [combined(op, [value(r, n, dtype, "r", op) for r in R])]
                            if rank == world - 1 else None)

                def reduce_scatter(g):
                    out = torch.empty(n, dtype=getattr(torch, dtype))
                    dist.reduce_scatter(out, [value(rank, n, dtype, f"rs{i}", op) for i in R],
                                        rop, group=g)
                    return [out]
                cases.check(f"reduce_scatter {otag}", reduce_scatter,
                            [combined(op, [value(r, n, dtype, f"rs{rank}", op) for r in R])])

                def reduce_scatter_flat(g):
                    out = torch.empty(n, dtype=getattr(torch, dtype))
                    dist.reduce_scatter_tensor(out, value(rank, n * world, dtype, "rst", op),
                                               rop, group=g)
                    return [out]
                cases.check(f"reduce_scatter_tensor {otag}", reduce_scatter_flat,
                            [combined(op, [value(r, n * world, dtype, "rst", op)
                                           [rank * n:(rank + 1) * n] for r in R])])

    # Random floats: sums in another order differ in the last bits.
    x = torch.randn(LARGE, generator=torch.Generator().manual_seed(rank))
    ours, gloo = x.clone(), x.clone()
    dist.all_reduce(ours, group=cases.ours)
    dist.all_reduce(gloo, group=cases.gloo)
    if not torch.allclose(ours, gloo, rtol=1e-5, atol=1e-5):
        cases.problems.append(f"random float32 sum: largest difference "
                              f"{(ours - gloo).abs().max().item()}")

    # Non-contiguous tensors are staged, in and out.
    base = torch.arange(24, dtype=torch.int64).reshape(4, 6) * (rank + 1)
    col = base[:, 1::2]
    dist.all_reduce(col, group=cases.ours)
    want = torch.arange(24, dtype=torch.int64).reshape(4, 6)[:, 1::2] * sum(r + 1 for r in R)
    if not torch.equal(col, want) or not torch.equal(base[:, 0::2], (
            torch.arange(24, dtype=torch.int64).reshape(4, 6) * (rank + 1))[:, 0::2]):
        cases.problems.append(f"non-contiguous all_reduce: {base.tolist()}")
    outs = [torch.zeros(3, 4, dtype=torch.int64).t() for _ in R]
    dist.all_gather(outs, torch.full((4, 3), rank, dtype=torch.int64), group=cases.ours)
    if [o.tolist() for o in outs] != [[[r] * 3] * 4 for r in R]:
        cases.problems.append(f"non-contiguous all_gather: {[o.tolist() for o in outs]}")

    # The object collectives ride on these.
    objs = [{"rank": rank}] if rank == 0 else [None]
    dist.broadcast_object_list(objs, 0, group=cases.ours)
    gathered = [None] * world
    dist.all_gather_object(gathered, ("r", rank), group=cases.ours)
    got = [None]
    dist.scatter_object_list(got, [f"to {r}" for r in R] if rank == 0 else None, 0,
                             group=cases.ours)
    collected = [None] * world if rank == 0 else None
    dist.gather_object(rank * 10, collected, 0, group=cases.ours)
    objects = (objs, gathered, got, collected)

    # A future from the work handle, as DDP's comm hooks take it.
    t = torch.ones(5)
    fut = dist.all_reduce(t, group=cases.ours, async_op=True).get_future()
    fut_value = fut.wait()[0].tolist()

    dist.barrier()
    return cases.problems, cases.checked, sorted(cases.gloo_refused), objects, fut_value


@pytest.mark.parametrize("world", [1, 2, 3, 4, 5])
def test_every_collective_matches_gloo(world):
    results = run_ranks(world, job, deadline=600)
    for rank, (problems, checked, gloo_refused, objects, fut_value) in enumerate(results):
        assert problems == [], f"rank {rank}: " + "\n".join(problems[:20])
        objs, gathered, got, collected = objects
        assert objs == [{"rank": 0}]
        assert gathered == [("r", r) for r in range(world)]
        assert got == [f"to {rank}"]
        assert collected == ([r * 10 for r in range(world)] if rank == 0 else None)
        assert fut_value == [float(world)] * 5
    print(f"world {world}: Gloo refused {results[0][2]}")
