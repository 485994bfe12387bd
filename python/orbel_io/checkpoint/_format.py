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
length and checksum are those of the stored, transformed bytes. An item
that SafetensorsWriter put into one of its safetensors files has a seventh
element (the sixth then ()): the file's number k >= 1, the save's
orbel-<save id>.<k>.data, which the file published under the name
save_pretrained gives it is a link to.

A record is read with an unpickler that knows only what such a Metadata is
made of (RECORD_GLOBALS): a record that names anything else, which is how
a pickle runs code, is refused before that code exists, unless the caller
trusts the checkpoint. The checksum is no defence there: whoever crafts a
record computes its checksum too. Every value the reader goes on to use
(the item table's offsets and lengths, the chunks' shapes) is checked
before it is used.
"""
import functools
import gc
import io
import math
import operator
import os
import pickle
import re
import struct
import urllib.parse
from typing import NamedTuple, Optional, Union

import torch
import xxhash
from torch.distributed.checkpoint import metadata as _dcp_metadata
from torch.distributed.checkpoint.metadata import (
    BytesStorageMetadata,
    ChunkStorageMetadata,
    Metadata,
    StorageMeta,
    TensorProperties,
    TensorStorageMetadata,
)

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
    another format or version, truncated, failing a checksum, holding
    values no save writes, or needing a trust its caller did not give."""


TRUST_HINT = ("load it with SharedFileReader(path, trust_pickles=True) only if you trust "
              "where it came from")

# Byte offsets and lengths as the record may hold them: what an off_t holds.
MAX_FILE_OFFSET = (1 << 63) - 1
# model-0000k-of-0000n has five digits.
MAX_SAFETENSORS_FILES = 99999
# A save id as SharedFileWriter makes it (a uuid4's hex, and ".N" for a
# repeat): it names the data file, so it never holds a path separator.
_SAVE_ID = re.compile(r"[0-9A-Za-z_-][0-9A-Za-z._-]{0,63}")


class ItemExtent(NamedTuple):
    """Where one saved item lies in the data file, and its xxh3_64; for an
    item stored transformed, the descriptors of the DCP extensions that
    undo it, outermost first."""

    offset: int
    length: int
    checksum: int
    transforms: tuple = ()
    file: int = 0  # 0: the data file; k: the save's safetensors file k


class ItemKey(NamedTuple):
    """A saved item, as DCP's MetadataIndex names it: equal to, and hashed
    like, (index.fqn, index.offset)."""

    fqn: str
    offset: Optional[tuple]


def pack_extents(items) -> list:
    """(MetadataIndex, ItemExtent) pairs as the record keeps them; an item
    without transforms as five elements, as before there were any, one in
    a safetensors file as seven."""
    return [(index.fqn, None if index.offset is None else tuple(index.offset),
             *(extent if extent.file else extent[:4] if extent.transforms else extent[:3]))
            for index, extent in items]


def _entry_name(entry, i: int) -> str:
    """An item of the table as an error names it: by its fqn (and chunk
    offsets) where the entry has them, else by its place."""
    if type(entry) is tuple and entry and type(entry[0]) is str:
        offset = entry[1] if len(entry) > 1 else None
        if type(offset) is tuple and any(type(o) is int and o for o in offset):
            return f"tensor '{entry[0]}' (its chunk at offsets {list(offset)})"
        return f"'{entry[0]}'"
    return f"entry {i} of the item table"


