"""SafetensorsWriter: a SharedFileWriter that writes the state dict's tensors
whole, as the consolidated safetensors checkpoint save_pretrained writes,
each rank writing its own chunks of every full tensor in place."""
import dataclasses
import os
from typing import Any, NamedTuple, Optional, Union

import numpy as np
from torch.distributed.checkpoint.metadata import ChunkStorageMetadata, Metadata, MetadataIndex
from torch.distributed.checkpoint.planner import SavePlan, SavePlanner, WriteItemType
from torch.distributed.checkpoint.storage import WriteResult

import torch

from .._orbel_io import AgreedFailure, IOContext
from . import _commit, _format, _safetensors
from ._format import ItemExtent
from ._writer import SharedFileWriter, _as_bytes, _pwrite, _remove


class _RankPlan(NamedTuple):
    """What the coordinator tells one rank of the safetensors files."""

    tensors: dict  # fqn -> _safetensors.Tensor, the tensors this rank writes a part of
    headers: Optional[list]  # every file's header, for the rank that writes them
    file_count: int
    to_check: list  # the tensors whose checksum this rank reads back


class SafetensorsWriter(SharedFileWriter):
    """Saves a sharded state dict as a consolidated Hugging Face checkpoint
    in one pass, beside the commit record SharedFileReader loads:

        dcp.save({"model": get_model_state_dict(model), "optim": ...},
                 storage_writer=SafetensorsWriter(path, fqn_prefix="model."))

    Tensors whose fqn starts with `fqn_prefix` (all tensors, if None) go
    whole, named by the fqn without the prefix, into model.safetensors, or
    into model-0000k-of-0000n.safetensors with model.safetensors.index.json
    when they exceed `max_shard_size`: the files save_pretrained writes,
    byte for byte. Each rank writes its chunks of each full tensor at their
    offsets in the full tensor. Everything else (other tensors, tensors of a
    dtype safetensors lacks, byte items such as the optimizer's
    param_groups) goes into SharedFileWriter's data file, and one commit
    record indexes both, so SharedFileReader loads the whole state on any
    number of ranks, every item checked against its checksum.

    A save's files carry their published names only once its record is
    committed (see _commit): a save that fails or is killed leaves the
    previous checkpoint in place.

    Args:
        path: the checkpoint directory (see SharedFileWriter).
        max_shard_size: the largest safetensors file, in bytes or as
            "5GB"; save_pretrained's default if not given.
        fqn_prefix: only tensors under this prefix go into safetensors,
            with it stripped: "model." for a state dict of the form
            {"model": model_state_dict, "optim": optimizer_state_dict}.
        Other arguments as SharedFileWriter's; _extensions does not apply.
    """

    def __init__(self, path: Union[str, os.PathLike], *,
                 max_shard_size: Union[int, str] = _safetensors.DEFAULT_MAX_SHARD_SIZE,
                 fqn_prefix: Optional[str] = None, **kwargs: Any) -> None:
        if kwargs.get("_extensions"):
            raise ValueError("SafetensorsWriter: safetensors files hold tensors' raw bytes, "
                             "so _extensions does not apply")
        if fqn_prefix is not None and not isinstance(fqn_prefix, str):
            raise TypeError(f"SafetensorsWriter: fqn_prefix is a string or None, not "
                            f"{fqn_prefix!r}")
        super().__init__(path, **kwargs)
        self.max_shard_size = _safetensors.parse_size(max_shard_size)
        self.fqn_prefix = fqn_prefix
        self._layout: Optional[_safetensors.Layout] = None
        self._rank_plan: Optional[_RankPlan] = None
        self._st_locks: list = []

    # -- planning ---------------------------------------------------------

    def prepare_local_plan(self, plan: SavePlan) -> SavePlan:
        plan = super().prepare_local_plan(plan)
        # The state dict's order, which decides the split over files, as
        # this rank saw it before replicated items were given to one rank.
        order = list(dict.fromkeys(i.index.fqn for i in plan.items
                                   if i.type != WriteItemType.BYTE_IO))
        return dataclasses.replace(plan, storage_data=order)

    def prepare_global_plan(self, plans: list[SavePlan]) -> list[SavePlan]:
        order = {}
        for p in plans:
            order.update(dict.fromkeys(p.storage_data or ()))
        found = {}
        for p in plans:
            for item in p.items:
                if item.type != WriteItemType.BYTE_IO:
                    td = item.tensor_data
                    found[item.index.fqn] = (td.properties.dtype, tuple(td.size))
        chosen = []
        for fqn in list(order) + [f for f in found if f not in order]:
            if fqn not in found:
                continue
            dtype, shape = found[fqn]
            name = self._name(fqn)
            if name is not None and _safetensors.supported(dtype):
                chosen.append((name, fqn, dtype, shape))
        self._layout = _safetensors.layout(chosen, self.max_shard_size)
        plans = super().prepare_global_plan(plans)
        to_check = _share_checks(list(self._layout.tensors.values()), len(plans))
        out = []
        for rank, p in enumerate(plans):
            mine = {i.index.fqn: self._layout.tensors[i.index.fqn] for i in p.items
                    if i.index.fqn in self._layout.tensors}
            rank_plan = _RankPlan(mine, self._layout.headers if rank == 0 else None,
                                  len(self._layout.names), to_check[rank])
            out.append(dataclasses.replace(p, storage_data=(p.storage_data, rank_plan)))
        return out

    def _name(self, fqn: str) -> Optional[str]:
        if self.fqn_prefix is None:
            return fqn
        if fqn.startswith(self.fqn_prefix) and len(fqn) > len(self.fqn_prefix):
            return fqn[len(self.fqn_prefix):]
        return None

    def write_data(self, plan: SavePlan, planner: SavePlanner):
        data = plan.storage_data
        if not (isinstance(data, tuple) and len(data) == 2 and isinstance(data[1], _RankPlan)):
            raise RuntimeError("SafetensorsWriter.write_data: the plan was not prepared by "
                               "SafetensorsWriter.prepare_global_plan")
        self._rank_plan = data[1]
        return super().write_data(dataclasses.replace(plan, storage_data=data[0]), planner)

    # -- writing ----------------------------------------------------------

    def _write(self, ctx: Optional[IOContext], plan: SavePlan, planner: SavePlanner,
               save_id: str) -> list[WriteResult]:
        mine = self._rank_plan.tensors
        whole = [i for i in plan.items if i.index.fqn in mine]
        rest = [i for i in plan.items if i.index.fqn not in mine]
        results = super()._write(ctx, dataclasses.replace(plan, items=rest), planner, save_id)
        paths = [os.path.join(self.path, _format.safetensors_data_name(save_id, k))
                 for k in range(1, self._rank_plan.file_count + 1)]
        try:
            for k, path in enumerate(paths, 1):
                self._write_file(ctx, k, path, [i for i in whole
                                                if mine[i.index.fqn].file == k], planner)
            extents = [self._checked(t, paths[t.file - 1]) for t in self._rank_plan.to_check]
        except BaseException:
            for path in paths:
                _remove(path)
            raise
        results[0].storage_data.extend(_format.pack_extents(extents))
        return results

    def _write_file(self, ctx: Optional[IOContext], k: int, path: str, items,
                    planner: SavePlanner) -> None:
        """This rank's runs of safetensors file k, written, synced and
        closed in agreement with every rank."""
        lock, _ = _commit.hold_new_data_file(self.path, path)
        self._st_locks.append(lock)
        flags = os.O_CREAT | os.O_WRONLY
        try:
            fd = ctx.open_file(path, flags, 0o644) if ctx else os.open(path, flags, 0o644)
        except AgreedFailure as e:
            raise RuntimeError(f"rank {ctx.rank}: opening the safetensors file {path} "
                               f"failed on {e.failed_ranks} rank(s)") from e
        write_at = ctx.write_at if ctx is not None else _pwrite
        failed = None
        try:
            headers = self._rank_plan.headers
            if headers is not None:
                write_at(fd, np.frombuffer(headers[k - 1], dtype=np.uint8), 0)
            for item in items:
                _write_runs(write_at, fd, item, self._rank_plan.tensors[item.index.fqn],
                            planner)
        except Exception as e:  # noqa: BLE001 - every rank must still sync and close
            failed = e
        _finish_file(ctx, fd, failed, self.sync_files, path)

    @staticmethod
    def _checked(t: "_safetensors.Tensor", path: str):
        """The record's entry of a whole tensor, its checksum read back from
        the file every rank has written and closed."""
        fd = os.open(path, os.O_RDONLY)
        try:
            digest = _format.checksum_of_file(fd, t.offset, t.nbytes)
        finally:
            os.close(fd)
        index = MetadataIndex(t.fqn, torch.Size([0] * len(t.shape)))
        return index, ItemExtent(t.offset, t.nbytes, digest, (), t.file)

    def _release_data_file(self) -> None:
        super()._release_data_file()
        for lock in self._st_locks:
            if lock is not None:
                lock.close()
        self._st_locks = []

    # -- committing -------------------------------------------------------

    def finish(self, metadata: Metadata, results: list[list[WriteResult]]) -> None:
        # A tensor in safetensors is saved as one chunk: the whole tensor.
        for fqn, t in self._layout.tensors.items():
            md = metadata.state_dict_metadata[fqn]
            md.chunks = [ChunkStorageMetadata(offsets=torch.Size([0] * len(t.shape)),
                                              sizes=torch.Size(t.shape))]
        super().finish(metadata, results)

    def _to_publish(self):
        files = [(_format.safetensors_data_name(self._save_id, k), name)
                 for k, name in enumerate(self._layout.names, 1)]
        return files, self._layout.index, _safetensors.is_published_name


