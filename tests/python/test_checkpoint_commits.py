"""Saves that meet in one checkpoint directory: lone saves by the ranks of
a job, a second job's save in flight during a commit, a save killed while
it writes, and a commit killed around its record's rename. Whatever
happens, the directory holds one whole checkpoint, and its record never
names a missing data file."""
import fcntl
import multiprocessing
import os
import signal
import warnings

import pytest
import torch
import torch.distributed as dist
import torch.distributed.checkpoint as dcp
from torch.distributed.checkpoint import DefaultSavePlanner

from orbel_io.checkpoint import CheckpointError, SharedFileReader, SharedFileWriter, _format

from ranks import run_ranks, tcp_store

FORK = multiprocessing.get_context("fork")
LOCK = "orbel.lock"
ROWS = 3000


def state(seed):
    return {"w": torch.full((ROWS,), float(seed)), "meta": {"seed": seed}}


def data_files(path):
    return sorted(n for n in os.listdir(path) if _format.is_data_file_name(n))


def leftovers(path):
    return sorted(n for n in os.listdir(path) if n.startswith(_format.RECORD_TMP_PREFIX))


def committed(path):
    """The seed of the checkpoint committed in `path`, loaded whole, while
    no commit can run (the directory's lock held shared). Fails if the
    record names a data file that is not there."""
    fd = os.open(os.path.join(path, LOCK), os.O_RDWR | os.O_CREAT)
    try:
        fcntl.flock(fd, fcntl.LOCK_SH)
        save_id = _format.committed_save_id(path)
        assert save_id is not None, f"no record in {path}: {os.listdir(path)}"
        named = _format.data_file_name(save_id)
        assert named in os.listdir(path), f"the record names {named}, missing: {os.listdir(path)}"
        loaded = {"w": torch.zeros(ROWS), "meta": {"seed": -1}}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            dcp.load(loaded, storage_reader=SharedFileReader(path), no_dist=True)
    finally:
        os.close(fd)
    seed = loaded["meta"]["seed"]
    assert torch.equal(loaded["w"], torch.full((ROWS,), float(seed))), f"seed {seed} torn"
    return seed


def save_alone(path, seed, planner=None, **writer):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # DCP's single-process warning
        dcp.save(state(seed), planner=planner, storage_writer=SharedFileWriter(path, **writer))


def in_a_process(fn, *args):
    """fn(*args) in a forked process; what it returned, or raises what it raised."""
    [value] = run_ranks(1, lambda rank, world, port: fn(*args))
    return value


class Pausing(DefaultSavePlanner):
    """A planner that stops the save at the item `fqn` until `resume` is set
    (never, for a save that is to be killed there)."""

    def __init__(self, fqn, paused, resume):
        super().__init__()
        self.fqn, self.paused, self.resume = fqn, paused, resume

    def resolve_data(self, write_item):
        if write_item.index.fqn == self.fqn:
            self.paused.set()
            assert self.resume.wait(60), "never resumed"
        return super().resolve_data(write_item)


# -- lone saves by the ranks of one job ------------------------------------

def lone_rank_body(rank, world_size, port, path, writer):
    """A rank that leaves its group, then saves as if it were alone, as a
    job does after destroy_process_group; checks the directory after each
    of its commits."""
    dist.init_process_group("gloo", store=tcp_store(rank, world_size, port), rank=rank,
                            world_size=world_size)
    dist.barrier()
    dist.destroy_process_group()
    os.environ.update(WORLD_SIZE=str(world_size), RANK=str(rank))
    seen = []
    for i in range(4):
        try:
            save_alone(path, 10 * (rank + 1) + i, **writer)
        except BaseException as e:  # noqa: BLE001 - DCP's CheckpointException
            return str(e)
        seen.append(committed(path))
    return seen


