"""orbel_io.checkpoint under torch.distributed.checkpoint: saves and loads
by real rank processes (Gloo for DCP's own coordination, over the same
TCPStore as the writer's context), resharding, failures on one rank, and
checkpoints damaged on disk."""
import ctypes
import multiprocessing
import os
import pickle
import resource
import shutil
import signal
import struct
import warnings

import pytest
import torch
import torch.distributed as dist
import torch.distributed.checkpoint as dcp
from torch.distributed.checkpoint import DefaultSavePlanner, FileSystemWriter
from torch.distributed.tensor import Replicate, Shard, distribute_tensor, init_device_mesh

import orbel_io
from orbel_io.checkpoint import SharedFileReader, SharedFileWriter, _format

from ranks import run_ranks, tcp_store

DTYPES = [torch.bool, torch.uint8, torch.int8, torch.int16, torch.int32, torch.int64,
          torch.uint16, torch.uint32, torch.uint64,
          torch.float8_e4m3fn, torch.float8_e5m2, torch.float16, torch.bfloat16,
          torch.float32, torch.float64, torch.complex64, torch.complex128]
BIG_ROWS = 4500  # x 256 float32: over 4 MiB, so the reader reads it alone and faults it in first
STORE = None  # a rank's TCPStore, once it has joined


# -- state dicts -----------------------------------------------------------

def values(dtype, shape, seed):
    g = torch.Generator().manual_seed(seed)
    if dtype == torch.bool:
        return torch.randint(0, 2, shape, generator=g).bool()
    if dtype.is_complex:
        return torch.randn(shape, generator=g, dtype=dtype)
    if dtype.is_floating_point:
        return torch.randn(shape, generator=g, dtype=torch.float64).to(dtype)
    bits = 8 * dtype.itemsize
    lo, hi = (-(2 ** (bits - 2)), 2 ** (bits - 2)) if dtype.is_signed else \
        (0, min(2 ** bits, 2 ** 62))
    return torch.randint(lo, hi, shape, generator=g, dtype=torch.int64).to(dtype)


def name(dtype):
    return str(dtype).removeprefix("torch.")


# Every entry: key -> (dtype, shape, how it is laid over the ranks at save,
# and at load). Shard(0) over more ranks than rows leaves ranks empty.
LAYOUT = {
    **{f"plain.{name(dt)}": (dt, (5, 3), None, None) for dt in DTYPES},
    **{f"rows.{name(dt)}": (dt, (7, 4), Shard(0), Shard(0)) for dt in DTYPES},
    "scalar.float32": (torch.float32, (), None, None),
    "scalar.int64": (torch.int64, (), None, None),
    "scalar.bool": (torch.bool, (), None, None),
    "empty.plain": (torch.float32, (0, 4), None, None),
    "empty.rows": (torch.float64, (0, 3), Shard(0), Shard(0)),
    "short.rows": (torch.int32, (2, 5), Shard(0), Shard(0)),
    "cols.to_rows": (torch.float32, (6, 11), Shard(1), Shard(0)),
    "rows.to_replicated": (torch.bfloat16, (9, 2), Shard(0), Replicate()),
    "big.rows": (torch.float32, (BIG_ROWS, 256), Shard(0), Shard(0)),
    "big.plain": (torch.float32, (BIG_ROWS, 256), None, None),
    "big.to_rows": (torch.float32, (BIG_ROWS, 256), None, Shard(0)),
}
OBJECTS = {"step": 1234, "config": {"lr": 0.01, "name": "run"}, "history": [1.5, 2.5]}


def expected(seed):
    return {k: values(dt, shape, seed + i) for i, (k, (dt, shape, _, _)) in
            enumerate(LAYOUT.items())}


def laid_out(full, mesh, load):
    """The state dict a rank holds: sharded entries as DTensors on `mesh`."""
    state = {}
    for k, t in full.items():
        placement = LAYOUT[k][3 if load else 2]
        state[k] = t.clone() if placement is None or mesh is None else \
            distribute_tensor(t, mesh, [placement], src_data_rank=None)  # no scatter
    return state


def state_to_save(seed, mesh):
    return {"model": laid_out(expected(seed), mesh, load=False),
            "extra": {k: (v + seed if k == "step" else v) for k, v in OBJECTS.items()}}


