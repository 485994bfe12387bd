"""Backend "orbel" under the tools a user reaches for when a job hangs or is
slow: the group's time limit (from init_process_group and new_group), torch's
debug mode (TORCH_DISTRIBUTED_DEBUG=DETAIL) and the profiler, each beside
Gloo where Gloo has the same behaviour."""
import os
import re
import signal
import time
from datetime import timedelta

import pytest

from ranks import run_ranks, tcp_store

LIMIT = 2.0  # seconds
# A collective that runs out fails on every rank within the limit and this.
SLACK = 1.0


def timed(fn):
    """(seconds taken, the message fn raised or None, what it returned)."""
    begin = time.monotonic()
    try:
        value = fn()
        return time.monotonic() - begin, None, value
    except RuntimeError as e:
        return time.monotonic() - begin, str(e), None


def summed(group, n=4):
    import torch
    import torch.distributed as dist

    t = torch.ones(n)
    dist.all_reduce(t, group=group)
    return t.tolist()


def late_rank(rank, world, group):
    if rank == world - 1:
        time.sleep(LIMIT + 2 * SLACK)
    return timed(lambda: summed(group))


def another_call(rank, world, group):
    import torch
    import torch.distributed as dist

    if rank == 0:
        return timed(lambda: dist.broadcast(torch.ones(4), 0, group=group))
    return timed(lambda: summed(group))


def barrier_never_joined(rank, world, group):
    import torch.distributed as dist

    if rank == world - 1:
        time.sleep(LIMIT + 2 * SLACK)
        return None, "stayed away", None
    return timed(lambda: dist.barrier(group=group))


def stopped_rank(rank, world, group, store):
    """The last rank is stopped by rank 0 (SIGSTOP: alive, but silent) and
    let go once the others have failed."""
    import torch.distributed as dist

    pids = [None] * world
    dist.all_gather_object(pids, os.getpid(), group=group)
    if rank == world - 1:
        store.wait(["released"])
        return None, "was stopped", None
    if rank == 0:
        os.kill(pids[-1], signal.SIGSTOP)
        store.set("stopped", "1")
    store.wait(["stopped"])
    outcome = timed(lambda: summed(group, 1 << 16))
    if store.add("failed", 1) == world - 1:
        store.set("released", "1")
        os.kill(pids[-1], signal.SIGCONT)
    return outcome


SCENARIOS = {
    "a rank that comes late": late_rank,
    "ranks in another call": another_call,
    "a barrier one rank never joins": barrier_never_joined,
    "a stopped rank": stopped_rank,
}


def limit_job(rank, world, port, scenario, limit_from):
    import torch.distributed as dist

    import orbel_io  # noqa: F401 - registers the backend

    store = tcp_store(rank, world, port)
    limit = timedelta(seconds=LIMIT)
    if limit_from == "init_process_group":
        dist.init_process_group("orbel", store=store, rank=rank, world_size=world, timeout=limit)
        group = None
    else:
        dist.init_process_group("gloo", store=store, rank=rank, world_size=world)
        group = dist.new_group(backend="orbel", timeout=limit)
    run = SCENARIOS[scenario]
    args = (store,) if run is stopped_rank else ()
    outcome = run(rank, world, group, *args)
    dist.destroy_process_group()
    return outcome


@pytest.mark.parametrize("scenario", list(SCENARIOS))
@pytest.mark.parametrize("limit_from", ["init_process_group", "new_group"])
def test_the_groups_time_limit_ends_a_collective_that_cannot_finish(scenario, limit_from):
    world = 3
    results = run_ranks(world, limit_job, scenario, limit_from)
    # The late rank may find all it needs already there (a sum its peers
    # sent before they gave up), and a broadcast's root has nothing to wait
    # for: either returns, with the right result, or fails as the others.
    free = {"a rank that comes late": world - 1, "ranks in another call": 0}.get(scenario)
    if free is not None and results[free][1] is None:
        value = results[free][2]
        assert value is None or value == [float(world)] * 4, results[free]
    waiting = [r for r in range(world) if r != free
               and results[r][1] not in ("stayed away", "was stopped")]
    assert waiting, results
    for r in waiting:
        seconds, message, _ = results[r]
        assert message is not None, (r, results)
        # The call by its name and number, the limit, and where it waited.
        assert re.search(r"(all_reduce|broadcast|barrier) #\d+", message), message
        assert "timed out after 2000 ms (the group's time limit)" in message, message
        assert "waiting for rank" in message, message
        assert LIMIT - 0.1 <= seconds <= LIMIT + SLACK, (r, seconds, message)


