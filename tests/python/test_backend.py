"""torch.distributed with backend "orbel": selected by name after
`import orbel_io`, over a real TCPStore, in whole groups and subgroups."""
import pytest

from ranks import HOST, catch, run_ranks, tcp_store

WORLD = 3
OPS = ["SUM", "PRODUCT", "MIN", "MAX"]
DTYPES = ["float32", "float64", "int32", "int64", "uint8"]


def contribution(rank, dtype):
    import torch

    # Small values, so products and sums stay exact in every dtype.
    return torch.tensor([rank + 1, 3 - rank, 2, (rank * 5) % 4], dtype=getattr(torch, dtype))


def expected(op, dtype, ranks):
    import functools

    import torch

    parts = [contribution(r, dtype) for r in ranks]
    combine = {"SUM": torch.add, "PRODUCT": torch.mul,
               "MIN": torch.minimum, "MAX": torch.maximum}[op]
    return functools.reduce(combine, parts).tolist()


def job(rank, world_size, port, init):
    import torch
    import torch.distributed as dist

    import orbel_io  # noqa: F401 - registers the backend

    if init == "store":
        dist.init_process_group("orbel", store=tcp_store(rank, world_size, port), rank=rank,
                                world_size=world_size)
    else:
        dist.init_process_group("cpu:orbel", init_method=f"tcp://{HOST}:{port}", rank=rank,
                                world_size=world_size)
    out = {"backend": dist.get_backend()}
    out["allreduce"] = {}
    for op in OPS:
        for dtype in DTYPES:
            t = contribution(rank, dtype)
            dist.all_reduce(t, op=getattr(dist.ReduceOp, op))
            out["allreduce"][(op, dtype)] = t.tolist()

    # A ring of sends and receives, then a handle waited on later.
    nxt, prv = (rank + 1) % world_size, (rank - 1) % world_size
    got = torch.zeros(5, dtype=torch.int64)
    if rank % 2 == 0:
        dist.send(torch.full((5,), rank, dtype=torch.int64), nxt)
        dist.recv(got, prv)
    else:
        dist.recv(got, prv)
        dist.send(torch.full((5,), rank, dtype=torch.int64), nxt)
    out["ring"] = got.tolist()
    # The same ring as one batch of isend/irecv.
    send_t, recv_t = torch.full((3,), 10 + rank), torch.zeros(3, dtype=torch.int64)
    works = dist.batch_isend_irecv([dist.P2POp(dist.isend, send_t, nxt),
                                    dist.P2POp(dist.irecv, recv_t, prv)])
    for w in works:
        w.wait()
    out["batch"] = recv_t.tolist()
    t = torch.ones(3)
    work = dist.all_reduce(t, async_op=True)
    work.wait()
    out["async"] = (t.tolist(), work.is_completed())
    dist.barrier()

    # A subgroup of ranks 0 and 2: its own ranks, its own keys in the store.
    sub = dist.new_group([0, 2], backend="orbel")
    if rank in (0, 2):
        t = contribution(rank, "int64")
        dist.all_reduce(t, group=sub)
        out["sub"] = (dist.get_rank(sub), t.tolist())
        if rank == 0:
            dist.send(torch.tensor([42]), 2, group=sub)
        else:
            got = torch.zeros(1, dtype=torch.int64)
            dist.recv(got, 0, group=sub)
            out["sub_p2p"] = got.tolist()
    # Receives from any rank report who sent.
    if rank == 0:
        got = []
        for _ in range(world_size - 1):
            t = torch.zeros(2, dtype=torch.int64)
            src = dist.recv(t)
            got.append((src, t.tolist()))
        out["any source"] = sorted(got)
    else:
        dist.send(torch.full((2,), rank * 11), 0)
    dist.barrier()
    dist.destroy_process_group()
    return out


