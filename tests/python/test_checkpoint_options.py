"""SharedFileWriter's options, as FileSystemWriter names them: DCP
extensions applied per item (ZStandard), overwrite=False, sync_files=False,
thread_count; file:// URLs; and the options that do not apply, refused
with the reason. Saves and loads by real rank processes over a TCPStore."""
import inspect
import io
import os
import shutil
import urllib.parse
import warnings

import numpy as np
import pytest
import torch
import torch.distributed as dist
import torch.distributed.checkpoint as dcp
from torch.distributed.checkpoint import DefaultSavePlanner, FileSystemWriter
from torch.distributed.checkpoint import _extension
from torch.distributed.checkpoint._extension import (
    ExtensionRegistry,
    StreamTransformExtension,
    ZStandard,
)
from torch.distributed.checkpoint.filesystem import SerializationFormat
from torch.distributed.checkpoint.planner import WriteItemType

import orbel_io
from orbel_io.checkpoint import SharedFileReader, SharedFileWriter, _format

import test_checkpoint
from ranks import run_ranks
from test_checkpoint import (
    data_files,
    data_path,
    flip,
    join,
    mismatches,
    state_to_load,
    state_to_save,
)

ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


class Xor(StreamTransformExtension):
    """A stand-in for a third-party extension: every byte XORed with a key,
    so the layer it adds can be seen in the stored bytes."""

    KEY = 0x5A

    @staticmethod
    def registry_name() -> str:
        return "test.xor"

    @staticmethod
    def from_descriptor(version: str) -> "Xor":
        return Xor()

    def get_descriptor(self) -> str:
        return f"{self.registry_name()}/1"

    def transform_to(self, output):
        return _XorWriter(output)

    def transform_from(self, input):
        return io.BytesIO(xor(input.read()))


class _XorWriter(io.RawIOBase):
    def __init__(self, output):
        super().__init__()
        self.output = output

    def writable(self):
        return True

    def write(self, b):
        view = memoryview(b).cast("B")
        self.output.write(xor(view))
        return len(view)

    def close(self):
        if not self.closed:
            self.output.close()  # as DCP's extensions do: a close cascades
        super().close()


def xor(data) -> bytes:
    return (np.frombuffer(data, dtype=np.uint8) ^ Xor.KEY).tobytes()


def registry():
    r = ExtensionRegistry()
    r.register(Xor)
    return r


EXTENSIONS = {"zstd": lambda: [ZStandard()], "xor+zstd": lambda: [Xor(), ZStandard()]}


def save_body(rank, world_size, port, path, seed, options, planner=None):
    mesh = join(rank, world_size, port)
    options = dict(options)
    if "_extensions" in options:
        options["_extensions"] = EXTENSIONS[options["_extensions"]]()
    dcp.save(state_to_save(seed, mesh), planner=planner,
             storage_writer=SharedFileWriter(path, **options))


def load_body(rank, world_size, port, path, seed):
    mesh = join(rank, world_size, port)
    state = state_to_load(mesh)
    dcp.load(state, storage_reader=SharedFileReader(path, _extension_registry=registry()))
    return mismatches(state, seed)


def stored(path, extent) -> bytes:
    with open(data_path(path), "rb") as f:
        f.seek(extent.offset)
        return f.read(extent.length)


# -- extensions ----------------------------------------------------------------

@pytest.mark.parametrize("extensions, save_world, load_world, outermost", [
    # 2 -> 3 reads parts of saved chunks (rows over more ranks, columns
    # as rows), each from its decompressed item.
    ("zstd", 2, 3, lambda head: head == ZSTD_MAGIC),
    # The first extension is the outermost layer on disk, and the record
    # lists it first, for the reader to undo first.
    ("xor+zstd", 3, 2, lambda head: xor(head) == ZSTD_MAGIC),
])
def test_items_saved_through_extensions_load_on_any_number_of_ranks(
        tmp_path, extensions, save_world, load_world, outermost):
    path = str(tmp_path / "ckpt")
    run_ranks(save_world, save_body, path, 3, {"_extensions": extensions})
    want = tuple(ex.get_descriptor() for ex in EXTENSIONS[extensions]())
    items = _format.read_record(path).storage_data
    assert {e.transforms for e in items.values()} == {want}
    assert all(outermost(stored(path, e)[:4]) for e in items.values())
    for bad in run_ranks(load_world, load_body, path, 3):
        assert bad == []


