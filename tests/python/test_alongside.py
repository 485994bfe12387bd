"""The context beside other Python threads and beside torch.distributed."""
import os
import threading
import time

import torch
import torch.distributed as dist

from ranks import run_ranks, tcp_context, tcp_store

LATE = 1.0  # seconds rank 0 keeps the others waiting


def counter_runs_while_waiting(rank, world_size, port, tmp):
    """Rank 1 waits in each blocking call while rank 0 dawdles; a Python
    thread of rank 1 counts meanwhile. Without the GIL released it could
    not count at all."""
    ctx = tcp_context(rank, world_size, port)
    buf = bytearray(8)
    calls = {
        "barrier": lambda: ctx.barrier(),
        "recv_bytes": lambda: ctx.recv_bytes(buf, 0, 5) if rank == 1 else ctx.send_bytes(buf, 1, 5),
        "broadcast_bytes": lambda: ctx.broadcast_bytes(b"x" * 8, 0),
        "gather_bytes": lambda: ctx.gather_bytes(b"x" * 8, 0),
        "sync_file": lambda: ctx.sync_file(fd),
    }
    fd = ctx.open_file(os.path.join(tmp, "synced"), os.O_CREAT | os.O_WRONLY)
    counts = {}
    for name, call in calls.items():
        ctx.barrier()
        if rank == 0:
            time.sleep(LATE)
            call()
            continue
        ticks, stop = [0], threading.Event()

        def count():
            while not stop.is_set():
                ticks[0] += 1
                time.sleep(0.001)

        t = threading.Thread(target=count)
        t.start()
        time.sleep(0.05)  # the counter is running
        start = ticks[0]
        call()
        counts[name] = ticks[0] - start
        stop.set()
        t.join()
    ctx.close_file(fd)
    return counts


def test_other_threads_run_while_a_rank_waits(tmp_path):
    _, counts = run_ranks(2, counter_runs_while_waiting, str(tmp_path))
    # ~1 s of waiting at 1 ms a tick; a held GIL gives at most a tick or two.
    slow = {name: n for name, n in counts.items() if n < 100}
    assert not slow, f"the thread barely ran during: {slow}"


def gloo_beside(rank, world_size, port):
    """torch.distributed over Gloo and the context over the very same store,
    used in turns."""
    import orbel_io

    store = tcp_store(rank, world_size, port)
    dist.init_process_group("gloo", store=store, rank=rank, world_size=world_size)
    ctx = orbel_io.IOContext(store, rank, world_size)
    out = []
    for step in range(3):
        t = torch.tensor([rank + step])
        dist.all_reduce(t)
        out.append(int(t))
        out.append(ctx.broadcast_bytes(bytes([step]) * 3 if rank == step % world_size else None,
                                       step % world_size))
        dist.barrier()
        out.append(ctx.gather_bytes(bytes([rank]), 0))
    dist.destroy_process_group()
    ctx.barrier()
    return out


def test_gloo_in_the_same_process_over_the_same_store():
    world = 3
    results = run_ranks(world, gloo_beside)
    for rank, out in enumerate(results):
        expect = []
        for step in range(3):
            expect += [sum(r + step for r in range(world)), bytes([step]) * 3,
                       bytes(range(world)) if rank == 0 else b""]
        assert out == expect


def done_then_gloo(rank, world_size, port, rounds):
    """Rank 1 reads a large message out of rank 0's memory and answers it
    while rank 2 streams a larger one into rank 0, filling rank 0's queue;
    then every rank waits in Gloo, where it no longer moves our messages.
    A rank must not call its part done while its answer is still queued.
    Ranks share two cores, as on a small machine, and rank 1 comes late,
    so that rank 0 offers before rank 1 is there."""
    import orbel_io  # noqa: F401 - registers the backend

    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cpus[:2])
    dist.init_process_group("gloo", store=tcp_store(rank, world_size, port), rank=rank,
                            world_size=world_size)
    ours = dist.new_group(backend="orbel")
    offered, streamed = 262_144, 2_097_152  # float32: 1 MiB, 8 MiB
    sends = [[0, offered, 0, 0], [0] * 4, [streamed, 0, 0, 0], [0] * 4][rank]
    recvs = [[0, 0, streamed, 0], [offered, 0, 0, 0], [0] * 4, [0] * 4][rank]
    wrong = []
    for step in range(rounds):
        if rank == 1:
            time.sleep(0.002)
        out = torch.zeros(sum(recvs))
        dist.all_to_all_single(out, torch.full((sum(sends),), float(rank * 100 + step)), recvs,
                               sends, group=ours)
        sender = {0: 2, 1: 0}.get(rank)
        if sender is not None and not torch.equal(out, torch.full_like(out, sender * 100 + step)):
            wrong.append(step)
        dist.barrier()
    dist.destroy_process_group()
    return wrong


def test_a_rank_that_waits_in_gloo_owes_its_peers_nothing():
    assert run_ranks(4, done_then_gloo, 60, deadline=90) == [[]] * 4
