"""SharedFileWriter: a torch.distributed.checkpoint StorageWriter that puts
every rank's items into one data file, at offsets agreed in one exchange."""
import collections
import concurrent.futures
import dataclasses
import io
import os
import struct
import uuid
import warnings
from typing import Any, NamedTuple, Optional, Sequence, Union

import numpy as np
import torch
import torch.distributed as dist
from torch.distributed.checkpoint._extension import StreamTransformExtension, ZStandard
from torch.distributed.checkpoint.filesystem import CURRENT_DCP_VERSION
from torch.distributed.checkpoint.metadata import Metadata, MetadataIndex, StorageMeta
from torch.distributed.checkpoint.planner import SavePlan, SavePlanner, WriteItem, WriteItemType
from torch.distributed.checkpoint.storage import StorageWriter, WriteResult
from torch.futures import Future

from .._orbel_io import AgreedFailure, IOContext, _start_writeback
from . import _commit, _format
from ._format import ItemExtent

# Items smaller than this are copied into one staging buffer and written
# together; larger ones are written straight from their memory.
SMALL_ITEM = 1 << 20
STAGING = 16 << 20

# What each rank sends the root in the exchange, and what the root answers.
_SIZE, _ERROR, _OFFSETS = b"S", b"E", b"O"
_U64 = struct.Struct("<Q")

# FileSystemWriter's options that mean nothing for one shared file: the
# values that say what SharedFileWriter does anyway (accepted), and why
# any other is refused.
_NOT_GIVEN = object()
_FOREIGN_OPTIONS = {
    "single_file_per_rank": ((False,), "SharedFileWriter always writes one file shared by "
                             "all ranks"),
    "per_thread_copy_ahead": ((), "SharedFileWriter copies each tensor off its device as it "
                              "writes it; there is no copy-ahead to bound"),
    "cache_staged_state_dict": ((False,), "SharedFileWriter does not stage state dicts; "
                                "async_save stages with its own stager (pass it an "
                                "async_stager to choose one)"),
    "serialization_format": ((), "SharedFileWriter stores every tensor as its raw bytes, in "
                             "neither torch.save's format nor safetensors'"),
}

# How many times this process has written under each save id: a planner
# that caches plans hands back an earlier save's plan, id included, and
# every rank then sees the repeat at the same save.
_writes_per_save_id: collections.Counter = collections.Counter()


class _Entry(NamedTuple):
    """An item to write: its stored size, its stored bytes when they were
    made before the exchange (else its tensor is resolved as it is
    written), and the descriptors of the extensions they went through."""

    item: WriteItem
    nbytes: int
    payload: Any
    transforms: tuple


class _RunFailed(Exception):
    def __init__(self, where: str, cause: BaseException):
        super().__init__(where)
        self.where, self.cause = where, cause


class _Kept(io.BytesIO):
    """A buffer that outlives the close of the stream written into it: an
    extension's stream closes what it wraps."""

    def close(self) -> None:
        pass


class _SavePlanData(NamedTuple):
    """What the coordinator adds to every rank's plan."""

    save_id: str
    world_size: int


def _item_nbytes(item: WriteItem) -> int:
    td = item.tensor_data
    n = 1
    for s in td.chunk.sizes:  # this rank's chunk, not the whole tensor
        n *= s
    return n * torch._utils._element_size(td.properties.dtype)


def _as_bytes(tensor: torch.Tensor) -> torch.Tensor:
    """The tensor's values as a flat contiguous uint8 CPU tensor, copied
    only where its memory does not already hold them in that order."""
    t = tensor.detach()
    if t.device.type != "cpu":
        t = t.cpu()
    if t.is_conj():
        t = t.resolve_conj()
    if t.is_neg():
        t = t.resolve_neg()
    if not t.is_contiguous():
        t = t.contiguous()
    return t.reshape(-1).view(torch.uint8)