def state_to_load(mesh):
    zeros = {k: torch.zeros(shape, dtype=dt) for k, (dt, shape, _, _) in LAYOUT.items()}
    return {"model": laid_out(zeros, mesh, load=True),
            "extra": {"step": 0, "config": {"lr": 0.0, "name": ""}, "history": []}}


def mismatches(state, seed):
    """Keys whose loaded values differ from what was saved with `seed`."""
    bad = []
    for k, want in expected(seed).items():
        got = state["model"][k]
        if hasattr(got, "to_local"):  # this rank's shard of a DTensor
            want = distribute_tensor(want, got.device_mesh, got.placements,
                                     src_data_rank=None).to_local()
            got = got.to_local()
        if got.dtype != want.dtype or not torch.equal(got, want):
            bad.append(k)
    extra = dict(OBJECTS, step=OBJECTS["step"] + seed)
    if state["extra"] != extra:
        bad.append(f"extra: {state['extra']}")
    return bad


# -- rank bodies -----------------------------------------------------------

def join(rank, world_size, port, use_dist=True):
    """Joins DCP's process group (Gloo over the job's store); the mesh for
    DTensors, or None without torch.distributed."""
    global STORE
    warnings.simplefilter("ignore")  # DCP warns about single-process use
    if not use_dist:
        return None
    STORE = tcp_store(rank, world_size, port)
    dist.init_process_group("gloo", store=STORE, rank=rank, world_size=world_size)
    return init_device_mesh("cpu", (world_size,))


def save_body(rank, world_size, port, path, seed, use_dist=True):
    mesh = join(rank, world_size, port, use_dist)
    dcp.save(state_to_save(seed, mesh), storage_writer=SharedFileWriter(path))
    return sorted(os.listdir(path))


def load_body(rank, world_size, port, path, seed, use_dist=True):
    mesh = join(rank, world_size, port, use_dist)
    state = state_to_load(mesh)
    dcp.load(state, storage_reader=SharedFileReader(path))
    return mismatches(state, seed)


def data_files(path):
    return [n for n in os.listdir(path) if _format.is_data_file_name(n)]


# -- round trips -------------------------------------------------------------

@pytest.mark.parametrize("save_world, load_world", [
    (1, 1), (2, 2), (3, 3),
    (3, 2), (2, 3),      # resharding, both ways
    (0, 3), (3, 0),      # 0: a single process without torch.distributed
])
def test_round_trip(tmp_path, save_world, load_world):
    path = str(tmp_path / "ckpt")
    listings = run_ranks(max(save_world, 1), save_body, path, 7, save_world > 0)
    # One data file for every rank, the record, and the lock commits take.
    assert all(names == sorted([_format.RECORD_NAME, "orbel.lock", *data_files(path)])
               for names in listings)
    assert len(data_files(path)) == 1
    for bad in run_ranks(max(load_world, 1), load_body, path, 7, load_world > 0):
        assert bad == []


def one_writer_body(rank, world_size, port, path):
    """A replicated tensor is written by one rank only: the others come to
    the exchange with nothing to write."""
    join(rank, world_size, port)
    saved = {"w": values(torch.float32, (3, 4), 9)}
    dcp.save(saved, storage_writer=SharedFileWriter(path))
    dest = {"w": torch.zeros(3, 4)}
    dcp.load(dest, storage_reader=SharedFileReader(path))
    return torch.equal(dest["w"], saved["w"])


def test_ranks_with_nothing_to_write(tmp_path):
    assert run_ranks(3, one_writer_body, str(tmp_path)) == [True] * 3
    [extent] = _format.read_record(str(tmp_path)).storage_data.values()
    assert extent.length == 3 * 4 * 4


def awkward_tensors():
    base = values(torch.float32, (8, 6), 1)
    z = values(torch.complex64, (3, 4), 2)
    return {
        "transposed": base.t(),                       # not contiguous
        "strided": base[::2, 1::3],                   # not contiguous, offset storage
        "row_view": base[3:5],                        # a view into a larger storage
        "expanded": torch.arange(3.0).expand(4, 3),   # stride 0
        "conj": z.conj(),                             # conjugate bit
        "neg": z.conj().imag,                         # negative bit
        "channels_last": values(torch.float16, (2, 3, 4, 5), 3).to(
            memory_format=torch.channels_last),
    }