def unpack_extents(packed, path: str = "the record") -> dict:
    """The record's item table as a dict from ItemKey to ItemExtent, every
    entry checked: a table that is not a list of (fqn, offsets or None,
    offset, length, xxh3_64) with non-negative integer offsets and
    lengths is a CheckpointError naming the entry."""
    if type(packed) is not list:
        raise CheckpointError(f"{path} holds no item table SharedFileWriter would write: "
                              f"its storage_data is a {type(packed).__name__}, not a list")
    table = {}
    for i, entry in enumerate(packed):
        try:
            fqn, offset, at, n, digest, *rest = entry
            transforms = rest[0] if rest else ()
            file = rest[1] if len(rest) > 1 else 0
            ok = (type(entry) is tuple and len(rest) <= 2 and type(fqn) is str
                  and _descriptors(transforms)
                  and type(file) is int and 0 <= file <= MAX_SAFETENSORS_FILES
                  and type(at) is int and type(n) is int and type(digest) is int
                  and 0 <= at and 0 <= n and at + n <= MAX_FILE_OFFSET
                  and 0 <= digest < 1 << 64
                  and (offset is None or (type(offset) is tuple
                                          and all(type(o) is int and o >= 0 for o in offset))))
        except (TypeError, ValueError):  # not five values
            ok = False
        if not ok:
            raise CheckpointError(_bad_entry(entry, i, path))
        key = ItemKey(fqn, offset)
        if key in table:
            raise CheckpointError(f"{path} is not a record SharedFileWriter writes: its item "
                                  f"table holds {_entry_name(entry, i)} twice")
        table[key] = ItemExtent(at, n, digest, transforms, file)
    return table


def _descriptors(transforms) -> bool:
    """Whether an entry's sixth element is what the writer puts there: the
    extensions' descriptor strings, one or more."""
    return type(transforms) is tuple and all(type(t) is str for t in transforms)


def _bad_entry(entry, i: int, path: str) -> str:
    what = _entry_name(entry, i)
    if type(entry) is not tuple or len(entry) not in (5, 6, 7):
        why = (f"a {type(entry).__name__}" if type(entry) is not tuple
               else f"a tuple of {len(entry)}")
        return (f"{path} is not a record SharedFileWriter writes: {what} is {why}, not "
                "(fqn, offsets, offset, length, checksum[, extensions[, file]])")
    fqn, offset, at, n, digest, *rest = entry
    if len(rest) > 1 and not (type(rest[1]) is int and 0 <= rest[1] <= MAX_SAFETENSORS_FILES):
        return (f"{path} is not a record SharedFileWriter writes: {what} lies in the "
                f"file {rest[1]!r}, not a safetensors file's number")
    if rest and not _descriptors(rest[0]):
        return (f"{path} is not a record SharedFileWriter writes: {what} names the "
                f"extensions {rest[0]!r}, not a tuple of descriptor strings")
    for name, value in (("offset", at), ("length", n)):
        if type(value) is not int:
            return (f"{path} is not a record SharedFileWriter writes: {what} has the {name} "
                    f"{value!r} (a {type(value).__name__}), not a byte count")
        if value < 0:
            return (f"{path} is not a record SharedFileWriter writes: {what} has the "
                    f"negative {name} {value}")
    if at + n > MAX_FILE_OFFSET:
        return (f"{path} is not a record SharedFileWriter writes: {what} ends at byte "
                f"{at + n}, past the largest file offset")
    if type(digest) is not int or not 0 <= digest < 1 << 64:
        return (f"{path} is not a record SharedFileWriter writes: {what} has the checksum "
                f"{digest!r}, not an xxh3_64")
    if type(fqn) is not str:
        return (f"{path} is not a record SharedFileWriter writes: {what} is named by a "
                f"{type(fqn).__name__}, not a string")
    return (f"{path} is not a record SharedFileWriter writes: {what} has the chunk "
            f"offsets {offset!r}, not None or a tuple of non-negative integers")


def checksum(buffer) -> int:
    return xxhash.xxh3_64_intdigest(buffer)


def checksum_of_file(fd: int, offset: int, length: int, chunk: int = 16 << 20) -> int:
    """The xxh3_64 of `length` bytes of `fd` from `offset`, read through
    one buffer of at most `chunk` bytes: a large item is checked before
    a buffer of its length exists. A file shorter than that ends early
    and fails the comparison the caller makes."""
    digest = xxhash.xxh3_64()
    buffer = bytearray(min(chunk, length))
    view = memoryview(buffer)
    done = 0
    while done < length:
        n = os.preadv(fd, [view[:min(len(view), length - done)]], offset + done)
        if n == 0:
            break
        digest.update(view[:n])
        done += n
    return digest.intdigest()


def data_file_name(save_id: str) -> str:
    return f"{DATA_PREFIX}{save_id}{DATA_SUFFIX}"


