"""SharedFileReader: a torch.distributed.checkpoint StorageReader for
checkpoints written by SharedFileWriter, on any number of ranks."""
import ctypes
import io
import mmap
import os
import re
import uuid
from typing import Any, Optional, Union

import numpy as np
import torch
from torch.distributed._shard._utils import narrow_tensor_by_index
from torch.distributed.checkpoint._extension import ExtensionRegistry, StreamTransformExtension
from torch.distributed.checkpoint.metadata import (
    Metadata,
    MetadataIndex,
    StorageMeta,
    TensorStorageMetadata,
)
from torch.distributed.checkpoint.planner import LoadItemType, LoadPlan, LoadPlanner, ReadItem
from torch.distributed.checkpoint.storage import StorageReader
from torch.futures import Future

from . import _format
from ._format import CheckpointError, ItemExtent, ItemKey

# Items smaller than this are read together with their neighbours: one
# read of up to WINDOW bytes serves every small item it spans, as long as
# the gaps between them (other ranks' items) stay under MAX_GAP.
SMALL_ITEM = 1 << 20
WINDOW = 16 << 20
MAX_GAP = 256 << 10


# Destinations at least this large are faulted in before they are read
# into (see _prefault).
PREFAULT_FROM = 4 << 20
_MADV_POPULATE_WRITE = 23  # Linux 5.14


def _load_libc():
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        return libc
    except (OSError, AttributeError):
        return None


_libc = _load_libc()


def _prefault(view: memoryview) -> None:
    """Faults the pages of `view` in with one call. A load usually fills
    new tensors, and the kernel faulting them in one page at a time in the
    middle of each read costs about as much as the read from the page
    cache itself. Only advice: where the kernel refuses, the read faults
    them in as before."""
    if _libc is None or len(view) < PREFAULT_FROM:
        return
    page = mmap.PAGESIZE
    try:
        address = ctypes.addressof(ctypes.c_char.from_buffer(view))
    except (TypeError, ValueError):  # not a writable buffer
        return
    start = (address + page - 1) // page * page
    end = (address + len(view)) // page * page
    if end > start:
        _libc.madvise(start, end - start, _MADV_POPULATE_WRITE)


def _byte_view(t: torch.Tensor) -> np.ndarray:
    """The bytes of a contiguous CPU tensor, writable, in place."""
    return t.reshape(-1).view(torch.uint8).numpy()