@pytest.mark.parametrize("init", ["store", "init_method"])
def test_selected_by_name(init):
    results = run_ranks(WORLD, job, init)
    for rank, out in enumerate(results):
        assert out["backend"] == ("orbel" if init == "store" else "cpu:orbel")
        for (op, dtype), got in out["allreduce"].items():
            assert got == expected(op, dtype, range(WORLD)), (op, dtype)
        assert out["ring"] == [(rank - 1) % WORLD] * 5
        assert out["batch"] == [10 + (rank - 1) % WORLD] * 3
        assert out["async"] == ([float(WORLD)] * 3, True)
        if rank in (0, 2):
            assert out["sub"] == (rank // 2, expected("SUM", "int64", [0, 2]))
        if rank == 2:
            assert out["sub_p2p"] == [42]
        if rank == 0:
            assert out["any source"] == [(r, [r * 11] * 2) for r in range(1, WORLD)]


def test_registered_on_import():
    import torch.distributed as dist

    import orbel_io

    assert "orbel" in dist.Backend.backend_list
    assert dist.Backend("orbel") == "orbel"
    orbel_io._backend.register()  # a second time changes nothing
    from torch._C._distributed_c10d import Backend

    assert issubclass(orbel_io.ProcessGroupUCX, Backend)


def aliasing_job(rank, world_size, port):
    import torch
    import torch.distributed as dist

    import orbel_io  # noqa: F401 - registers the backend

    dist.init_process_group("orbel", store=tcp_store(rank, world_size, port), rank=rank,
                            world_size=world_size)
    # Each rank's part several hundred KiB, so that large buffers move in
    # several pieces.
    n = 200_003
    pattern = torch.arange(n * world_size, dtype=torch.float32) % 1000
    # This rank's part of the sum of every rank's pattern + rank.
    summed = (pattern * world_size + sum(range(world_size)))[rank * n:(rank + 1) * n]
    gathered = torch.cat([torch.full((n,), r + 0.5) for r in range(world_size)])

    def difference(got, expect):
        wrong = (got != expect).nonzero()
        return None if len(wrong) == 0 else (len(wrong), int(wrong[0]))

    out = {}
    # The output is a slot of the input: this rank's own, or another rank's.
    for name, slot in [("own slot", rank), ("next rank's slot", (rank + 1) % world_size)]:
        t = pattern + rank
        dist.reduce_scatter_tensor(t[slot * n:(slot + 1) * n], t)
        out[f"reduce_scatter_tensor into {name}"] = difference(t[slot * n:(slot + 1) * n], summed)
    # The list form, the output straddling two of the inputs it sends.
    t = torch.cat([pattern + rank, torch.zeros(1000)])
    start = (rank + 1) % world_size * n + 1000
    dist.reduce_scatter(t[start:start + n], list(t[:n * world_size].split(n)))
    out["reduce_scatter into two other inputs"] = difference(t[start:start + n], summed)
    t = torch.zeros(n * world_size)
    t[rank * n:(rank + 1) * n] = rank + 0.5
    dist.all_gather_into_tensor(t, t[rank * n:(rank + 1) * n])
    out["all_gather_into_tensor from own slot"] = difference(t, gathered)
    dist.destroy_process_group()
    return out


def test_outputs_that_share_memory_with_inputs():
    # Each entry: None, or how many elements are wrong and the first.
    for rank, out in enumerate(run_ranks(3, aliasing_job)):
        assert out == {"reduce_scatter_tensor into own slot": None,
                       "reduce_scatter_tensor into next rank's slot": None,
                       "reduce_scatter into two other inputs": None,
                       "all_gather_into_tensor from own slot": None}, rank


def refusals_job(rank, world_size, port):
    import torch
    import torch.distributed as dist

    import orbel_io  # noqa: F401 - registers the backend

    dist.init_process_group("orbel", store=tcp_store(rank, world_size, port), rank=rank,
                            world_size=world_size)
    z = torch.zeros(2)
    out = {
        "short output list": catch(dist.all_gather, [torch.zeros(2)] * (world_size - 1), z),
        "flat output size": catch(dist.all_gather_into_tensor, torch.zeros(2 * world_size + 1), z),
        "reduce_scatter input size": catch(dist.reduce_scatter_tensor, z, torch.zeros(3)),
        "BAND on floats": catch(dist.all_reduce, z, dist.ReduceOp.BAND),
        "AVG on integers": catch(dist.all_reduce, torch.zeros(2, dtype=torch.long),
                                 dist.ReduceOp.AVG),
        "splits": catch(dist.all_to_all_single, torch.zeros(4), torch.zeros(4), [1, 1], [3, 2]),
        "own part": catch(dist.all_to_all_single, torch.zeros(4), torch.zeros(4), [2, 2], [3, 1]),
    }
    # torch sums complex tensors as pairs of floats.
    c = torch.tensor([1 + 2j, rank * 1j], dtype=torch.complex64)
    dist.all_reduce(c)
    out["complex sum"] = c.tolist()
    # Nothing was sent for those: the group goes on.
    t = torch.ones(2)
    dist.all_reduce(t)
    out["after"] = t.tolist()
    # A size that differs between ranks fails on every rank, naming a peer.
    out["size differs"] = catch(dist.all_reduce, torch.zeros(4 + rank))
    out["next"] = catch(dist.all_reduce, torch.zeros(2))
    dist.destroy_process_group()
    return out


def test_bad_calls_are_refused_before_anything_is_sent():
    results = run_ranks(2, refusals_job)
    wanted = {
        "short output list": "output list must hold 2 tensors, got 1",
        "flat output size": "output has 5 elements, expected 4",
        "reduce_scatter input size": "input has 3 elements, expected 4",
        "BAND on floats": "reduce op BAND needs an integer or bool tensor",
        "AVG on integers": "reduce op AVG needs a floating-point tensor, got Long",
        "splits": "output split sizes add up to 2 rows, the tensor has 4",
        "own part": "alltoall_base: this rank's part holds",
    }
    for rank, out in enumerate(results):
        for case, text in wanted.items():
            got = out[case]
            assert getattr(got, "type", None) in ("ValueError", "RuntimeError"), (rank, case, got)
            assert text in got.message, (rank, case, got.message)
        assert out["after"] == [2.0, 2.0]
        assert out["complex sum"] == [2 + 4j, 1j]
        differs = out["size differs"]
        assert getattr(differs, "message", None), (rank, differs)
        assert "all_reduce" in differs.message and f"rank {1 - rank}" in differs.message, differs
        assert "all_reduce" in getattr(out["next"], "message", ""), out["next"]