class _Writes:
    """Sequential writes of one rank's region: small pieces gathered in a
    staging buffer, large ones written from their own memory."""

    def __init__(self, write_at, at: int):
        self.write_at = write_at
        self.at = at  # where the next piece goes
        self.stage: Optional[np.ndarray] = None
        self.staged = 0

    def add(self, data: np.ndarray) -> None:
        n = data.nbytes
        if n == 0:
            return
        if n >= SMALL_ITEM:
            self.flush()
            self.write_at(data, self.at)
            self.at += n
            return
        if self.staged + n > STAGING:
            self.flush()
        if self.stage is None:
            self.stage = np.empty(STAGING, dtype=np.uint8)
        self.stage[self.staged:self.staged + n] = data
        self.staged += n

    def flush(self) -> None:
        if self.staged:
            self.write_at(self.stage[:self.staged], self.at)
            self.at += self.staged
            self.staged = 0


class SharedFileWriter(StorageWriter):
    """Saves a torch.distributed.checkpoint into one data file shared by all
    ranks, plus a commit record:

        dcp.save(state_dict, storage_writer=SharedFileWriter("/ckpt/step_100"))

    Every rank writes its items straight from tensor memory at offsets the
    ranks agree on in one exchange (sizes gathered to rank 0, offsets
    broadcast back), through an orbel_io.IOContext over the same processes
    as DCP's process group. Without one given, a context is built for each
    save over torch's default store (under a key prefix of that save's
    own) with the default group's rank and size; without torch.distributed
    (a single-process save) no context is used at all.

    The commit record is written last, atomically, by the coordinator. A
    save that fails on any rank fails on every rank and leaves the
    previous checkpoint at `path` as it was; the previous data file is
    removed only once the new record is committed. Each item carries an
    xxh3_64 checksum that SharedFileReader verifies.

    Args:
        path: the checkpoint directory, seen at the same path by every rank;
            created if missing. A plain path or a file:// URL
            (file:///abs/path); other URLs are refused.
        io_context: a context over exactly the processes of DCP's process
            group (in any rank order), used for every save. It cannot cross
            into async_save's checkpoint process; leave it unset there.
        overwrite: False refuses to save where a checkpoint (this writer's
            or FileSystemWriter's) is already committed, before any data is
            written; the coordinator decides for every rank.
        sync_files: True (the default) fsyncs the data file on every rank
            before the record is committed, so a committed record never
            points at data that has not reached the disk. False skips
            those fsyncs: a crash of the machine soon after a save can then
            leave a committed checkpoint whose data never reached the disk
            (it fails its checksums on load rather than loading wrong
            values), with the previous checkpoint's data already removed.
            The record itself is still replaced atomically.
        thread_count: threads per rank writing its region, each a disjoint
            run of whole items (and transforming items, with _extensions).
            Most local filesystems (ext4, XFS) take a file's lock for each
            buffered write, so on them threads gain little but the overlap
            of the copies, checksums and transforms with the writes;
            filesystems that write one file in parallel gain more.
        _extensions: DCP StreamTransformExtensions (e.g. ZStandard()),
            applied to each item on its own, so every item stays
            checksummed (its stored bytes) and loadable alone. A rank
            holds its transformed items in memory until they are written:
            their sizes must be known before the ranks agree on offsets.

        single_process: this process saves alone on purpose, although its
            environment (WORLD_SIZE, RANK) says it is one rank of a job
            whose torch.distributed is not initialised. DCP does not tell
            its storage writer whether dcp.save was given no_dist=True, so
            the writer is told here.

    FileSystemWriter's single_file_per_rank, per_thread_copy_ahead,
    cache_staged_state_dict and serialization_format are accepted only
    with a value that says what this writer does anyway, and otherwise
    refused with the reason. Commits into one directory take turns (a
    flock on orbel.lock there); each removes the data file of the record
    it replaced and those of crashed saves, never that of a save still in
    progress.
    """

    def __init__(self, path: Union[str, os.PathLike], *,
                 io_context: Optional[IOContext] = None,
                 overwrite: bool = True,
                 sync_files: bool = True,
                 thread_count: int = 1,
                 _extensions: Optional[Sequence[StreamTransformExtension]] = None,
                 single_process: bool = False,
                 single_file_per_rank: Any = _NOT_GIVEN,
                 per_thread_copy_ahead: Any = _NOT_GIVEN,
                 cache_staged_state_dict: Any = _NOT_GIVEN,
                 serialization_format: Any = _NOT_GIVEN) -> None:
        super().__init__()
        _refuse_foreign_options(single_file_per_rank=single_file_per_rank,
                                per_thread_copy_ahead=per_thread_copy_ahead,
                                cache_staged_state_dict=cache_staged_state_dict,
                                serialization_format=serialization_format)
        for name, value in (("overwrite", overwrite), ("sync_files", sync_files)):
            if not isinstance(value, bool):
                raise TypeError(f"SharedFileWriter: {name} is True or False, not {value!r}")
        if isinstance(thread_count, bool) or not isinstance(thread_count, int) \
                or thread_count < 1:
            raise ValueError(f"SharedFileWriter: thread_count is a whole number from 1, "
                             f"not {thread_count!r}")
        self.path = _format.local_path(path, "SharedFileWriter")
        self.io_context = io_context
        self.single_process = single_process
        self.overwrite = overwrite
        self.sync_files = sync_files
        self.thread_count = thread_count
        self.extensions = _checked_extensions(_extensions)
        # Each extension wraps the stream of the one before it, so the
        # first is outermost on disk and the first a reader undoes. One
        # tuple for the whole save: the record pickles it once.
        self._descriptors = tuple(ex.get_descriptor() for ex in self.extensions)
        self.is_coordinator = False
        self._save_id: Optional[str] = None
        self._data_lock: Optional[_commit.HeldLock] = None

    # -- pickling, for async_save's checkpoint process -------------------

    def __getstate__(self):
        if self.io_context is not None:
            raise TypeError(
                "SharedFileWriter: a writer given an io_context cannot be sent to "
                "another process (async_save with AsyncCheckpointerType.PROCESS); "
                "leave io_context unset there and the checkpoint process builds its own")
        state = self.__dict__.copy()
        state["_data_lock"] = None  # a lock stays with the process that took it
        return state

    # -- StorageWriter ----------------------------------------------------

    def reset(self, checkpoint_id: Union[str, os.PathLike, None] = None) -> None:
        if checkpoint_id:
            self.path = _format.local_path(checkpoint_id, "SharedFileWriter")
        self._save_id = None
        self._release_data_file()

    @classmethod
    def validate_checkpoint_id(cls, checkpoint_id: Union[str, os.PathLike]) -> bool:
        try:
            _format.local_path(checkpoint_id, "SharedFileWriter")
        except ValueError:
            return False
        return True

    @property
    def checkpoint_id(self) -> str:
        return self.path

    def storage_meta(self) -> Optional[StorageMeta]:
        return StorageMeta(checkpoint_id=self.path)

    def set_up_storage_writer(self, is_coordinator: bool, *args: Any, **kwargs: Any) -> None:
        if kwargs.get("use_collectives", True) is False:
            raise ValueError("SharedFileWriter: all ranks share one data file and agree on "
                             "its layout, so it needs use_collectives=True")
        if not self.single_process:
            _refuse_a_lone_rank(self.path)
        self.is_coordinator = is_coordinator

    def prepare_local_plan(self, plan: SavePlan) -> SavePlan:
        os.makedirs(self.path, exist_ok=True)
        return plan

    def prepare_global_plan(self, plans: list[SavePlan]) -> list[SavePlan]:
        # Decided here, on the coordinator, before any rank writes: DCP
        # raises what this raises on every rank.
        if not self.overwrite:
            record = _format.existing_record(self.path)
            if record is not None:
                raise RuntimeError(f"Checkpoint already exists in {self.path} ({record}) "
                                   "and overwrite=False")
        data = _SavePlanData(uuid.uuid4().hex, len(plans))
        return [dataclasses.replace(p, storage_data=data) for p in plans]

    def write_data(self, plan: SavePlan, planner: SavePlanner) -> Future:
        data = plan.storage_data
        if not isinstance(data, _SavePlanData):
            raise RuntimeError("SharedFileWriter.write_data: the plan was not prepared by "
                               "SharedFileWriter.prepare_global_plan")
        # Counted on every rank alike, so a reused id stays agreed.
        repeat = _writes_per_save_id[data.save_id]
        _writes_per_save_id[data.save_id] += 1
        save_id = data.save_id if repeat == 0 else f"{data.save_id}.{repeat}"
        self._save_id = save_id
        self._release_data_file()
        data_path = os.path.join(self.path, _format.data_file_name(save_id))
        self._data_lock, lock_error = _commit.hold_new_data_file(self.path, data_path)
        try:
            ctx = self._context(save_id, data.world_size)
            try:
                results = self._write(ctx, plan, planner, save_id)
            finally:
                del ctx  # a context built for this save ends with it
        except BaseException:
            # Failed on every rank: the file made for this save is garbage.
            _remove(data_path)
            self._release_data_file()
            raise
        if not self.is_coordinator:
            # The coordinator holds the file until it commits; it took its
            # lock before the agreed open that this rank has passed.
            self._release_data_file()
        elif lock_error is not None:
            warnings.warn(f"SharedFileWriter: could not lock the data file {data_path} "
                          f"({lock_error}); until this save commits, a commit into "
                          f"{self.path} by another job could remove it", stacklevel=2)
        fut: Future = Future()
        fut.set_result(results)
        return fut

    def finish(self, metadata: Metadata, results: list[list[WriteResult]]) -> None:
        if self._save_id is None:
            raise RuntimeError("SharedFileWriter.finish: no data was written by this writer")
        metadata.version = CURRENT_DCP_VERSION
        table = []
        for rs in results:
            for wr in rs:
                if wr.index.fqn != _format.EXTENTS_FQN or not isinstance(wr.storage_data, list):
                    raise RuntimeError("SharedFileWriter.finish: a write result that "
                                       f"SharedFileWriter did not make ({wr.index})")
                table.extend(wr.storage_data)
        metadata.storage_data = table
        if metadata.storage_meta is None:
            metadata.storage_meta = self.storage_meta()
        metadata.storage_meta.save_id = self._save_id
        try:
            _commit.commit(self.path, metadata, self._save_id, self._to_publish())
        finally:
            self._release_data_file()

    def _to_publish(self):
        """What the commit publishes beside the record (see _commit.commit)."""
        return None

    def _release_data_file(self) -> None:
        if self._data_lock is not None:
            self._data_lock.close()
            self._data_lock = None

    # -- the save ---------------------------------------------------------

    def _context(self, save_id: str, world_size: int) -> Optional[IOContext]:
        if self.io_context is not None:
            if self.io_context.world_size != world_size:
                raise RuntimeError(
                    f"SharedFileWriter: the io_context has {self.io_context.world_size} ranks "
                    f"but DCP's process group has {world_size}")
            return self.io_context
        if world_size == 1:
            return None  # a single-process save needs nobody to agree with
        if not (dist.is_available() and dist.is_initialized()):
            raise RuntimeError("SharedFileWriter: a save by several ranks needs "
                               "torch.distributed initialised, or an io_context")
        if dist.get_world_size() != world_size:
            raise RuntimeError(
                f"SharedFileWriter: DCP's process group has {world_size} ranks, the default "
                f"group {dist.get_world_size()}; pass an io_context over the process "
                "group's members")
        store = dist.PrefixStore(f"orbel_io.checkpoint/{save_id}",
                                 dist.distributed_c10d._get_default_store())
        return IOContext(store, dist.get_rank(), world_size)

    def _write(self, ctx: Optional[IOContext], plan: SavePlan, planner: SavePlanner,
               save_id: str) -> list[WriteResult]:
        rank = ctx.rank if ctx is not None else 0
        data_path = os.path.join(self.path, _format.data_file_name(save_id))

        # 1. Sizes. Byte items (and, with extensions, every item) are
        # serialised here, once: their size is not known before. A failure
        # still takes this rank into the exchange.
        entries, size, failed = [], 0, None
        try:
            entries = self._entries(plan.items, planner)
            size = sum(e.nbytes for e in entries)
        except Exception as e:  # noqa: BLE001 - told to every rank, raised below
            failed = e

        # 2. The exchange: sizes to the root, offsets (or the failures) back.
        if ctx is None:
            if failed is not None:
                raise failed
            start = _format.DATA_START
        else:
            start = self._exchange(ctx, size, failed, data_path)

        # 3. The writes.
        if ctx is None:
            fd = os.open(data_path, os.O_CREAT | os.O_WRONLY, 0o644)
        else:
            try:
                fd = ctx.open_file(data_path, os.O_CREAT | os.O_WRONLY, 0o644)
            except AgreedFailure as e:
                if rank == 0:
                    _remove(data_path)  # created by the ranks where opening it worked
                here = (f"here: {os.strerror(e.local_errno)}" if e.local_errno
                        else "it opened here")
                raise RuntimeError(f"rank {rank}: opening the checkpoint's data file "
                                   f"{data_path} failed on {e.failed_ranks} rank(s); "
                                   f"{here}") from e
        write_at = ctx.write_at if ctx is not None else _pwrite
        extents, failed, where = [], None, "at its header"
        try:
            if rank == 0:
                write_at(fd, _format.data_header(save_id), 0)

            def put(buf: np.ndarray, at: int) -> None:
                write_at(fd, buf, at)
                # The disk starts on these bytes while the rest are copied:
                # the sync below then waits only for the last. Not on a last
                # page that the next write shares: that write would wait for
                # the page to reach the disk first.
                end = (at + buf.nbytes) // _format.ALIGN * _format.ALIGN
                if self.sync_files and end > at:
                    _start_writeback(fd, at, end - at)

            extents = self._write_runs(_runs(entries, start, self.thread_count), put, planner)
        except _RunFailed as e:
            failed, where = e.cause, e.where
        except Exception as e:  # noqa: BLE001 - every rank must still sync and close
            failed = e

        # 4. Sync and close, agreed: a rank whose writes failed refuses the
        # sync (or, without syncs, the close), so every rank learns of it
        # in the same call.
        if ctx is None:
            try:
                if failed is None and self.sync_files:
                    os.fsync(fd)
            except OSError as e:
                failed, where = e, "syncing"
            finally:
                os.close(fd)
            if failed is not None:
                _remove(data_path)
                raise RuntimeError(f"writing the checkpoint's data file {data_path} failed "
                                   f"{where}: {failed}") from failed
            return self._results(extents, size)

        agreed: Optional[AgreedFailure] = None
        if self.sync_files:
            try:
                ctx.sync_file(-1 if failed is not None else fd)
            except AgreedFailure as e:
                agreed = e
        elif failed is not None:
            os.close(fd)
            fd = -1  # the agreed close then fails here, and so on every rank
        try:
            ctx.close_file(fd)
        except AgreedFailure as e:
            agreed = agreed or e
        if agreed is None:
            return self._results(extents, size)
        if rank == 0:
            _remove(data_path)  # every rank has closed it; nothing refers to it
        if failed is not None:
            raise RuntimeError(f"rank {rank}: writing the checkpoint's data file {data_path} "
                               f"failed {where}: {failed}") from failed
        raise RuntimeError(f"rank {rank}: the checkpoint {self.path} was not saved: "
                           f"writing or syncing {data_path} failed on {agreed.failed_ranks} "
                           f"rank(s) (here: {os.strerror(agreed.local_errno) if agreed.local_errno else 'fine'})"
                           ) from agreed

    def _entries(self, items, planner: SavePlanner) -> list:
        if self.thread_count == 1 or not self.extensions:
            return [self._entry(item, planner) for item in items]
        # Extensions such as ZStandard work outside the GIL: the threads
        # transform items side by side.
        with concurrent.futures.ThreadPoolExecutor(self.thread_count) as pool:
            return list(pool.map(lambda item: self._entry(item, planner), items))

    def _entry(self, item: WriteItem, planner: SavePlanner) -> "_Entry":
        """What is known of an item before the exchange: its stored size,
        and its stored bytes where they had to be made to know it."""
        if item.type == WriteItemType.BYTE_IO:
            payload = planner.resolve_data(item).getbuffer()
        elif self.extensions:
            payload = _as_bytes(planner.resolve_data(item)).numpy()
        else:
            return _Entry(item, _item_nbytes(item), None, ())
        if not self.extensions:
            return _Entry(item, len(payload), payload, ())
        stored, descriptors = self._transformed(payload)
        return _Entry(item, len(stored), stored, descriptors)

    def _transformed(self, payload) -> tuple:
        """The item's bytes through every extension, and the descriptors
        that undo them, outermost first (the order DCP's readers apply)."""
        out = _Kept()
        stream = out
        for ex in self.extensions:
            stream = ex.transform_to(stream)
        stream.write(payload)
        stream.close()  # flushes every layer into `out`, which stays open
        return out.getbuffer(), self._descriptors

    def _write_runs(self, runs, put, planner: SavePlanner) -> list:
        """Every run's items written, a thread per run when there are
        several; the extents in file order. The first failure in file
        order is raised."""
        if len(runs) <= 1:
            return [e for run, at in runs for e in _write_run(run, at, put, planner)]
        with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
            done = [pool.submit(_write_run, run, at, put, planner) for run, at in runs]
            return [e for fut in done for e in fut.result()]

    @staticmethod
    def _results(extents, size: int) -> list[WriteResult]:
        # One result for the rank's whole table: DCP gathers these to the
        # coordinator, and one list of plain tuples pickles many times
        # faster than a WriteResult per item.
        return [WriteResult(index=MetadataIndex(_format.EXTENTS_FQN), size_in_bytes=size,
                            storage_data=_format.pack_extents(extents))]

    def _exchange(self, ctx: IOContext, size: int, failed: Optional[BaseException],
                  data_path: str) -> int:
        """Gathers every rank's size (or its failure) on rank 0, which lays
        the regions out; returns where this rank's region starts."""
        if failed is None:
            mine = _SIZE + _U64.pack(size)
        else:
            text = f"rank {ctx.rank}: {type(failed).__name__}: {failed}".encode()
            mine = _ERROR + _U64.pack(len(text)) + text
        gathered = ctx.gather_bytes(mine, 0)
        answer = None
        if ctx.rank == 0:
            sizes, errors, at = [], [], 0
            while at < len(gathered):
                kind, (n,) = gathered[at:at + 1], _U64.unpack_from(gathered, at + 1)
                at += 1 + _U64.size
                if kind == _SIZE:
                    sizes.append(n)
                else:
                    errors.append(gathered[at:at + n].decode(errors="replace"))
                    at += n
            if errors:
                answer = _ERROR + "; ".join(errors).encode()
            else:
                starts, at = [], _format.DATA_START
                for n in sizes:
                    starts.append(at)
                    at += _format.align_up(n)
                answer = _OFFSETS + struct.pack(f"<{len(starts)}Q", *starts)
        answer = ctx.broadcast_bytes(answer, 0)
        if answer[:1] == _ERROR:
            raise RuntimeError(f"rank {ctx.rank}: the checkpoint {self.path} was not saved: "
                               + answer[1:].decode(errors="replace")) from failed
        return _U64.unpack_from(answer, 1 + ctx.rank * _U64.size)[0]