def awkward_body(rank, world_size, port, path):
    join(rank, world_size, port)
    saved = awkward_tensors()
    dcp.save({"t": saved}, storage_writer=SharedFileWriter(path))
    dest = {"t": {k: torch.full(v.shape, 9, dtype=v.dtype) for k, v in saved.items()}}
    dcp.load(dest, storage_reader=SharedFileReader(path))
    return [k for k, v in saved.items()
            if not torch.equal(dest["t"][k], v.resolve_conj().resolve_neg())]


def test_views_and_conjugates_are_saved_as_their_values(tmp_path):
    for bad in run_ranks(2, awkward_body, str(tmp_path)):
        assert bad == []


def repeated_body(rank, world_size, port, path, how):
    mesh = join(rank, world_size, port)
    ctx, planner = None, None
    if how == "caller's context":
        # Over the same members, under a prefix of its own; reused by every save.
        ctx = orbel_io.IOContext(dist.PrefixStore("caller", STORE), rank, world_size)
    listings = []
    for seed in (1, 2, 3):
        if how == "cached plans":
            # From the second save on, every rank is handed the first save's
            # plan again, the writer's save id included.
            planner = DefaultSavePlanner(enable_plan_caching=True)
        dcp.save(state_to_save(seed, mesh), planner=planner,
                 storage_writer=SharedFileWriter(path, io_context=ctx))
        listings.append(data_files(path))
    state = state_to_load(mesh)
    dcp.load(state, storage_reader=SharedFileReader(path))
    return listings, mismatches(state, 3)


@pytest.mark.parametrize("how", ["context per save", "caller's context", "cached plans"])
def test_saves_to_one_path_replace_each_other(tmp_path, how):
    for listings, bad in run_ranks(2, repeated_body, str(tmp_path), how):
        # Each save writes a data file of its own (never into the committed
        # one), and the previous one goes once the new record is in place.
        assert [len(names) for names in listings] == [1, 1, 1]
        assert len({names[0] for names in listings}) == 3, listings
        assert bad == []


def subgroup_body(rank, world_size, port, path):
    """Ranks 1 and 2 of three save and load in a group of their own."""
    join(rank, world_size, port)
    sub = dist.new_group([1, 2])
    if rank == 0:
        dist.barrier()  # rank 0 serves the store until the others are done
        return None
    try:
        dcp.save(state_to_save(4, None), process_group=sub, storage_writer=SharedFileWriter(path))
        refused = None
    except BaseException as e:  # noqa: BLE001 - DCP's CheckpointException
        refused = str(e)
    ctx = orbel_io.IOContext(dist.PrefixStore("sub", STORE), rank - 1, 2)
    dcp.save(state_to_save(4, None), process_group=sub,
             storage_writer=SharedFileWriter(path, io_context=ctx))
    state = state_to_load(None)
    dcp.load(state, process_group=sub, storage_reader=SharedFileReader(path))
    dist.barrier()
    return refused, mismatches(state, 4)


def test_a_subgroup_saves_through_the_callers_context(tmp_path):
    for refused, bad in run_ranks(3, subgroup_body, str(tmp_path))[1:]:
        # The default group is not DCP's group: the writer will not guess.
        assert "pass an io_context" in refused
        assert bad == []


def async_body(rank, world_size, port, path, kind):
    mesh = join(rank, world_size, port)
    # The harness makes ranks daemonic, and daemons may not start the
    # checkpoint process; a rank here is a job's main process.
    multiprocessing.current_process().daemon = False
    state = state_to_save(5, mesh)
    done = dcp.async_save(state, storage_writer=SharedFileWriter(path),
                          async_checkpointer_type=kind)
    done = getattr(done, "upload_completion", done)
    done.result()
    loaded = state_to_load(mesh)
    dcp.load(loaded, storage_reader=SharedFileReader(path))
    return mismatches(loaded, 5)