def safetensors_data_name(save_id: str, k: int) -> str:
    """The save's own name of its safetensors file k."""
    return f"{DATA_PREFIX}{save_id}.{k}{DATA_SUFFIX}"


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


# -- reading the record ---------------------------------------------------

class _Refused(Exception):
    """What the unpickler of an untrusted record refuses, in words that
    follow the record's path."""


class _Sealed(type):
    """The metaclass of the stand-ins below: a record cannot set or delete
    their attributes (BUILD with a slot state sets attributes on whatever
    is on the stack, a class included)."""

    def __setattr__(cls, name, value):
        raise _Refused(f"sets the attribute {name!r} of the class {cls.__name__}, which "
                       "a checkpoint record never does")

    def __delattr__(cls, name):
        raise _Refused(f"deletes the attribute {name!r} of the class {cls.__name__}, "
                       "which a checkpoint record never does")


def _stand_in(cls: type) -> type:
    """What the unpickler hands a record for one of DCP's dataclasses.

    pickle rebuilds a dataclass as NEWOBJ (cls.__new__(cls)) and then
    BUILD (its __setstate__, or its __dict__ updated). The stand-in's
    __new__ makes a blank instance of `cls` itself, and ignores whatever
    arguments a record adds; called (REDUCE), the stand-in does the same
    and, its result not being its own instance, runs no __init__. So a
    record reaches no code of these classes but their __setstate__, and
    cannot change the classes themselves: it never holds them."""
    if cls.__new__ is not object.__new__ or cls.__init__ is object.__init__:
        # object.__new__ takes extra arguments only for a class with an
        # __init__ and no __new__ of its own; keep that true, or refuse.
        raise TypeError(f"orbel_io.checkpoint: {cls.__qualname__} is not rebuilt the "
                        "way this unpickler expects")
    return _Sealed(cls.__name__, (), {
        "__slots__": (), "__module__": __name__, "__qualname__": f"_stand_in.{cls.__name__}",
        "__new__": staticmethod(functools.partial(object.__new__, cls)),
    })


def _record_globals() -> dict:
    """Every global a record of DCP's Metadata refers to, as torch 2.13
    pickles it (collected from records of FSDP2, DTensor, optimizer and
    non-tensor state of every dtype), and what the unpickler hands back
    for it. Nothing here runs code of a record's choosing:

    - the dataclasses of torch.distributed.checkpoint.metadata: their
      stand-ins (see _stand_in);
    - _MEM_FORMAT_ENCODING, which TensorProperties pickles its
      memory_format as (REDUCE of the enum with its value): a lookup of
      the value among its three members;
    - torch.serialization._get_layout, which a torch.layout pickles as
      (REDUCE with the layout's name): a lookup of the name among torch's
      layouts;
    - torch.Size, rebuilt as REDUCE with a tuple: torch.Size itself, a
      C type that makes a tuple of ints of its one argument and whose
      attributes cannot be set;
    - the dtypes, which pickle as globals of torch (torch.float32 is
      "torch", "float32"): the dtype objects, which are not callable and
      have no attributes to set.

    The lookups are bound __getitem__ methods of private dicts: built-in
    methods, with no attributes a record could set. Strings, numbers,
    tuples, lists, dicts and sets need no global at all. A memory_format
    is never pickled (TensorProperties encodes it), nor copyreg's
    helpers (protocol 5 rebuilds the dataclasses with NEWOBJ)."""
    allowed = {}
    for cls in (Metadata, StorageMeta, TensorStorageMetadata, BytesStorageMetadata,
                ChunkStorageMetadata, TensorProperties, _dcp_metadata.MetadataIndex):
        allowed["torch.distributed.checkpoint.metadata", cls.__name__] = _stand_in(cls)
    encoding = _dcp_metadata._MEM_FORMAT_ENCODING
    allowed["torch.distributed.checkpoint.metadata", encoding.__name__] = \
        {m.value: m for m in encoding}.__getitem__
    layouts = {str(v): v for v in vars(torch).values() if isinstance(v, torch.layout)}
    allowed["torch.serialization", "_get_layout"] = layouts.__getitem__
    allowed["torch", "Size"] = torch.Size
    for name, value in vars(torch).items():
        if isinstance(value, torch.dtype):
            allowed["torch", name] = value
    return allowed


RECORD_GLOBALS = _record_globals()


class _RecordUnpickler(pickle.Unpickler):
    """The unpickler of a record no one vouched for: it finds only
    RECORD_GLOBALS, by exact (module, name) (no dotted paths)."""

    def find_class(self, module, name):
        try:
            return RECORD_GLOBALS[module, name]
        except (KeyError, TypeError):
            pass
        raise _Refused(f"refers to {module}.{name}, which a checkpoint record never holds")


def _unpickle(payload: bytes, path: str, trust_pickles: bool):
    try:
        if trust_pickles:
            return pickle.loads(payload)
        return _RecordUnpickler(io.BytesIO(payload)).load()
    except _Refused as e:
        raise CheckpointError(f"{path} {e}: it may have been crafted to run code when it "
                              f"is loaded, and is not loaded; {TRUST_HINT}") from None
    except Exception as e:  # noqa: BLE001 - whatever a malformed pickle raises
        raise CheckpointError(f"{path} is damaged: its metadata does not unpickle "
                              f"({type(e).__name__}: {e})") from None


def _check_metadata(metadata, table: dict, path: str) -> None:
    """Checks the Metadata's own values: those DCP's planner and the
    reader go on to use (the tensors' dtypes, shapes and chunks, and that
    each chunk's item is in the table with the length its shape needs,
    so that no buffer is ever made of a length the record merely claims)."""
    def bad(why):
        return CheckpointError(f"{path} is not a record SharedFileWriter writes: {why}")

    meta = getattr(metadata, "storage_meta", None)
    if meta is not None and not isinstance(meta, StorageMeta):
        raise bad(f"its storage_meta is a {type(meta).__name__}")
    save_id = getattr(meta, "save_id", None)
    if type(save_id) is not str or not _SAVE_ID.fullmatch(save_id):
        raise bad(f"it names no data file (its save id is {save_id!r})")
    items = getattr(metadata, "state_dict_metadata", None)
    if type(items) is not dict:
        raise bad(f"its state_dict_metadata is a {type(items).__name__}, not a dict")
    # Each chunk and byte item has an entry of its own: counting them
    # bounds the work on a record whose tensors share one list of chunks.
    budget = len(table)
    Size, prod, add, gt = torch.Size, math.prod, operator.add, operator.gt
    for fqn, md in items.items():
        if type(fqn) is not str:
            raise bad(f"it names an item by a {type(fqn).__name__}, not a string")
        kind = type(md)
        if kind is BytesStorageMetadata:
            budget -= 1
            if (fqn, None) not in table:
                raise bad(f"its item table has no entry for '{fqn}'")
            continue
        if kind is not TensorStorageMetadata:
            raise bad(f"'{fqn}' is described by a {kind.__name__}")
        try:
            props, size, chunks = md.properties, md.size, md.chunks
            dtype = props.dtype
        except AttributeError:
            raise bad(f"tensor '{fqn}' is described by an incomplete "
                      "TensorStorageMetadata") from None
        if type(props) is not TensorProperties or type(dtype) is not torch.dtype:
            raise bad(f"tensor '{fqn}' has no dtype")
        if type(size) is not Size or (size and min(size) < 0):
            raise bad(f"tensor '{fqn}' has the shape {size!r}")
        if type(chunks) is not list:
            raise bad(f"tensor '{fqn}' has no list of chunks")
        budget -= len(chunks)
        if budget < 0:
            raise bad("it names more items than its item table holds")
        ndim, itemsize = len(size), dtype.itemsize
        for chunk in chunks:
            offsets = getattr(chunk, "offsets", None)
            sizes = getattr(chunk, "sizes", None)
            if (type(chunk) is not ChunkStorageMetadata or type(offsets) is not Size
                    or type(sizes) is not Size or len(offsets) != ndim
                    or len(sizes) != ndim
                    or (ndim and (min(offsets) < 0 or min(sizes) < 0
                                  or any(map(gt, map(add, offsets, sizes), size))))):
                raise bad(f"tensor '{fqn}' of shape {list(size)} has "
                          f"{_chunk_text(chunk, offsets, sizes)}")
            # ItemKey(fqn, offsets) is equal to, and hashed like, this tuple.
            extent = table.get((fqn, offsets))
            # A transformed item's stored length is not its tensor's: the
            # reader checks what it decodes to instead.
            if extent is None or (not extent.transforms
                                  and prod(sizes) * itemsize != extent.length):
                where = (f"tensor '{fqn}' (its chunk at offsets {list(offsets)})"
                         if any(offsets) else f"tensor '{fqn}'")
                if extent is None:
                    raise bad(f"its item table has no entry for {where}")
                raise bad(f"{where} is {extent.length} bytes long in the item table, but "
                          f"its shape {list(sizes)} of {dtype} makes "
                          f"{prod(sizes) * itemsize}")