def _refuse_a_lone_rank(path: str) -> None:
    """Refuses a single-process save by what looks like one rank of a job:
    it would commit alone, replacing the other ranks' saves."""
    if dist.is_available() and dist.is_initialized():
        return
    world, rank = os.environ.get("WORLD_SIZE"), os.environ.get("RANK")
    try:
        many = world is not None and int(world) > 1
    except ValueError:
        many = False
    if not many and (rank is None or world == "1"):
        return
    who = f"rank {rank} of {world}" if rank is not None and world is not None else \
        "one rank of several"
    env = ", ".join(f"{k}={v}" for k, v in (("WORLD_SIZE", world), ("RANK", rank))
                    if v is not None)
    raise RuntimeError(
        f"SharedFileWriter: this process looks like {who} ({env}) but torch.distributed "
        f"is not initialised, so it would save alone, and its commit would replace "
        f"what the other ranks save into {path}; call dist.init_process_group first, or "
        "pass SharedFileWriter(path, single_process=True) to save from this process "
        "alone (DCP does not tell the writer of dcp.save's no_dist=True)")


def _refuse_foreign_options(**given) -> None:
    for name, value in given.items():
        if value is _NOT_GIVEN:
            continue
        accepted, why = _FOREIGN_OPTIONS[name]
        if not any(value is a for a in accepted):
            raise ValueError(f"SharedFileWriter: {name}={value!r} does not apply: {why}")