class SharedFileReader(StorageReader):
    """Loads a checkpoint written by SharedFileWriter:

        dcp.load(state_dict, storage_reader=SharedFileReader("/ckpt/step_100"))

    on any number of ranks: DCP's planner asks each rank for the boxes of
    the saved chunks it needs, and each saved item is read once (reads in
    file order, neighbouring small items in one read), checked against its
    xxh3_64, and copied into place; an item needed whole, into a
    contiguous tensor of its dtype, is read straight into that tensor.
    Reading needs no communication between the ranks.

    Items saved through DCP extensions (SharedFileWriter's _extensions)
    are decoded by the extensions their record names, looked up by
    registry name in `_extension_registry` (DCP's default registry, which
    knows ZStandard, if not given), as DCP's FileSystemReader does.

    Loading runs no code that the checkpoint carries, unless told to trust
    it: the commit record is read by an unpickler that knows only what
    DCP's Metadata is made of, and each object that is not a tensor (a
    byte item: optimizer param_groups, step counters, strings, nested
    dicts and lists) must load under torch.load(weights_only=True) rules
    before DCP's planner sees it. A checkpoint that needs more is refused
    with a CheckpointError naming what it holds. Every offset, length and
    shape in the record is checked before a buffer of that length is made.

    Args:
        path: the checkpoint directory, a plain path or a file:// URL.
        trust_pickles: True to load a checkpoint you trust whatever its
            pickles hold, as torch's FileSystemReader does: the record is
            read by pickle's own unpickler and byte items reach the planner
            (which loads them with torch.load(weights_only=False)) as they
            are. Both can run any code a crafted checkpoint carries.
    """

    def __init__(self, path: Union[str, os.PathLike], *, trust_pickles: bool = False,
                 _extension_registry: Optional[ExtensionRegistry] = None) -> None:
        super().__init__()
        self.path = _format.local_path(path, "SharedFileReader", "reads from")
        self.trust_pickles = bool(trust_pickles)
        self._extension_registry = _extension_registry or ExtensionRegistry()
        self._storage_data: dict = {}
        self._chunks: dict = {}
        self._data_path: Optional[str] = None
        self._reading: Optional[str] = None  # the file read now, as errors name it
        self._save_id: Optional[str] = None

    def reset(self, checkpoint_id: Union[str, os.PathLike, None] = None) -> None:
        if checkpoint_id:
            self.path = _format.local_path(checkpoint_id, "SharedFileReader", "reads from")
        self._storage_data, self._chunks, self._data_path, self._save_id = {}, {}, None, None

    @classmethod
    def validate_checkpoint_id(cls, checkpoint_id: Union[str, os.PathLike]) -> bool:
        try:
            path = _format.local_path(checkpoint_id, "SharedFileReader", "reads from")
        except ValueError:
            return False
        return os.path.isfile(os.path.join(path, _format.RECORD_NAME))

    @property
    def checkpoint_id(self) -> str:
        return self.path

    # No **kwargs: this format has no per-rank records for DCP to fall back to.
    def read_metadata(self, *args: Any) -> Metadata:
        metadata = _format.read_record(self.path, trust_pickles=self.trust_pickles)
        if metadata.storage_meta is None:
            metadata.storage_meta = StorageMeta()
        metadata.storage_meta.load_id = uuid.uuid4().hex
        return metadata

    def set_up_storage_reader(self, metadata: Metadata, is_coordinator: bool,
                              *args: Any, **kwargs: Any) -> None:
        storage = metadata.storage_data
        save_id = getattr(metadata.storage_meta, "save_id", None)
        if not isinstance(storage, dict) or save_id is None or not all(
                isinstance(v, ItemExtent) for v in storage.values()):
            raise CheckpointError(f"the metadata of {self.path} was not written by "
                                  "SharedFileWriter")
        self._storage_data = storage
        self._data_path = os.path.join(self.path, _format.data_file_name(save_id))
        self._save_id = save_id
        self._chunks = {}
        for fqn, md in metadata.state_dict_metadata.items():
            if isinstance(md, TensorStorageMetadata):
                for chunk in md.chunks:
                    self._chunks[MetadataIndex(fqn, chunk.offsets)] = (md.properties.dtype,
                                                                       chunk.sizes)

    def prepare_local_plan(self, plan: LoadPlan) -> LoadPlan:
        return plan

    def prepare_global_plan(self, plans: list[LoadPlan]) -> list[LoadPlan]:
        return plans

    def read_data(self, plan: LoadPlan, planner: LoadPlanner) -> Future:
        by_item: dict = {}
        for req in plan.items:
            by_item.setdefault(req.storage_index, []).append(req)
        jobs = []
        for index, reqs in by_item.items():
            extent = self._storage_data.get(ItemKey(index.fqn, index.offset))
            if extent is None:
                raise CheckpointError(f"the checkpoint {self.path} holds no {_name(index)}")
            jobs.append((extent, index, reqs))
        by_file: dict = {}
        for job in jobs:
            by_file.setdefault(job[0].file, []).append(job)
        for file, file_jobs in sorted(by_file.items()):
            file_jobs.sort(key=lambda job: job[0].offset)
            self._read(file, file_jobs, planner)
        fut: Future = Future()
        fut.set_result(None)
        return fut

    # -- reading ----------------------------------------------------------

    def _read(self, file: int, jobs, planner: LoadPlanner) -> None:
        """Reads the items of one file: the data file (0) or the save's
        safetensors file `file`, which has no header of ours."""
        path = self._data_path if file == 0 else os.path.join(
            self.path, _format.safetensors_data_name(self._save_id, file))
        self._reading = path
        try:
            fd = os.open(path, os.O_RDONLY)
        except FileNotFoundError:
            raise CheckpointError(f"the data file of the checkpoint {self.path} is missing: "
                                  f"{path}") from None
        try:
            size = os.fstat(fd).st_size
            if file == 0:
                header = os.pread(fd, _format.DATA_HEADER.size, 0)
                _format.check_data_header(header, self._save_id, path)
            for extent, index, _ in jobs:
                if extent.offset + extent.length > size:
                    raise CheckpointError(
                        f"the data file {path} is truncated: it ends at byte {size}, before "
                        f"the end of {_name(index)} (bytes {extent.offset}.."
                        f"{extent.offset + extent.length})")
            for batch, start, end in _batches(jobs):
                if len(batch) == 1 and batch[0][0].length >= SMALL_ITEM:
                    self._read_alone(fd, *batch[0], planner)
                    continue
                span = np.empty(end - start, dtype=np.uint8)  # at most WINDOW
                self._pread(fd, span, start)
                for extent, index, reqs in batch:
                    at = extent.offset - start
                    self._serve(span[at:at + extent.length], extent, index, reqs, planner)
        finally:
            os.close(fd)

    def _read_alone(self, fd: int, extent: ItemExtent, index: MetadataIndex,
                    reqs: list[ReadItem], planner: LoadPlanner) -> None:
        """A large item: into its destination when it is wanted whole there."""
        if extent.transforms:  # its stored bytes are not the tensor's
            raw = np.empty(extent.length, dtype=np.uint8)
            self._pread(fd, raw, extent.offset)
            self._serve(raw, extent, index, reqs, planner)
            return
        if reqs[0].type == LoadItemType.TENSOR and len(reqs) == 1:
            dest = planner.resolve_tensor(reqs[0]).detach()
            if self._fits_whole(dest, extent, index, reqs[0]):
                view = _byte_view(dest)
                self._pread(fd, view, extent.offset)
                self._verify(view, extent, index)
                planner.commit_tensor(reqs[0], dest)
                return
        saved = None
        if reqs[0].type == LoadItemType.TENSOR:
            # Its length is its shape's, within the tensor's shape (checked
            # with the record), which DCP's planner matched to the
            # destination's: no larger than the caller's own tensor.
            dtype, sizes = self._chunk(index)
            saved = torch.empty(sizes, dtype=dtype)  # read into, then served from
            raw = _byte_view(saved)
        else:
            # A byte item's length is the record's word alone: checked
            # through a small buffer before a buffer of that length exists.
            self._verify_on_disk(fd, extent, index)
            raw = np.empty(extent.length, dtype=np.uint8)
        self._pread(fd, raw, extent.offset)
        self._serve(raw, extent, index, reqs, planner, saved)

    def _serve(self, raw: np.ndarray, extent: ItemExtent, index: MetadataIndex,
               reqs: list[ReadItem], planner: LoadPlanner,
               saved: Optional[torch.Tensor] = None) -> None:
        """Hands the saved item `raw` (read whole; `saved` if it is already
        that tensor) to every request for it."""
        self._verify(raw, extent, index)
        if extent.transforms:
            raw = self._decoded(raw, extent, index, reqs[0].type)
            extent = extent._replace(length=raw.nbytes)  # the item as it was saved
        if reqs[0].type == LoadItemType.BYTE_IO:
            payload = raw.tobytes()
            if not self.trust_pickles:
                payload = self._weights_only(payload, index)
            for req in reqs:
                planner.load_bytes(req, io.BytesIO(payload))
            return
        dtype, sizes = self._chunk(index)
        for req in reqs:
            dest = planner.resolve_tensor(req).detach()
            if self._fits_whole(dest, extent, index, req):
                _byte_view(dest)[:] = raw
            else:
                if saved is None:
                    saved = torch.empty(sizes, dtype=dtype)
                    _byte_view(saved)[:] = raw
                src = narrow_tensor_by_index(saved, req.storage_offsets, req.lengths)
                if dest.size() != src.size():
                    raise CheckpointError(f"{_name(index)}: the destination has shape "
                                          f"{list(dest.size())}, the request "
                                          f"{list(src.size())}")
                dest.copy_(src)
            planner.commit_tensor(req, dest)

    def _fits_whole(self, dest: torch.Tensor, extent: ItemExtent, index: MetadataIndex,
                    req: ReadItem) -> bool:
        """Whether the request is the whole saved chunk and `dest` can take
        its bytes as they are."""
        dtype, sizes = self._chunk(index)
        return (dest.device.type == "cpu" and dest.dtype == dtype and dest.is_contiguous()
                and not dest.is_conj() and not dest.is_neg()
                and tuple(req.lengths) == tuple(sizes) and not any(req.storage_offsets)
                and tuple(dest.size()) == tuple(sizes) and dest.nbytes == extent.length)

    def _chunk(self, index: MetadataIndex):
        try:
            return self._chunks[index]
        except KeyError:
            raise CheckpointError(f"the metadata of {self.path} has no chunk for "
                                  f"{_name(index)}") from None

    def _weights_only(self, payload: bytes, index: MetadataIndex) -> bytes:
        """The byte item `payload` as the planner may load it: loaded under
        torch.load(weights_only=True) rules, then saved again.

        The planner's load_bytes loads what it is given with
        torch.load(weights_only=False), the pickle machine that runs any
        code a pickle names. It is given bytes that torch.save made here
        of the object the weights-only unpickler built (tensors, plain
        containers, scalars, strings, and the classes allowed with
        torch.serialization.add_safe_globals), never the checkpoint's
        own bytes: those two unpicklers are separate programs, and bytes
        that one reads as harmless the other might read otherwise."""
        try:
            value = torch.load(io.BytesIO(payload), weights_only=True)
        except Exception as e:  # noqa: BLE001 - named in the error below
            raise CheckpointError(_refused_byte_item(self.path, index, payload, e)) from None
        out = io.BytesIO()
        torch.save(value, out)
        return out.getvalue()

    def _verify(self, raw: np.ndarray, extent: ItemExtent, index: MetadataIndex) -> None:
        self._check_checksum(_format.checksum(raw), extent, index)

    def _verify_on_disk(self, fd: int, extent: ItemExtent, index: MetadataIndex) -> None:
        self._check_checksum(_format.checksum_of_file(fd, extent.offset, extent.length),
                             extent, index)

    def _check_checksum(self, got: int, extent: ItemExtent, index: MetadataIndex) -> None:
        if got != extent.checksum:
            raise CheckpointError(
                f"{_name(index)} in the checkpoint {self.path} is damaged: bytes "
                f"{extent.offset}..{extent.offset + extent.length} of {self._reading} "
                f"have xxh3_64 {got:016x}, saved as {extent.checksum:016x}")

    def _decoded(self, stored: np.ndarray, extent: ItemExtent, index: MetadataIndex,
                 kind: LoadItemType) -> np.ndarray:
        """An item's bytes as saved: its stored (verified) bytes run back
        through the extensions its record names, outermost first."""
        want = None
        if kind == LoadItemType.TENSOR:
            dtype, sizes = self._chunk(index)
            want = torch._utils._element_size(dtype)
            for n in sizes:
                want *= n
        try:
            stream = io.BytesIO(stored)
            for ex in self._extension_registry.from_descriptor_list(extent.transforms):
                if not isinstance(ex, StreamTransformExtension):
                    raise ValueError(f"{ex.get_descriptor()} is no stream transform")
                stream = ex.transform_from(stream)
            # A tensor's bytes are never more than its chunk holds: a crafted
            # item that decodes to more is stopped one byte past.
            raw = np.frombuffer(stream.read() if want is None else stream.read(want + 1),
                                dtype=np.uint8)
        except Exception as e:  # noqa: BLE001 - any extension's failure, named
            raise CheckpointError(
                f"{_name(index)} in the checkpoint {self.path} cannot be decoded through "
                f"{', '.join(extent.transforms)}: {e}") from e
        if want is not None:
            if raw.nbytes != want:
                raise CheckpointError(f"{_name(index)} in the checkpoint {self.path} decodes "
                                      f"to {raw.nbytes} bytes; its chunk holds {want}")
        return raw

    def _pread(self, fd: int, dest: np.ndarray, offset: int) -> None:
        view, done = memoryview(dest).cast("B"), 0
        _prefault(view)
        while done < len(view):
            n = os.preadv(fd, [view[done:]], offset + done)
            if n == 0:
                raise CheckpointError(f"the data file {self._reading} is truncated: it "
                                      f"ends at byte {offset + done}")
            done += n


