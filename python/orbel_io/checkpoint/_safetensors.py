"""The layout of a consolidated safetensors checkpoint, computed from DCP's
global save plan before any byte is written, so that every rank can write
its chunks of each full tensor in place.

Each file is what safetensors.torch.save_file(tensors, path,
metadata={"format": "pt"}) writes for the same tensors: an 8-byte
little-endian header length, a compact JSON header ("__metadata__" first,
then the tensors in data order), padded with spaces so the data starts
8-byte aligned, then the tensors' bytes packed with no gaps, ordered by
dtype (safetensors' own order of its dtypes) and then by name. The split
over files and the index follow transformers' save_pretrained.
"""
import json
import math
import re
import struct
from typing import NamedTuple, Optional, Union

import numpy as np
import torch

# safetensors' dtype names, in the order it lays tensors out (first first).
_DTYPES = [
    (torch.uint64, "U64"), (torch.int64, "I64"), (torch.float64, "F64"),
    (torch.complex64, "C64"), (torch.float32, "F32"), (torch.uint32, "U32"),
    (torch.int32, "I32"), (torch.bfloat16, "BF16"), (torch.float16, "F16"),
    (torch.uint16, "U16"), (torch.int16, "I16"),
    (getattr(torch, "float8_e5m2fnuz", None), "F8_E5M2FNUZ"),
    (getattr(torch, "float8_e4m3fnuz", None), "F8_E4M3FNUZ"),
    (getattr(torch, "float8_e4m3fn", None), "F8_E4M3"),
    (getattr(torch, "float8_e5m2", None), "F8_E5M2"),
    (torch.int8, "I8"), (torch.uint8, "U8"), (torch.bool, "BOOL"),
]
_DTYPES = [(d, n) for d, n in _DTYPES if d is not None]
DTYPE_NAME = {d: n for d, n in _DTYPES}
_DTYPE_RANK = {d: i for i, (d, _) in enumerate(_DTYPES)}

SINGLE_NAME = "model.safetensors"
INDEX_NAME = "model.safetensors.index.json"
_SHARD_NAME = re.compile(r"model-\d{5}-of-\d{5}\.safetensors")
DEFAULT_MAX_SHARD_SIZE = "50GB"  # transformers' save_pretrained default
_UNITS = {"TB": 10**12, "GB": 10**9, "MB": 10**6, "KB": 10**3}
_METADATA = {"format": "pt"}


def supported(dtype: torch.dtype) -> bool:
    return dtype in DTYPE_NAME


def parse_size(size: Union[int, str]) -> int:
    """A size as save_pretrained takes it: bytes, or "5GB", "200MB" (powers
    of ten, as transformers counts)."""
    if isinstance(size, int) and not isinstance(size, bool) and size > 0:
        return size
    if isinstance(size, str):
        m = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([KMGT]B)\s*", size.upper())
        if m:
            return int(float(m.group(1)) * _UNITS[m.group(2)])
    raise ValueError(f"max_shard_size is a byte count or a size such as \"5GB\", not {size!r}")


class Tensor(NamedTuple):
    """A tensor of the consolidated checkpoint: its name in the files, the
    fqn DCP saves it under, and where its bytes start in its file."""

    name: str
    fqn: str
    dtype: torch.dtype
    shape: tuple
    file: int  # 1-based: the k of model-0000k-of-0000n
    offset: int  # of its first byte in the file

    @property
    def nbytes(self) -> int:
        return math.prod(self.shape) * self.dtype.itemsize


class Layout(NamedTuple):
    """Every file's name and header, and every tensor's place."""

    names: list  # file k's published name at names[k - 1]
    headers: list  # file k's header bytes (length, JSON, padding)
    tensors: dict  # fqn -> Tensor
    index: Optional[bytes]  # model.safetensors.index.json, for several files


def file_names(count: int) -> list:
    if count == 1:
        return [SINGLE_NAME]
    return [f"model-{k:05d}-of-{count:05d}.safetensors" for k in range(1, count + 1)]


