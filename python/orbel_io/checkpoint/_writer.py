"""SharedFileWriter: a torch.distributed.checkpoint StorageWriter that puts
every rank's items into one data file, at offsets agreed in one exchange."""
import collections
import dataclasses
import os
import struct
import uuid
import warnings
from typing import Any, NamedTuple, Optional, Union

import numpy as np
import torch
import torch.distributed as dist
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

# How many times this process has written under each save id: a planner
# that caches plans hands back an earlier save's plan, id included, and
# every rank then sees the repeat at the same save.
_writes_per_save_id: collections.Counter = collections.Counter()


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
            created if missing.
        io_context: a context over exactly the processes of DCP's process
            group (in any rank order), used for every save. It cannot cross
            into async_save's checkpoint process; leave it unset there.

        single_process: this process saves alone on purpose, although its
            environment (WORLD_SIZE, RANK) says it is one rank of a job
            whose torch.distributed is not initialised. DCP does not tell
            its storage writer whether dcp.save was given no_dist=True, so
            the writer is told here.

    The data file is fsynced on every rank (an agreed sync_file) before
    the record is committed, so a committed record never points at data
    that has not reached the disk. Commits into one directory take turns
    (a flock on orbel.lock there); each removes the data file of the
    record it replaced and those of crashed saves, never that of a save
    still in progress.
    """

    def __init__(self, path: Union[str, os.PathLike], *,
                 io_context: Optional[IOContext] = None,
                 single_process: bool = False) -> None:
        super().__init__()
        self.path = os.fspath(path)
        self.io_context = io_context
        self.single_process = single_process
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
            self.path = os.fspath(checkpoint_id)
        self._save_id = None
        self._release_data_file()

    @classmethod
    def validate_checkpoint_id(cls, checkpoint_id: Union[str, os.PathLike]) -> bool:
        return "://" not in str(checkpoint_id)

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
            _commit.commit(self.path, metadata, self._save_id)
        finally:
            self._release_data_file()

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

        # 1. Sizes. Byte items are serialised here, once: their size is not
        # known before. A failure still takes this rank into the exchange.
        entries, size, failed = [], 0, None
        try:
            for item in plan.items:
                if item.type == WriteItemType.BYTE_IO:
                    payload = planner.resolve_data(item).getbuffer()
                    entries.append((item, len(payload), payload))
                    size += len(payload)
                else:
                    n = _item_nbytes(item)
                    entries.append((item, n, None))
                    size += n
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
                # the sync below then waits only for the last of them.
                _start_writeback(fd, at, buf.nbytes)

            writes = _Writes(put, start)
            for item, n, payload in entries:
                at = writes.at + writes.staged
                where = f"at '{item.index.fqn}' (byte {at})"
                if payload is None:
                    data = _as_bytes(planner.resolve_data(item))
                    if data.numel() != n:
                        raise RuntimeError(f"the tensor holds {data.numel()} bytes, its plan "
                                           f"says {n}")
                    data = data.numpy()
                else:
                    data = np.frombuffer(payload, dtype=np.uint8)
                extents.append((item.index, ItemExtent(at, n, _format.checksum(data))))
                writes.add(data)
            where = f"at byte {writes.at}"
            writes.flush()
        except Exception as e:  # noqa: BLE001 - every rank must still sync and close
            failed = e

        # 4. Sync and close, agreed: a rank whose writes failed refuses the
        # sync, so every rank learns of it in the same call.
        if ctx is None:
            try:
                if failed is None:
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
        try:
            ctx.sync_file(-1 if failed is not None else fd)
        except AgreedFailure as e:
            agreed = e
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