@pytest.mark.parametrize("writer", [{}, {"single_process": True}])
def test_lone_saves_by_the_ranks_of_a_job(tmp_path, writer):
    path = str(tmp_path)
    in_a_process(save_alone, path, 1)
    for _ in range(3):  # the commits race
        results = run_ranks(2, lone_rank_body, path, writer)
        if not writer:
            for rank, message in enumerate(results):
                assert isinstance(message, str), results
                assert (f"this process looks like rank {rank} of 2 (WORLD_SIZE=2, RANK={rank}) "
                        "but torch.distributed is not initialised, so it would save alone"
                        in message), message
                assert "single_process=True" in message, message
            assert in_a_process(committed, path) == 1  # the previous one, untouched
        else:
            assert all(isinstance(seen, list) and len(seen) == 4 for seen in results), results
        # One whole checkpoint: one of the last two commits', or the first.
        last = {1} if not writer else {13, 23}
        assert in_a_process(committed, path) in last
        assert len(data_files(path)) == 1 and not leftovers(path), os.listdir(path)


@pytest.mark.parametrize("env, refused", [
    ({"WORLD_SIZE": "2", "RANK": "1"}, "rank 1 of 2 (WORLD_SIZE=2, RANK=1)"),
    ({"WORLD_SIZE": "4"}, "one rank of several (WORLD_SIZE=4)"),
    ({"RANK": "3"}, "one rank of several (RANK=3)"),
    ({"RANK": "0"}, "one rank of several (RANK=0)"),  # rank 0 of a job of unknown size
    ({"WORLD_SIZE": "1", "RANK": "0"}, None),          # a job of one process
    ({}, None),
])
def test_which_environments_refuse_a_lone_save(tmp_path, monkeypatch, env, refused):
    for name in ("WORLD_SIZE", "RANK"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert not dist.is_initialized()
    writer = SharedFileWriter(tmp_path)
    if refused is None:
        writer.set_up_storage_writer(True, rank=0)
    else:
        with pytest.raises(RuntimeError, match="looks like " + refused.replace("(", r"\(")
                           .replace(")", r"\)")):
            writer.set_up_storage_writer(True, rank=0)
    SharedFileWriter(tmp_path, single_process=True).set_up_storage_writer(True, rank=0)


# -- a second job's save in flight -----------------------------------------

def two_jobs_body(rank, world_size, port, path, paused, resume, pauser, fqn):
    """Rank 0 is a job of its own; ranks 1 and 2 are a second job, whose
    save stops at `fqn` (of the rank it names) on `pauser` (its rank 0 is
    the coordinator) while
    the first job saves and commits. Rank 0 serves the store the second
    job meets through, under a prefix of its own."""
    store = tcp_store(rank, world_size, port)
    if rank == 0:
        assert paused.wait(60), "the second job never reached its pause"
        try:
            save_alone(path, 7)
            seen = committed(path), data_files(path)
        finally:
            resume.set()
        store.wait(["second job done"])
        return seen
    job_rank = rank - 1
    dist.init_process_group("gloo", store=dist.PrefixStore("second job", store),
                            rank=job_rank, world_size=2)
    planner = Pausing(fqn.format(pauser), paused, resume) if job_rank == pauser else None
    # Items of each rank's own, so that the pausing rank writes the one it
    # stops at (a replicated item is written by one rank only).
    mine = {f"tensor{job_rank}": torch.ones(ROWS), f"object{job_rank}": {"rank": job_rank}}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dcp.save({**state(8), **mine}, planner=planner, storage_writer=SharedFileWriter(path))
    dist.barrier()
    seen = committed(path), data_files(path)
    dist.barrier()
    dist.destroy_process_group()
    store.set("second job done", "1")
    return seen


@pytest.mark.parametrize("pauser, fqn", [
    (0, "tensor{}"),  # the coordinator, with the data file open and partly written
    (1, "tensor{}"),  # another rank, while the coordinator waits to sync
    (1, "object{}.rank"),  # before the ranks exchange sizes: the file only just made
])
def test_a_commit_spares_another_jobs_save_in_flight(tmp_path, pauser, fqn):
    path = str(tmp_path)
    in_a_process(save_alone, path, 1)
    paused, resume = FORK.Event(), FORK.Event()
    first, *second = run_ranks(3, two_jobs_body, path, paused, resume, pauser, fqn)
    seed, files = first
    assert seed == 7 and len(files) == 2, first  # the second job's file is still there
    for seed, files in second:
        assert seed == 8 and len(files) == 1, second  # it then committed, replacing the first
    assert in_a_process(committed, path) == 8
    assert not leftovers(path)


# -- crashes ----------------------------------------------------------------

def kill_on(name, when, path_is):
    """Replaces os.<name> with a call that kills this process just before
    or just after it acts on a path that `path_is` accepts."""
    real = getattr(os, name)

    def call(*args, **kwargs):
        hit = path_is(os.path.basename(args[-1] if name == "rename" else args[0]))
        if hit and when == "before":
            os.kill(os.getpid(), signal.SIGKILL)
        result = real(*args, **kwargs)
        if hit and when == "after":
            os.kill(os.getpid(), signal.SIGKILL)
        return result
    setattr(os, name, call)


def crashing_save(path, seed, how, paused):
    """A save that dies by SIGKILL at the point `how`."""
    if how == "writing":
        # Stopped mid-write, to be killed from outside.
        save_alone(path, seed, planner=Pausing("w", paused, FORK.Event()))
        return
    if how == "after removing the replaced file":
        kill_on("unlink", "after", _format.is_data_file_name)
    else:  # before or after the record's rename
        kill_on("rename", how.split()[0], lambda name: name == _format.RECORD_NAME)
    save_alone(path, seed)


@pytest.mark.parametrize("how, survivor, left_behind", [
    ("writing", 1, 2),        # its data file, unheld, beside the committed one
    ("before rename", 1, 3),  # the new record too, written but not in place
    ("after rename", 2, 2),   # before the directory's sync and any removal
    ("after removing the replaced file", 2, 1),
])
def test_a_killed_save_leaves_a_whole_checkpoint_and_the_next_commit_clears_it(
        tmp_path, how, survivor, left_behind):
    path = str(tmp_path)
    in_a_process(save_alone, path, 1)
    paused = FORK.Event()
    proc = FORK.Process(target=crashing_save, args=(path, 2, how, paused))
    proc.start()
    if how == "writing":
        assert paused.wait(60), "the save never reached its pause"
        os.kill(proc.pid, signal.SIGKILL)
    proc.join(60)
    assert proc.exitcode == -signal.SIGKILL, proc.exitcode
    assert in_a_process(committed, path) == survivor
    left = set(data_files(path)) | set(leftovers(path))
    assert len(left) == left_behind, left
    in_a_process(save_alone, path, 3)
    assert in_a_process(committed, path) == 3
    assert len(data_files(path)) == 1 and not leftovers(path), os.listdir(path)
    assert not left & set(os.listdir(path)), os.listdir(path)


def test_a_live_lock_keeps_a_data_file_and_a_dead_one_does_not(tmp_path):
    """A data file held by a live process survives a commit; the same file
    unheld (its holder gone) is removed by the next."""
    path = str(tmp_path)
    in_a_process(save_alone, path, 1)
    stray = os.path.join(path, _format.data_file_name("f" * 32))
    fd = os.open(stray, os.O_RDWR | os.O_CREAT)
    fcntl.flock(fd, fcntl.LOCK_SH)
    try:
        in_a_process(save_alone, path, 2)
        assert os.path.exists(stray)
    finally:
        os.close(fd)
    in_a_process(save_alone, path, 3)
    assert not os.path.exists(stray)
    assert in_a_process(committed, path) == 3


# -- reading the replaced record's save id ----------------------------------

class RunsCode:
    """Pickles as a call that would leave a file behind if it ran."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (exec, (f"open({self.marker!r}, 'w').close()",))


def test_the_replaced_records_save_id_is_read_without_running_it(tmp_path):
    path = str(tmp_path)
    assert _format.committed_save_id(path) is None
    in_a_process(save_alone, path, 1)
    [name] = data_files(path)
    assert _format.data_file_name(_format.committed_save_id(path)) == name

    marker = str(tmp_path / "ran")
    _format.commit_record(path, RunsCode(marker), "0" * 32)
    with pytest.raises(CheckpointError, match="names no save id"):
        _format.committed_save_id(path)
    assert not os.path.exists(marker)
    in_a_process(save_alone, path, 2)  # a record it cannot read is replaced all the same
    assert not os.path.exists(marker)
    assert in_a_process(committed, path) == 2
    assert len(data_files(path)) == 1