@pytest.fixture(scope="module")
def compressed(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("compressed") / "ckpt")
    run_ranks(2, save_body, path, 5, {"_extensions": "zstd"})
    return path


def rewrite_transforms(path, fqn, transforms):
    """Commits the record again with other descriptors for `fqn`'s items."""
    md = _format.read_record(path)
    md.storage_data = _format.pack_extents(
        (key, e._replace(transforms=transforms) if key.fqn == fqn else e)
        for key, e in md.storage_data.items())
    _format.commit_record(path, md, md.storage_meta.save_id)


def flip_compressed(path):
    e = max((e for k, e in _format.read_record(path).storage_data.items()
             if k.fqn == "model.big.rows"), key=lambda e: e.offset)
    flip(data_path(path), e.offset + e.length // 2)


@pytest.mark.parametrize("damage, messages", [
    # The checksum covers the stored bytes: damage is caught before decoding.
    (flip_compressed, ["tensor 'model.big.rows' (its chunk at offsets [2250, 0]) in the "
                       "checkpoint", "is damaged: bytes"]),
    (lambda p: rewrite_transforms(p, "model.plain.float32", ("stream.nosuch/1",)),
     ["tensor 'model.plain.float32' in the checkpoint",
      "cannot be decoded through stream.nosuch/1: Unknown extension"]),
])
def test_a_damaged_compressed_item_is_named(compressed, tmp_path, damage, messages):
    path = str(tmp_path / "ckpt")
    shutil.copytree(compressed, path)
    damage(path)
    warnings.simplefilter("ignore")
    with pytest.raises(BaseException) as caught:  # DCP's CheckpointException
        dcp.load(state_to_load(None), storage_reader=SharedFileReader(path), no_dist=True)
    assert all(m in str(caught.value) for m in messages), str(caught.value)


def test_the_undamaged_compressed_copy_loads(compressed):
    warnings.simplefilter("ignore")
    state = state_to_load(None)
    dcp.load(state, storage_reader=SharedFileReader(compressed), no_dist=True)
    assert mismatches(state, 5) == []


# -- overwrite, sync_files, thread_count ---------------------------------------

def ours(path):
    run_ranks(1, save_body, path, 1, {})


def filesystem_writers(path):
    warnings.simplefilter("ignore")
    dcp.save({"w": torch.ones(3)}, storage_writer=FileSystemWriter(path), no_dist=True)


def empty(path):
    os.makedirs(path)


def keep_overwriting_body(rank, world_size, port, path):
    join(rank, world_size, port)
    try:
        dcp.save(state_to_save(2, None), storage_writer=SharedFileWriter(path, overwrite=False))
        raised = None
    except BaseException as e:  # noqa: BLE001 - DCP's CheckpointException
        raised = str(e)
    dist.barrier()
    return raised, sorted(os.listdir(path))


@pytest.mark.parametrize("before, refused", [
    (ours, "(orbel.metadata) and overwrite=False"),
    (filesystem_writers, "(.metadata) and overwrite=False"),
    (empty, None),
    (lambda path: None, None),  # no directory yet
])
def test_overwrite_false_refuses_an_existing_checkpoint(tmp_path, before, refused):
    path = str(tmp_path / "ckpt")
    before(path)
    listing = sorted(os.listdir(path)) if os.path.exists(path) else None
    results = run_ranks(2, keep_overwriting_body, path)
    for raised, after in results:
        if refused is None:
            assert raised is None
            assert len(data_files(path)) == 1
        else:
            assert f"Checkpoint already exists in {path} {refused}" in raised
            assert after == listing  # refused before anything was written
    if refused is None:
        for bad in run_ranks(2, load_body, path, 2):
            assert bad == []


class CountingContext:
    """An IOContext that counts the agreed syncs the writer asks of it."""

    def __init__(self, ctx):
        self.ctx, self.syncs = ctx, 0

    def __getattr__(self, name):
        return getattr(self.ctx, name)

    def sync_file(self, fd):
        self.syncs += 1
        return self.ctx.sync_file(fd)


class FailingPlanner(DefaultSavePlanner):
    """Fails on rank 1 when the writer resolves a tensor: mid-write, after
    the ranks agreed on the layout (byte items are resolved before)."""

    def __init__(self, rank):
        super().__init__()
        self.rank = rank

    def resolve_data(self, item):
        if self.rank == 1 and item.type != WriteItemType.BYTE_IO:
            raise OSError(28, os.strerror(28))
        return super().resolve_data(item)


def sync_body(rank, world_size, port, path, options, fail):
    join(rank, world_size, port)
    ctx = CountingContext(orbel_io.IOContext(
        dist.PrefixStore("counted", test_checkpoint.STORE), rank, world_size))
    dcp.save(state_to_save(1, None), storage_writer=SharedFileWriter(path, io_context=ctx))
    syncs, raised = ctx.syncs, None
    try:
        dcp.save(state_to_save(2, None), planner=FailingPlanner(rank) if fail else None,
                 storage_writer=SharedFileWriter(path, io_context=ctx, **options))
    except BaseException as e:  # noqa: BLE001 - DCP's CheckpointException
        raised = str(e)
    dist.barrier()
    state = state_to_load(None)
    dcp.load(state, storage_reader=SharedFileReader(path))
    return syncs, ctx.syncs - syncs, raised, len(data_files(path)), mismatches(
        state, 1 if fail else 2)


@pytest.mark.parametrize("options, syncs, fail", [
    ({"sync_files": False}, 0, False),
    ({"sync_files": False}, 0, True),  # a failed write is still agreed, at the close
    ({"thread_count": 3}, 1, True),    # a failing thread fails the save
])
def test_sync_files_and_threads_on_saves_that_work_and_fail(tmp_path, options, syncs, fail):
    for rank, (first, second, raised, files, bad) in enumerate(
            run_ranks(2, sync_body, str(tmp_path), options, fail)):
        assert (first, second) == (1, syncs)
        if fail:
            assert "rank 1" in raised and os.strerror(28) in raised, f"rank {rank}: {raised}"
        else:
            assert raised is None
        assert files == 1
        assert bad == []  # the new checkpoint, or after a failure the previous


def test_thread_counts_write_the_same_bytes(tmp_path):
    paths = {n: str(tmp_path / f"threads{n}") for n in (1, 3)}
    for n, path in paths.items():
        run_ranks(2, save_body, path, 4, {"thread_count": n})
    one, three = (_format.read_record(p).storage_data for p in paths.values())
    assert one == three
    with open(data_path(paths[1]), "rb") as a, open(data_path(paths[3]), "rb") as b:
        a.seek(_format.DATA_START)
        b.seek(_format.DATA_START)
        assert a.read() == b.read()
    for bad in run_ranks(3, load_body, paths[3], 4):
        assert bad == []


# -- URLs --------------------------------------------------------------------------

def url_load_body(rank, world_size, port, url, seed):
    mesh = join(rank, world_size, port)
    state = state_to_load(mesh)
    # The URL comes as DCP's checkpoint_id to a reader made for another path.
    dcp.load(state, checkpoint_id=url, storage_reader=SharedFileReader("/nonexistent"))
    return mismatches(state, seed)


def test_a_file_url_round_trip(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # where a directory named "file:" would appear
    path = str(tmp_path / "a checkpoint")
    url = "file://" + urllib.parse.quote(path)
    run_ranks(2, save_body, url, 6, {})
    assert os.listdir(tmp_path) == ["a checkpoint"]
    assert len(data_files(path)) == 1
    for bad in run_ranks(2, url_load_body, url, 6):
        assert bad == []


@pytest.mark.parametrize("checkpoint_id, message", [
    ("s3://bucket/ckpt", "a local or mounted filesystem path; got the s3:// URL s3://bucket/ckpt"),
    ("gs://bucket/ckpt", "got the gs:// URL"),
    ("file://server/ckpt", "names the host 'server'"),
    ("file:relative/ckpt", "is relative"),
    ("file:///ckpt?version=2", "has a query or fragment"),
    ("{dir}/plain", None),
    ("file://{dir}/ckpt", None),
    ("file://localhost{dir}/ckpt", None),
    ("relative:with/colon", None),  # a path that merely has a colon
])
def test_urls_other_than_local_files_are_refused(tmp_path, monkeypatch, checkpoint_id, message):
    checkpoint_id = checkpoint_id.format(dir=tmp_path)
    if message is None:
        monkeypatch.chdir(tmp_path)
        want = urllib.parse.urlsplit(checkpoint_id).path if \
            checkpoint_id.startswith("file:") else checkpoint_id
        assert SharedFileWriter.validate_checkpoint_id(checkpoint_id)
        assert not SharedFileReader.validate_checkpoint_id(checkpoint_id)  # nothing saved
        os.makedirs(want)
        open(os.path.join(want, _format.RECORD_NAME), "wb").close()
        assert SharedFileReader.validate_checkpoint_id(checkpoint_id)
        for cls in (SharedFileWriter, SharedFileReader):
            assert cls(checkpoint_id).path == want
        return
    for cls, does in ((SharedFileWriter, "writes to"), (SharedFileReader, "reads from")):
        assert not cls.validate_checkpoint_id(checkpoint_id)
        for make in (lambda: cls(checkpoint_id), lambda: cls("/tmp").reset(checkpoint_id)):
            with pytest.raises(ValueError) as caught:
                make()
            assert message in str(caught.value) and cls.__name__ in str(caught.value)
            if "://" in message:
                assert f"{cls.__name__} {does}" in str(caught.value)


# -- options that do not apply ---------------------------------------------------

def without_zstd(monkeypatch):
    ex = ZStandard()  # made while the package is there, used once it is gone
    monkeypatch.setattr(_extension, "zstandard", None)
    monkeypatch.setattr(_extension, "pyzstd", None)
    return {"_extensions": [ex]}


@pytest.mark.parametrize("options, error, message", [
    ({"single_file_per_rank": True}, ValueError,
     "single_file_per_rank=True does not apply: SharedFileWriter always writes one file "
     "shared by all ranks"),
    ({"single_file_per_rank": False}, None, None),
    ({"per_thread_copy_ahead": 10_000_000}, ValueError,
     "per_thread_copy_ahead=10000000 does not apply: SharedFileWriter copies each tensor"),
    ({"cache_staged_state_dict": True}, ValueError,
     "cache_staged_state_dict=True does not apply: SharedFileWriter does not stage"),
    ({"cache_staged_state_dict": False}, None, None),
    ({"serialization_format": SerializationFormat.TORCH_SAVE}, ValueError,
     "does not apply: SharedFileWriter stores every tensor as its raw bytes"),
    ({"serialization_format": SerializationFormat.SAFETENSORS}, ValueError,
     "does not apply: SharedFileWriter stores every tensor as its raw bytes"),
    ({"thread_count": 0}, ValueError, "thread_count is a whole number from 1, not 0"),
    ({"thread_count": True}, ValueError, "thread_count is a whole number from 1, not True"),
    ({"thread_count": 4}, None, None),
    ({"sync_files": "no"}, TypeError, "sync_files is True or False, not 'no'"),
    ({"overwrite": None}, TypeError, "overwrite is True or False, not None"),
    ({"_extensions": [object()]}, TypeError, "which is no StreamTransformExtension"),
    (without_zstd, ValueError, "ZStandard compression needs the zstandard package"),
])
def test_options_that_do_not_apply_are_refused_with_the_reason(
        tmp_path, monkeypatch, options, error, message):
    if callable(options):
        options = options(monkeypatch)
    if error is None:
        writer = SharedFileWriter(tmp_path, **options)
        for name, value in options.items():
            if hasattr(writer, name):
                assert getattr(writer, name) == value
        return
    with pytest.raises(error) as caught:
        SharedFileWriter(tmp_path, **options)
    assert message in str(caught.value)


def test_every_filesystem_writer_option_is_known():
    """A FileSystemWriter option a job passes through is taken or refused
    with a reason, never a TypeError."""
    ours = inspect.signature(SharedFileWriter.__init__).parameters
    theirs = inspect.signature(FileSystemWriter.__init__).parameters
    assert [n for n in theirs if n not in ours] == []