def is_published_name(name: str) -> bool:
    """Names that a save into the directory owns: every file a previous
    save published and this one may not replace is removed."""
    return name in (SINGLE_NAME, INDEX_NAME) or _SHARD_NAME.fullmatch(name) is not None


def _split(ordered: list, sizes: dict, limit: int) -> list:
    """Names in state dict order, cut into files as huggingface_hub's
    split_state_dict_into_shards_factory cuts them: greedily, in order, a
    tensor larger than the limit alone in a file of its own."""
    shards, current, current_size = [], [], 0
    for name in ordered:
        n = sizes[name]
        if n > limit:
            shards.append([name])
            continue
        if current_size + n > limit:
            shards.append(current)
            current, current_size = [], 0
        current.append(name)
        current_size += n
    if current:
        shards.append(current)
    return shards


def _header(entries: list) -> bytes:
    header = {"__metadata__": _METADATA}
    header.update(entries)
    text = json.dumps(header, separators=(",", ":"), ensure_ascii=False).encode()
    text += b" " * (-(len(text) + 8) % 8)
    return struct.pack("<Q", len(text)) + text


def layout(tensors: list, max_shard_size: int) -> Layout:
    """The layout of `tensors`, (name, fqn, dtype, shape) in state dict
    order, over files of at most `max_shard_size` bytes each."""
    info = {name: (fqn, dtype, tuple(shape)) for name, fqn, dtype, shape in tensors}
    sizes = {name: math.prod(s) * d.itemsize for name, (_, d, s) in info.items()}
    shards = _split([t[0] for t in tensors], sizes, max_shard_size)
    names = file_names(len(shards))
    headers, placed = [], {}
    for k, shard in enumerate(shards, 1):
        order = sorted(shard, key=lambda n: (_DTYPE_RANK[info[n][1]], n))
        entries, at = [], 0
        for name in order:
            fqn, dtype, shape = info[name]
            entries.append((name, {"dtype": DTYPE_NAME[dtype], "shape": list(shape),
                                   "data_offsets": [at, at + sizes[name]]}))
            placed[fqn] = Tensor(name, fqn, dtype, shape, k, at)
            at += sizes[name]
        header = _header(entries)
        headers.append(header)
        for name in order:
            t = placed[info[name][0]]
            placed[t.fqn] = t._replace(offset=t.offset + len(header))
    index = None
    if len(shards) > 1:
        weight_map = {name: names[k] for k, shard in enumerate(shards) for name in shard}
        meta = {"total_parameters": sum(math.prod(s) for _, _, s in info.values()),
                "total_size": sum(sizes.values())}
        index = (json.dumps({"metadata": meta, "weight_map": weight_map}, indent=2,
                            sort_keys=True) + "\n").encode()
    return Layout(names, headers, placed, index)


def runs(shape: tuple, itemsize: int, offsets: tuple, sizes: tuple) -> tuple:
    """Where a chunk (offsets, sizes) of a row-major tensor of `shape` lies
    in the tensor's bytes: the byte offsets of its contiguous runs, in the
    chunk's own order, and the length of each. Trailing dimensions that the
    chunk spans whole merge into one run."""
    ndim = len(shape)
    if ndim == 0:
        return np.zeros(1, dtype=np.int64), itemsize
    if math.prod(sizes) == 0:
        return np.zeros(0, dtype=np.int64), 0
    strides = [itemsize] * ndim
    for d in range(ndim - 2, -1, -1):
        strides[d] = strides[d + 1] * shape[d + 1]
    # The chunk is contiguous from dimension k on: every later one is whole.
    k = ndim - 1
    while k > 0 and sizes[k] == shape[k]:
        k -= 1
    length = sizes[k] * strides[k]
    starts = np.array([offsets[k] * strides[k]], dtype=np.int64)
    for d in range(k - 1, -1, -1):
        rows = (offsets[d] + np.arange(sizes[d], dtype=np.int64)) * strides[d]
        starts = (rows[:, None] + starts[None, :]).reshape(-1)
    return starts, length