def _checked_extensions(extensions) -> tuple:
    extensions = tuple(extensions or ())
    for ex in extensions:
        if not isinstance(ex, StreamTransformExtension):
            raise TypeError(f"SharedFileWriter: _extensions holds {ex!r}, which is no "
                            "StreamTransformExtension (such as ZStandard()): only stream "
                            "transforms apply to an item's bytes")
        if isinstance(ex, ZStandard) and not ZStandard.is_available():
            raise ValueError("SharedFileWriter: ZStandard compression needs the zstandard "
                             "package (pip install zstandard, or orbel_io[zstd])")
    return extensions


def _runs(entries, start: int, count: int) -> list:
    """The entries cut into at most `count` runs of consecutive items, of
    about equal bytes, each with the offset where it starts."""
    total = sum(e.nbytes for e in entries)
    runs, run, at, run_start, done = [], [], start, start, 0
    for entry in entries:
        if run and len(runs) < count - 1 and done >= total * (len(runs) + 1) / count:
            runs.append((run, run_start))
            run, run_start = [], at
        run.append(entry)
        at += entry.nbytes
        done += entry.nbytes
    if run:
        runs.append((run, run_start))
    return runs


def _write_run(run, at: int, put, planner: SavePlanner) -> list:
    """Writes consecutive entries from byte `at` on; their extents."""
    writes = _Writes(put, at)
    extents, where = [], f"at byte {at}"
    try:
        for entry in run:
            at = writes.at + writes.staged
            where = f"at '{entry.item.index.fqn}' (byte {at})"
            if entry.payload is None:
                data = _as_bytes(planner.resolve_data(entry.item))
                if data.numel() != entry.nbytes:
                    raise RuntimeError(f"the tensor holds {data.numel()} bytes, its plan "
                                       f"says {entry.nbytes}")
                data = data.numpy()
            else:
                data = np.frombuffer(entry.payload, dtype=np.uint8)
            extents.append((entry.item.index, ItemExtent(at, entry.nbytes,
                                                         _format.checksum(data),
                                                         entry.transforms)))
            writes.add(data)
        where = f"at byte {writes.at}"
        writes.flush()
    except Exception as e:  # noqa: BLE001 - the caller tells every rank
        raise _RunFailed(where, e) from e
    return extents


def _pwrite(fd: int, buffer, offset: int) -> None:
    view = memoryview(buffer).cast("B")
    while view:
        n = os.pwrite(fd, view, offset)
        view, offset = view[n:], offset + n


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass
