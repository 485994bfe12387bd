"""The on-disk layout of a checkpoint directory written by SharedFileWriter.

    <dir>/orbel.metadata         the commit record: the last thing a save writes
    <dir>/orbel-<save id>.data   every rank's items, one file for the whole job

The commit record is a fixed header, then DCP's Metadata pickled:

    magic      8 bytes  b"ORBELDCP"
    version    u32      FORMAT_VERSION
    reserved   u32      0
    length     u64      bytes of the pickle that follows
    checksum   u64      xxh3_64 of those bytes

The data file starts with a header page naming its format version and its
save id (so a record is never read against another save's data), then
each rank's region, at offsets agreed at save time. Each item's offset,
length and xxh3_64 live in the record: Metadata.storage_data holds one
plain tuple per item, (fqn, chunk offsets or None, offset, length,
xxh3_64), which pickle handles far faster than DCP's own index objects;
read_record turns them into a dict from ItemKey to ItemExtent. An item
saved through DCP extensions (ZStandard, say) has a sixth element: the
tuple of their descriptors, in the order a reader undoes them; its
length and checksum are those of the stored, transformed bytes.
"""
import io
import os
import pickle
import struct
import urllib.parse
from typing import NamedTuple, Optional, Union

import xxhash

FORMAT_VERSION = 2
RECORD_NAME = "orbel.metadata"
DATA_PREFIX = "orbel-"
DATA_SUFFIX = ".data"
# A record being written; renamed to RECORD_NAME once complete.
RECORD_TMP_PREFIX = f"{RECORD_NAME}.tmp-"
# What torch's FileSystemWriter commits; recognised to say so on load.
FILESYSTEM_WRITER_RECORD = ".metadata"

# The index of the one WriteResult each rank hands back: its storage_data
# is that rank's whole item table, so DCP gathers one object per rank.
EXTENTS_FQN = "orbel_io.item_table"

RECORD_MAGIC = b"ORBELDCP"
RECORD_HEADER = struct.Struct("<8sIIQQ")
DATA_MAGIC = b"ORBELDAT"
DATA_HEADER = struct.Struct("<8sI64s")
# The ranks' regions start on page boundaries: no two ranks write one page.
ALIGN = 4096
DATA_START = ALIGN


def local_path(checkpoint_id: Union[str, os.PathLike], who: str,
               does: str = "writes to") -> str:
    """The filesystem path a checkpoint id names: a plain path as it is, a
    file:// URL as its path. Anything else is refused, never taken for a
    directory named after its scheme."""
    if not isinstance(checkpoint_id, str):
        return os.fspath(checkpoint_id)  # a Path is a path, whatever it spells
    scheme, rest = _url_scheme(checkpoint_id)
    if scheme is None:
        return checkpoint_id
    if scheme != "file":
        raise ValueError(f"{who} {does} a local or mounted filesystem path; got the "
                         f"{scheme}:// URL {checkpoint_id}")
    url = urllib.parse.urlsplit(checkpoint_id)
    # "localhost" is this machine (RFC 8089); any other host is not.
    if url.netloc not in ("", "localhost"):
        raise ValueError(f"{who}: the file URL {checkpoint_id} names the host "
                         f"{url.netloc!r}; give the path where this machine mounts it, "
                         "or file:///absolute/path")
    if url.query or url.fragment:
        raise ValueError(f"{who}: the file URL {checkpoint_id} has a query or fragment, "
                         "which no filesystem path has")
    path = urllib.parse.unquote(url.path)
    if not path.startswith("/"):
        raise ValueError(f"{who}: the file URL {checkpoint_id} is relative; a file URL "
                         "names an absolute path (file:///absolute/path), or pass a plain "
                         "path")
    return path


def _url_scheme(text: str):
    """(scheme, rest) when `text` is a URL (scheme://..., or file:...),
    else (None, text). A plain path with a colon in it is no URL."""
    head, sep, rest = text.partition(":")
    if not sep or not head or not (head[0].isascii() and head[0].isalpha()) or not all(
            c.isascii() and (c.isalnum() or c in "+-.") for c in head):
        return None, text
    scheme = head.lower()
    if rest.startswith("//") or scheme == "file":
        return scheme, rest
    return None, text


def existing_record(directory: str) -> Optional[str]:
    """The name of the commit record of a checkpoint in `directory`, ours
    or FileSystemWriter's, if there is one."""
    for name in (RECORD_NAME, FILESYSTEM_WRITER_RECORD):
        if os.path.exists(os.path.join(directory, name)):
            return name
    return None


class CheckpointError(RuntimeError):
    """A checkpoint that cannot be loaded as it is on disk: missing, of
    another format or version, truncated, or failing a checksum."""


class ItemExtent(NamedTuple):
    """Where one saved item lies in the data file, and its xxh3_64; for an
    item stored transformed, the descriptors of the DCP extensions that
    undo it, outermost first."""

    offset: int
    length: int
    checksum: int
    transforms: tuple = ()


class ItemKey(NamedTuple):
    """A saved item, as DCP's MetadataIndex names it: equal to, and hashed
    like, (index.fqn, index.offset)."""

    fqn: str
    offset: Optional[tuple]


def pack_extents(items) -> list:
    """(MetadataIndex, ItemExtent) pairs as the record keeps them; an item
    without transforms as five elements, as before there were any."""
    return [(index.fqn, None if index.offset is None else tuple(index.offset),
             *(extent if extent.transforms else extent[:3]))
            for index, extent in items]


def unpack_extents(packed) -> dict:
    return {ItemKey(fqn, offset): _extent(*extent) for fqn, offset, *extent in packed}


def _extent(at, n, digest, transforms=()) -> ItemExtent:
    if not (isinstance(transforms, tuple) and all(isinstance(t, str) for t in transforms)):
        raise ValueError(f"an item's transforms are {transforms!r}, not descriptor strings")
    return ItemExtent(at, n, digest, transforms)


def checksum(buffer) -> int:
    return xxhash.xxh3_64_intdigest(buffer)


def data_file_name(save_id: str) -> str:
    return f"{DATA_PREFIX}{save_id}{DATA_SUFFIX}"


def is_data_file_name(name: str) -> bool:
    return name.startswith(DATA_PREFIX) and name.endswith(DATA_SUFFIX)


def align_up(n: int) -> int:
    return -(-n // ALIGN) * ALIGN


def data_header(save_id: str) -> bytes:
    return DATA_HEADER.pack(DATA_MAGIC, FORMAT_VERSION, save_id.encode())


def check_data_header(raw: bytes, save_id: str, path: str) -> None:
    if len(raw) < DATA_HEADER.size:
        raise CheckpointError(f"the data file {path} is truncated: it ends inside its header")
    magic, version, sid = DATA_HEADER.unpack_from(raw)
    if magic != DATA_MAGIC:
        raise CheckpointError(f"{path} is not an orbel_io checkpoint data file")
    if version != FORMAT_VERSION:
        raise CheckpointError(f"the data file {path} has format version {version}; "
                              f"this orbel_io reads version {FORMAT_VERSION}")
    found = sid.rstrip(b"\0").decode(errors="replace")
    if found != save_id:
        raise CheckpointError(f"the data file {path} belongs to save {found!r}, "
                              f"not to {save_id!r} that the commit record names")


def record_tmp_name(save_id: str) -> str:
    return f"{RECORD_TMP_PREFIX}{save_id}"


def fsync_directory(directory: str) -> None:
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def commit_record(directory: str, metadata, save_id: str) -> None:
    """Writes the record beside the data atomically: a reader sees the
    previous record or this one, complete, even after a crash."""
    payload = pickle.dumps(metadata, protocol=pickle.HIGHEST_PROTOCOL)
    header = RECORD_HEADER.pack(RECORD_MAGIC, FORMAT_VERSION, 0, len(payload),
                                checksum(payload))
    final = os.path.join(directory, RECORD_NAME)
    tmp = os.path.join(directory, record_tmp_name(save_id))
    fd = os.open(tmp, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
    try:
        try:
            view = memoryview(header + payload)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(tmp, final)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    fsync_directory(directory)


def read_record(directory: str):
    """The Metadata committed in `directory`."""
    path = os.path.join(directory, RECORD_NAME)
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        if os.path.exists(os.path.join(directory, FILESYSTEM_WRITER_RECORD)):
            raise CheckpointError(
                f"{directory} holds a checkpoint written by torch's FileSystemWriter "
                f"({FILESYSTEM_WRITER_RECORD}), not by orbel_io's SharedFileWriter; "
                "load it with torch.distributed.checkpoint.FileSystemReader") from None
        raise CheckpointError(f"no checkpoint in {directory}: {RECORD_NAME} "
                              "is missing") from None
    if len(raw) < RECORD_HEADER.size or not raw.startswith(RECORD_MAGIC):
        raise CheckpointError(f"{path} is not an orbel_io checkpoint record "
                              f"(it does not start with {RECORD_MAGIC!r})")
    magic, version, _, length, want = RECORD_HEADER.unpack_from(raw)
    if version != FORMAT_VERSION:
        raise CheckpointError(f"{path} has format version {version}; "
                              f"this orbel_io reads version {FORMAT_VERSION}")
    payload = memoryview(raw)[RECORD_HEADER.size:]
    if len(payload) != length:
        raise CheckpointError(f"{path} is damaged: it holds {len(payload)} bytes of "
                              f"metadata where its header says {length}")
    if checksum(payload) != want:
        raise CheckpointError(f"{path} is damaged: its metadata fails its checksum")
    metadata = pickle.loads(payload)
    try:
        metadata.storage_data = unpack_extents(metadata.storage_data)
    except (TypeError, ValueError) as e:
        raise CheckpointError(f"{path} holds no item table SharedFileWriter would "
                              f"write: {e}") from None
    return metadata


class _Opaque:
    """Stands in for every class and function a record's pickle names, so
    that reading it runs none of them: it only keeps what it is given."""

    def __new__(cls, *args, **kwargs):
        self = super().__new__(cls)
        self.state = {}
        return self

    def __init__(self, *args, **kwargs):
        pass

    def __setstate__(self, state):
        # (dict, slots) for classes with __slots__, else the dict.
        for part in state if isinstance(state, tuple) else (state,):
            if isinstance(part, dict):
                self.state.update(part)

    def __setitem__(self, key, value):
        pass

    def append(self, value):
        pass

    def extend(self, values):
        pass


class _OpaqueUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        return _Opaque


def committed_save_id(directory: str) -> Optional[str]:
    """The save id of the record committed in `directory`, or None if there
    is none, read without running anything the record's pickle names.
    Raises CheckpointError for a record it cannot read."""
    path = os.path.join(directory, RECORD_NAME)
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return None
    if len(raw) < RECORD_HEADER.size:
        raise CheckpointError(f"{path} is not an orbel_io checkpoint record")
    magic, _, _, length, want = RECORD_HEADER.unpack_from(raw)
    payload = memoryview(raw)[RECORD_HEADER.size:]
    if magic != RECORD_MAGIC or len(payload) != length or checksum(payload) != want:
        raise CheckpointError(f"{path} is not a complete orbel_io checkpoint record")
    try:
        metadata = _OpaqueUnpickler(io.BytesIO(payload)).load()
        save_id = metadata.state["storage_meta"].state["save_id"]
    except Exception as e:  # noqa: BLE001 - any shape but ours is unreadable here
        raise CheckpointError(f"{path} names no save id: {e}") from None
    if not isinstance(save_id, str):
        raise CheckpointError(f"{path} names no save id")
    return save_id