def _chunk_text(chunk, offsets, sizes) -> str:
    if not isinstance(chunk, ChunkStorageMetadata):
        return f"a {type(chunk).__name__} among its chunks"
    if type(offsets) is not torch.Size or type(sizes) is not torch.Size:
        return (f"a chunk whose offsets are a {type(offsets).__name__} and sizes a "
                f"{type(sizes).__name__}")
    return f"a chunk at offsets {list(offsets)} of sizes {list(sizes)}"


def read_record(directory: str, *, trust_pickles: bool = False):
    """The Metadata committed in `directory`, its storage_data turned into
    a dict from ItemKey to ItemExtent. Unless `trust_pickles`, read with
    the unpickler that finds only RECORD_GLOBALS; either way its values
    are checked (_check_metadata, unpack_extents)."""
    path = os.path.join(directory, RECORD_NAME)
    try:
        f = open(path, "rb")
    except FileNotFoundError:
        if os.path.exists(os.path.join(directory, FILESYSTEM_WRITER_RECORD)):
            raise CheckpointError(
                f"{directory} holds a checkpoint written by torch's FileSystemWriter "
                f"({FILESYSTEM_WRITER_RECORD}), not by orbel_io's SharedFileWriter; "
                "load it with torch.distributed.checkpoint.FileSystemReader") from None
        raise CheckpointError(f"no checkpoint in {directory}: {RECORD_NAME} "
                              "is missing") from None
    with f:
        size = os.fstat(f.fileno()).st_size
        header = f.read(RECORD_HEADER.size)
        if len(header) < RECORD_HEADER.size or not header.startswith(RECORD_MAGIC):
            raise CheckpointError(f"{path} is not an orbel_io checkpoint record "
                                  f"(it does not start with {RECORD_MAGIC!r})")
        magic, version, _, length, want = RECORD_HEADER.unpack(header)
        if version != FORMAT_VERSION:
            raise CheckpointError(f"{path} has format version {version}; "
                                  f"this orbel_io reads version {FORMAT_VERSION}")
        # Compared before reading: the header's length is never allocated.
        if size - RECORD_HEADER.size != length:
            raise CheckpointError(f"{path} is damaged: it holds "
                                  f"{size - RECORD_HEADER.size} bytes of metadata where "
                                  f"its header says {length}")
        payload = f.read(length)
    if len(payload) != length:
        raise CheckpointError(f"{path} is damaged: it holds {len(payload)} bytes of "
                              f"metadata where its header says {length}")
    if checksum(payload) != want:
        raise CheckpointError(f"{path} is damaged: its metadata fails its checksum")
    # The collector, run every few hundred objects made, would take most
    # of the time of a large record's load: its objects hold no cycles.
    collecting = gc.isenabled()
    gc.disable()
    try:
        metadata = _unpickle(payload, path, trust_pickles)
        if not isinstance(metadata, Metadata):
            raise CheckpointError(f"{path} is not a record SharedFileWriter writes: it "
                                  f"holds a {type(metadata).__name__}, not DCP's Metadata")
        table = unpack_extents(getattr(metadata, "storage_data", None), path)
        try:
            _check_metadata(metadata, table, path)
        except CheckpointError:
            raise
        except Exception as e:  # noqa: BLE001 - a crafted object's own comparisons
            raise CheckpointError(f"{path} is not a record SharedFileWriter writes: "
                                  f"{type(e).__name__}: {e}") from None
    finally:
        if collecting:
            gc.enable()
    metadata.storage_data = table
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
