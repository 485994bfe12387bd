"""all_reduce of sparse COO tensors on backend "orbel" against Gloo, in the
same processes over the same store, and DistributedDataParallel with a
sparse embedding on both. Each rank can make every rank's input, so each
result is also held against the sum worked out locally."""
import pytest

from ranks import catch, run_ranks, tcp_store


def sparse_input(case, rank, world):
    """Rank `rank`'s input for `case`: the same in every process that makes it."""
    import torch

    g = torch.Generator().manual_seed(1000 * rank + sum(map(ord, case)))

    def coo(indices, values, size, coalesce=True):
        t = torch.sparse_coo_tensor(torch.tensor(indices).reshape(len(size) - values.dim() + 1, -1),
                                    values, size)
        return t.coalesce() if coalesce else t

    def rand(shape, dtype):
        if dtype == torch.int64:
            return torch.randint(-1000, 1000, shape, generator=g)
        return torch.randn(shape, generator=g, dtype=dtype)

    if case.startswith("overlapping"):
        dtype = getattr(torch, case.split()[1])
        # Rows 0-9 of 12, some on several ranks; a count of its own per rank.
        rows = torch.randperm(10, generator=g)[:4 + rank].sort().values
        return coo(rows.tolist(), rand((len(rows),), dtype), (12,))
    if case == "disjoint":
        return coo([3 * rank, 3 * rank + 1], rand((2,), torch.float64), (3 * world,))
    if case == "empty on even ranks":
        if rank % 2 == 0:
            return coo([], torch.zeros(0), (8,))
        return coo([rank, 7], rand((2,), torch.float32), (8,))
    if case == "empty on every rank":
        return coo([], torch.zeros(0, dtype=torch.int64), (5,))
    if case == "hybrid":
        # sparse_dim 1: rows of 3 dense values.
        return coo([rank % 3, 4], rand((2, 3), torch.float32), (6, 3))
    if case == "two sparse dims":
        return coo([[0, rank, 2], [1, 1, rank]], rand((3,), torch.float64), (4, 5))
    if case == "uncoalesced":
        # Row 2 twice and the rows out of order.
        return coo([5, 2, rank, 2], rand((4,), torch.float32), (6,), coalesce=False)
    if case == "large":
        rows = torch.randperm(100_000, generator=g)[:40_000 + 1000 * rank]
        return coo(rows.tolist(), rand((len(rows),), torch.float32), (100_000,), coalesce=False)
    raise ValueError(case)


CASES = ["overlapping float32", "overlapping float64", "overlapping int64", "disjoint",
         "empty on even ranks", "empty on every rank", "hybrid", "two sparse dims", "uncoalesced",
         "large"]

# Each: how every rank's input is made, and what every rank's error says.
MISMATCHES = {
    "size": (lambda torch, rank: torch.sparse_coo_tensor([[0]], [1.0], (4 + rank,)),
             "rank 1 passed a sparse tensor of size [5], rank 0 one of size [4]"),
    # Of size [4, 3] on every rank: one entry on rank 0, one row elsewhere.
    "sparse dims": (lambda torch, rank: torch.sparse_coo_tensor([[0], [0]], [1.0], (4, 3))
                    if rank == 0 else torch.sparse_coo_tensor([[0]], [[1.0] * 3], (4, 3)),
                    "rank 1 passed a sparse tensor with 1 sparse dimensions, rank 0 one with 2"),
    "element type": (lambda torch, rank: torch.sparse_coo_tensor(
        [[0]], torch.ones(1, dtype=torch.float64 if rank else torch.float32), (4,)),
        "rank 1 passed a sparse tensor of Double, rank 0 one of Float"),
}


def all_reduce(t, group):
    """all_reduce of `t` through a work handle: (t after, the work's result)."""
    import torch.distributed as dist

    work = dist.all_reduce(t, group=group, async_op=True)
    work.wait()
    return t, work.get_future().value()


def difference(got, want, exact):
    """None, or what differs between two sparse tensors."""
    import torch

    if not got.is_coalesced():
        return "not coalesced"
    if got.dtype != want.dtype or got.shape != want.shape:
        return f"{got.dtype} {list(got.shape)} against {want.dtype} {list(want.shape)}"
    want = want.coalesce()
    if not torch.equal(got.indices(), want.indices()):
        return f"indices {got.indices().tolist()[:8]} against {want.indices().tolist()[:8]}"
    same = (torch.equal(got.values(), want.values()) if exact
            else torch.allclose(got.values(), want.values(), rtol=1e-6, atol=1e-6))
    if not same:
        return f"values {got.values().flatten().tolist()[:8]} against " \
               f"{want.values().flatten().tolist()[:8]}"
    return None