def _name(index: MetadataIndex) -> str:
    if index.offset is None:
        return f"'{index.fqn}'"
    if any(index.offset):
        return f"tensor '{index.fqn}' (its chunk at offsets {list(index.offset)})"
    return f"tensor '{index.fqn}'"


def _refused_byte_item(path: str, index: MetadataIndex, payload: bytes,
                       error: Exception) -> str:
    where = f"the object {_name(index)} in the checkpoint {path}"
    names = []
    try:
        names = sorted(torch.serialization.get_unsafe_globals_in_checkpoint(
            io.BytesIO(payload)))
    except Exception:  # noqa: BLE001 - not torch.save's zip format: torch's words below
        pass
    if not names:
        names = sorted(set(re.findall(r"GLOBAL ([\w.]+)", str(error))))
    if names:
        return (f"{where} needs arbitrary pickle to load: it refers to {', '.join(names)}, "
                "which torch.load(weights_only=True) does not allow, and is not loaded; "
                f"{_format.TRUST_HINT} (or allow those with "
                "torch.serialization.add_safe_globals)")
    # torch's own words, less its advice around them.
    lines = [ln.strip() for ln in str(error).splitlines() if ln.strip() and not
             ln.strip().startswith(("Weights only load failed", "Check the documentation"))]
    why = lines[-1] if lines else type(error).__name__
    return (f"{where} does not load under torch.load(weights_only=True) rules "
            f"({type(error).__name__}: {why}), and is not loaded; {_format.TRUST_HINT}")


def _batches(jobs):
    """Runs of small items close enough together to be read at once, each
    with the bytes it spans (start, end); a large item is a run of its
    own. A run of small items spans at most WINDOW bytes, whatever its
    extents claim (a crafted record's may overlap)."""
    batch, start, end = [], 0, 0
    for job in jobs:
        extent = job[0]
        if extent.length >= SMALL_ITEM:
            if batch:
                yield batch, start, end
                batch = []
            yield [job], extent.offset, extent.offset + extent.length
            continue
        if batch and (extent.offset - end > MAX_GAP
                      or extent.offset + extent.length - start > WINDOW):
            yield batch, start, end
            batch = []
        if not batch:
            start = end = extent.offset
        batch.append(job)
        end = max(end, extent.offset + extent.length)
    if batch:
        yield batch, start, end