def _share_checks(tensors: list, world_size: int) -> list:
    """The tensors dealt to the ranks for their checksums, largest first to
    the least loaded."""
    load, out = [0] * world_size, [[] for _ in range(world_size)]
    for t in sorted(tensors, key=lambda t: -t.nbytes):
        r = load.index(min(load))
        out[r].append(t)
        load[r] += t.nbytes
    return out


def _write_runs(write_at, fd: int, item, t: "_safetensors.Tensor", planner) -> None:
    """Writes the chunk `item` of tensor `t` into its runs of the file."""
    chunk = item.tensor_data.chunk
    data = _as_bytes(planner.resolve_data(item)).numpy()
    starts, length = _safetensors.runs(t.shape, t.dtype.itemsize, tuple(chunk.offsets),
                                       tuple(chunk.sizes))
    if data.nbytes != len(starts) * length:
        raise RuntimeError(f"'{t.fqn}': the chunk holds {data.nbytes} bytes, its plan "
                           f"says {len(starts) * length}")
    for i, start in enumerate(starts.tolist()):
        write_at(fd, data[i * length:(i + 1) * length], t.offset + start)


def _finish_file(ctx: Optional[IOContext], fd: int, failed, sync: bool, path: str) -> None:
    """Syncs (if asked) and closes a file every rank wrote into; raises on
    every rank if any rank's writes, sync or close failed."""
    if ctx is None:
        try:
            if failed is None and sync:
                os.fsync(fd)
        finally:
            os.close(fd)
        if failed is not None:
            raise RuntimeError(f"writing the safetensors file {path} failed: "
                               f"{failed}") from failed
        return
    agreed = None
    if sync:
        try:
            ctx.sync_file(-1 if failed is not None else fd)
        except AgreedFailure as e:
            agreed = e
    elif failed is not None:
        os.close(fd)
        fd = -1
    try:
        ctx.close_file(fd)
    except AgreedFailure as e:
        agreed = agreed or e
    if failed is not None:
        raise RuntimeError(f"rank {ctx.rank}: writing the safetensors file {path} failed: "
                           f"{failed}") from failed
    if agreed is not None:
        raise RuntimeError(f"rank {ctx.rank}: writing or syncing the safetensors file "
                           f"{path} failed on {agreed.failed_ranks} rank(s)") from agreed