def cases_job(rank, world, port):
    import torch
    import torch.distributed as dist

    import orbel_io  # noqa: F401 - registers the backend

    dist.init_process_group("gloo", store=tcp_store(rank, world, port), rank=rank,
                            world_size=world)
    ours, gloo = dist.new_group(backend="orbel"), dist.new_group(backend="gloo")
    problems = []
    for case in CASES:
        t, result = all_reduce(sparse_input(case, rank, world), ours)
        theirs, _ = all_reduce(sparse_input(case, rank, world), gloo)
        parts = [sparse_input(case, r, world) for r in range(world)]
        local = sum(parts[1:], parts[0])
        # Gloo adds in the same order as ours; the local sum may not.
        exact = t.dtype == torch.int64
        for what, want, bits in (("Gloo's", theirs, True), ("the local sum", local, exact)):
            problem = difference(t, want, bits)
            if problem:
                problems.append(f"{case}: against {what}: {problem}")
        if len(result) != 1 or difference(result[0], t, True):
            problems.append(f"{case}: the work's result is not the reduced tensor")

    errors = {}
    for name, (make, _) in MISMATCHES.items():
        errors[name] = catch(dist.all_reduce, make(torch, rank), dist.ReduceOp.SUM, ours)
    errors["MAX"] = catch(dist.all_reduce, sparse_input("disjoint", rank, world),
                          dist.ReduceOp.MAX, ours)
    # Every rank saw the mismatches in the same gathered sizes: the group goes on.
    after, _ = all_reduce(sparse_input("disjoint", rank, world), ours)
    dense = torch.ones(2)
    dist.all_reduce(dense, group=ours)
    dist.destroy_process_group()
    return problems, errors, after.to_dense().tolist(), dense.tolist()


@pytest.mark.parametrize("world", [2, 3])
def test_sparse_all_reduce_as_on_gloo(world):
    for rank, (problems, errors, after, dense) in enumerate(run_ranks(world, cases_job)):
        assert problems == [], (rank, problems)
        for name, (_, words) in MISMATCHES.items():
            got = errors[name]
            assert getattr(got, "type", None) == "RuntimeError", (rank, name, got)
            assert f"all_reduce of a sparse tensor failed on rank {rank}: {words}" in got.message, \
                (rank, name, got.message)
        assert errors["MAX"].type == "ValueError", errors["MAX"]
        assert "sparse tensors are reduced with SUM only, got MAX" in errors["MAX"].message
        assert after == sum(sparse_input("disjoint", r, world).to_dense()
                            for r in range(world)).tolist(), after
        assert dense == [float(world)] * 2


def departed_job(rank, world, port):
    from datetime import timedelta

    import torch

    from orbel_io import _orbel_io

    # The backend itself, which a rank can drop at once.
    group = _orbel_io._make_process_group(tcp_store(rank, world, port), rank, world,
                                          timedelta(seconds=60))
    if rank == world - 1:
        del group  # a clean departure
        return None
    t = sparse_input("disjoint", rank, world)
    work = group.allreduce([t])
    failed = catch(work.wait)
    later = catch(lambda: group.allreduce([torch.ones(2)]).wait())
    return failed, later


def test_a_departed_peer_fails_the_sparse_all_reduce_on_wait():
    *results, _ = run_ranks(3, departed_job)
    for rank, (failed, later) in enumerate(results):
        assert getattr(failed, "type", None) == "RuntimeError", (rank, failed)
        assert f"all_reduce of a sparse tensor failed on rank {rank} gathering the sizes" in \
            failed.message and "rank 2" in failed.message, (rank, failed.message)
        # As after any failed collective, the next one fails at once.
        assert getattr(later, "type", None) == "RuntimeError", (rank, later)


STEPS = 15


def initial_model():
    import torch

    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Embedding(50, 8, sparse=True), torch.nn.Linear(8, 1))


def train(group, rank):
    """A sparse embedding and a dense layer under DDP; the parameters after."""
    import torch
    from torch.nn.parallel import DistributedDataParallel

    model = initial_model()
    ddp = DistributedDataParallel(model, process_group=group)
    opt = torch.optim.SGD(ddp.parameters(), lr=0.1)
    g = torch.Generator().manual_seed(100 + rank)
    for _ in range(STEPS):
        # Rows of the table that only some ranks look up, and some that all do.
        ids = torch.cat([torch.randint(0, 50, (6,), generator=g), torch.tensor([rank, 49])])
        opt.zero_grad()
        ddp(ids).square().mean().backward()
        opt.step()
    return [p.detach().clone() for p in model.parameters()]


def ddp_job(rank, world, port):
    import torch
    import torch.distributed as dist

    import orbel_io  # noqa: F401 - registers the backend

    dist.init_process_group("gloo", store=tcp_store(rank, world, port), rank=rank,
                            world_size=world)
    ours = train(dist.new_group(backend="orbel"), rank)
    gloo = train(dist.new_group(backend="gloo"), rank)
    dist.destroy_process_group()
    start = list(initial_model().parameters())
    return ([p.numpy().tobytes() for p in ours], [p.numpy().tobytes() for p in gloo],
            max((a - b).abs().max().item() for a, b in zip(ours, gloo)),
            [not torch.equal(a, b) for a, b in zip(ours, start)])


@pytest.mark.parametrize("world", [2, 3])
def test_ddp_with_a_sparse_embedding_trains_as_on_gloo(world):
    results = run_ranks(world, ddp_job)
    for rank, (ours, gloo, largest_difference, trained) in enumerate(results):
        assert trained == [True] * 3, f"rank {rank}: parameters that stayed as they were"
        assert ours == results[0][0], f"rank {rank} drifted from rank 0"
        if world == 2:
            # Every sum is of two, whatever the order: the same bits.
            assert ours == gloo, f"rank {rank}: largest difference {largest_difference}"
        else:
            # The dense layer's sum of three is added in another order than Gloo's.
            assert largest_difference < 1e-5, largest_difference