@pytest.mark.parametrize("kind", list(dcp.state_dict_saver.AsyncCheckpointerType))
def test_async_save(tmp_path, kind, monkeypatch):
    # The process kind spawns a checkpoint process per rank that imports
    # this package afresh.
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(
        [os.path.dirname(os.path.dirname(_format.__file__))] +
        os.environ.get("PYTHONPATH", "").split(os.pathsep)))
    for bad in run_ranks(2, async_body, str(tmp_path), kind, deadline=240):
        assert bad == []


# -- a save that fails on one rank -------------------------------------------

class Poisoned:
    """An object that cannot be serialised."""

    def __reduce__(self):
        raise ValueError("this object refuses to be pickled")


def read_only_here(path):
    """Makes `path` read-only for this thread only, as a node that mounts
    the shared file system read-only sees it: a bind mount in a mount
    namespace of its own (private, so nothing reaches the machine's)."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, ms_rdonly, ms_remount, ms_bind, ms_rec, ms_private = \
        0x20000, 1, 32, 4096, 16384, 1 << 18
    for call in (lambda: libc.unshare(clone_newns),
                 lambda: libc.mount(None, b"/", None, ms_rec | ms_private, None),
                 lambda: libc.mount(path.encode(), path.encode(), None, ms_bind, None),
                 lambda: libc.mount(None, path.encode(), None,
                                    ms_remount | ms_bind | ms_rdonly, None)):
        if call() != 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))


def failing_save(rank, world_size, port, path, how):
    """Saves seed 1, then fails a save of seed 2 on rank 1 in the way `how`;
    returns what the second save raised and what loading then finds."""
    mesh = join(rank, world_size, port)
    dcp.save(state_to_save(1, mesh), storage_writer=SharedFileWriter(path))
    state = state_to_save(2, mesh)
    if rank == 1 and how == "object":
        state["poison"] = Poisoned()
    if how == "disk_full":
        # Rank 1's region then runs from about 10 MiB to 20 MiB, across its
        # file size limit. (UCX's shared memory needs 8 MiB of it.)
        state[f"ballast.{rank}"] = torch.ones(10 << 20, dtype=torch.uint8)
        if rank == 1:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # EFBIG instead of death
            resource.setrlimit(resource.RLIMIT_FSIZE, (16 << 20, resource.RLIM_INFINITY))
    if how == "read_only" and rank == 1:
        read_only_here(path)
    transports = os.environ.get("UCX_TLS")
    if how == "no_transport" and rank == 1:
        # A transport list that leaves UCX nothing: this rank's context,
        # built for the save, cannot be made.
        os.environ["UCX_TLS"] = "^sm,tcp,self"
    try:
        dcp.save(state, storage_writer=SharedFileWriter(path))
        raised = None
    except BaseException as e:  # noqa: BLE001 - DCP's CheckpointException is one
        raised = (type(e).__name__, str(e))
    finally:
        if how == "disk_full" and rank == 1:
            resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY,) * 2)
        if how == "no_transport" and rank == 1:
            os.environ.pop("UCX_TLS")
            if transports is not None:
                os.environ["UCX_TLS"] = transports
    dist.barrier()
    files = sorted(os.listdir(path))
    loaded = state_to_load(mesh)
    dcp.load(loaded, storage_reader=SharedFileReader(path))
    return raised, files, mismatches(loaded, 1)


@pytest.mark.parametrize("how, cause", [
    ("object", "this object refuses to be pickled"),  # before the exchange
    ("disk_full", os.strerror(27)),                   # EFBIG while writing
    ("read_only", os.strerror(30)),                   # EROFS opening the data file
    ("no_transport", os.strerror(19)),                # ENODEV making the context
])
def test_a_save_failing_on_one_rank_fails_on_all_and_keeps_the_previous(tmp_path, how, cause):
    results = run_ranks(3, failing_save, str(tmp_path / "ckpt"), how)
    for rank, (raised, files, bad) in enumerate(results):
        assert raised is not None, f"rank {rank} did not raise"
        kind, message = raised
        assert kind == "CheckpointException", raised
        assert "rank 1" in message and cause in message, f"rank {rank}: {message}"
        if how == "no_transport":
            # The others heard why at once, not at the store's time limit.
            assert "the group was abandoned by rank 1: initialising the UCP context" in message, \
                f"rank {rank}: {message}"
        assert bad == []  # the previous checkpoint loads
        assert len([n for n in files if _format.is_data_file_name(n)]) == 1, files
        assert not [n for n in files if ".tmp" in n], files


def test_use_collectives_false_is_refused(tmp_path):
    writer = SharedFileWriter(tmp_path)
    with pytest.raises(ValueError, match="use_collectives=True"):
        writer.set_up_storage_writer(True, rank=0, use_collectives=False)


def test_a_writer_with_a_context_does_not_cross_processes(tmp_path):
    writer = SharedFileWriter(tmp_path, io_context=object())
    with pytest.raises(TypeError, match="leave io_context unset"):
        pickle.dumps(writer)


# -- damaged checkpoints -----------------------------------------------------

@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("saved") / "ckpt")
    run_ranks(2, save_body, path, 11)
    return path


def extent_of(path, fqn):
    """Where the item of `fqn` lies; for a sharded one, its last chunk."""
    md = _format.read_record(path)
    return max((e for i, e in md.storage_data.items() if i.fqn == fqn),
               key=lambda e: e.offset)


def data_path(path):
    return os.path.join(path, data_files(path)[0])


def flip(file, at):
    with open(file, "r+b") as f:
        f.seek(at)
        b = f.read(1)
        f.seek(at)
        f.write(bytes([b[0] ^ 0x10]))


def flip_in(fqn):
    def damage(path):
        e = extent_of(path, fqn)
        flip(data_path(path), e.offset + e.length // 2)
    return damage


def truncate(path):
    e = extent_of(path, "model.big.plain")
    os.truncate(data_path(path), e.offset + 100)


def record_version(version):
    def damage(path):
        record = os.path.join(path, _format.RECORD_NAME)
        with open(record, "r+b") as f:
            f.seek(8)
            f.write(struct.pack("<I", version))
    return damage


def filesystem_writer(path):
    shutil.rmtree(path)
    dcp.save({"model": {"w": torch.ones(3)}}, storage_writer=FileSystemWriter(path), no_dist=True)


def filesystem_record_in_place(path):
    filesystem_writer(path)
    os.rename(os.path.join(path, ".metadata"), os.path.join(path, _format.RECORD_NAME))


def other_save_data(path):
    with open(data_path(path), "r+b") as f:
        f.write(_format.data_header("0" * 32))


@pytest.mark.parametrize("damage, message", [
    (flip_in("model.rows.float32"), "tensor 'model.rows.float32' (its chunk at offsets [4, 0])"),
    (flip_in("model.big.plain"), "tensor 'model.big.plain' in the checkpoint"),
    (flip_in("model.plain.bool"), "tensor 'model.plain.bool' in the checkpoint"),
    (flip_in("extra.history"), "'extra.history' in the checkpoint"),
    (truncate, "is truncated: it ends at byte"),
    (lambda p: os.unlink(data_path(p)), "the data file of the checkpoint"),
    (lambda p: flip(os.path.join(p, _format.RECORD_NAME), 100), "fails its checksum"),
    (record_version(3), "has format version 3; this orbel_io reads version 2"),
    (other_save_data, "belongs to save '" + "0" * 32),
    (filesystem_writer, "written by torch's FileSystemWriter"),
    (filesystem_record_in_place, "is not an orbel_io checkpoint record"),
])
def test_damage_is_an_error_naming_what(saved, tmp_path, damage, message):
    path = str(tmp_path / "ckpt")
    shutil.copytree(saved, path)
    damage(path)
    warnings.simplefilter("ignore")
    with pytest.raises(BaseException) as caught:  # DCP's CheckpointException
        dcp.load(state_to_load(None), storage_reader=SharedFileReader(path), no_dist=True)
    assert message in str(caught.value)


def test_the_undamaged_copy_loads(saved, tmp_path):
    """The damage table's baseline: the same load of an intact copy."""
    path = str(tmp_path / "ckpt")
    shutil.copytree(saved, path)
    warnings.simplefilter("ignore")
    state = state_to_load(None)
    dcp.load(state, storage_reader=SharedFileReader(path), no_dist=True)
    assert mismatches(state, 11) == []