def debug_job(rank, world, port):
    import torch
    import torch.distributed as dist

    import orbel_io  # noqa: F401 - registers the backend

    dist.set_debug_level(dist.DebugLevel.DETAIL)
    dist.init_process_group("orbel", store=tcp_store(rank, world, port), rank=rank,
                            world_size=world, timeout=timedelta(seconds=20))
    t = torch.full((3,), float(rank))
    dist.all_reduce(t)
    ok = t.tolist()
    # Ranks out of step: torch's check names both calls instead of a hang.
    if rank == 0:
        _, mismatch, _ = timed(lambda: dist.broadcast(torch.ones(3), 0))
    else:
        _, mismatch, _ = timed(lambda: dist.all_reduce(torch.ones(3)))
    wrapped = type(dist.distributed_c10d._get_default_group()._get_backend(
        torch.device("cpu"))).__name__
    dist.destroy_process_group()
    return ok, mismatch, wrapped


def test_debug_mode_checks_every_collective_and_names_ranks_out_of_step():
    results = run_ranks(2, debug_job)
    for rank, (ok, mismatch, wrapped) in enumerate(results):
        assert ok == [1.0, 1.0, 1.0]
        assert wrapped == "_ProcessGroupWrapper", wrapped
        assert mismatch is not None and "Detected mismatch between collectives" in mismatch, \
            mismatch
        assert "BROADCAST" in mismatch and "ALLREDUCE" in mismatch, mismatch


def profiled(group, rank, world):
    import torch
    import torch.distributed as dist
    from torch.profiler import profile

    t = torch.ones(4)
    with profile(record_shapes=True) as prof:
        dist.all_reduce(t, group=group)
        dist.broadcast(torch.ones(3, 2), 0, group=group)
        dist.all_gather([torch.empty(4) for _ in range(world)], t, group=group)
        dist.reduce(t, 0, group=group)
        dist.barrier(group=group)
        dist.gather(t, [torch.empty(4) for _ in range(world)] if rank == 0 else None, 0,
                    group=group)
        dist.scatter(t, [torch.ones(4) for _ in range(world)] if rank == 0 else None, 0,
                     group=group)
        if rank == 0:
            dist.send(torch.ones(5), 1, group=group)
        else:
            dist.recv(torch.empty(5), 0, group=group)
        # A large one that takes the long path.
        dist.all_reduce(torch.ones(1 << 20), group=group)
    prefix = dist.get_backend(group) + ":"
    return [(e.name[len(prefix):], e.input_shapes) for e in prof.events()
            if e.name.startswith(prefix)]


def profiler_job(rank, world, port):
    import torch.distributed as dist

    import orbel_io  # noqa: F401 - registers the backend

    dist.init_process_group("gloo", store=tcp_store(rank, world, port), rank=rank,
                            world_size=world)
    ours = profiled(dist.new_group(backend="orbel"), rank, world)
    gloo = profiled(dist.new_group(backend="gloo"), rank, world)
    dist.destroy_process_group()
    return ours, gloo


def test_the_profiler_shows_every_call_with_its_shapes_as_for_gloo():
    results = run_ranks(2, profiler_job)
    for rank, (ours, gloo) in enumerate(results):
        p2p = ("send", [[5]]) if rank == 0 else ("recv", [[5]])
        assert ours == [("all_reduce", [[4]]), ("broadcast", [[3, 2]]), ("all_gather", [[4]]),
                        ("reduce", [[4]]), ("barrier", []), ("gather", [[4]]),
                        ("scatter", [[4], [4]] if rank == 0 else []), p2p,
                        ("all_reduce", [[1 << 20]])], ours
        assert ours == gloo, (ours, gloo)
