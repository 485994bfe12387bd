"""Type hints for the extension module orbel_io._orbel_io."""
import os
from typing import Union

import numpy
import torch
import torch.distributed

# What send_bytes, recv_bytes and write_at accept: any C-contiguous object
# with the buffer protocol, or a contiguous CPU tensor.
Buffer = Union[bytes, bytearray, memoryview, numpy.ndarray, torch.Tensor]
WritableBuffer = Union[bytearray, memoryview, numpy.ndarray, torch.Tensor]
Path = Union[str, bytes, os.PathLike]

class AgreedFailure(RuntimeError):
    """A file operation failed on at least one rank, so on every rank."""

    local_errno: int
    """This rank's errno; 0 where its own call succeeded."""
    failed_ranks: int
    """How many ranks' calls failed."""

class IOContext:
    """One rank's view of a distributed job.

    Collective members (barrier, broadcast_bytes, gather_bytes, open_file,
    close_file, sync_file) are entered by every rank in the same order with
    the same root. Every member blocks and releases the GIL while it waits.
    """

    def __init__(self, store: torch.distributed.Store, rank: int, world_size: int) -> None:
        """Joins the job over a store shared by all ranks (TCPStore,
        PrefixStore, FileStore, HashStore, ...)."""
    @property
    def rank(self) -> int: ...
    @property
    def world_size(self) -> int: ...
    def barrier(self) -> None:
        """Returns once every rank has entered the barrier."""
    def send_bytes(self, buffer: Buffer, dst: int, tag: int) -> None:
        """Sends the bytes of `buffer` to rank `dst` under `tag`, read in place."""
    def recv_bytes(self, buffer: WritableBuffer, src: int, tag: int) -> None:
        """Receives from rank `src` under `tag` into `buffer`, written in place.
        ValueError for a read-only or non-contiguous buffer."""
    def broadcast_bytes(self, data: Union[Buffer, None], root: int) -> bytes:
        """Returns the root's bytes on every rank; `data` is read on the root only."""
    def gather_bytes(self, data: Union[Buffer, None], root: int) -> bytes:
        """Every rank's bytes in rank order on the root; b'' elsewhere."""
    def broadcast_bytes_into(self, buffer: Buffer, root: int) -> int:
        """The root sends all of `buffer`; the others receive into its front
        (writable there). Returns the root's byte count; ValueError where it
        does not fit."""
    def gather_bytes_into(self, data: Union[Buffer, None],
                          buffer: Union[WritableBuffer, None], root: int) -> int:
        """Every rank's bytes in rank order into the root's `buffer`; returns
        the total there, 0 elsewhere. ValueError on the root where it does
        not fit."""
    def open_file(self, path: Path, flags: int, mode: int = 0o644) -> int:
        """Opens `path` on every rank (os.open flags); RuntimeError on every
        rank if it failed on any."""
    def close_file(self, fd: int) -> None:
        """Closes `fd` on every rank; RuntimeError on every rank if any failed."""
    def sync_file(self, fd: int) -> None:
        """fsyncs `fd` on every rank; RuntimeError on every rank if any failed."""
    def write_at(self, fd: int, buffer: Buffer, offset: int) -> None:
        """Writes all of `buffer` at `offset`, going on after short writes. Local."""

def make_tcp_io_context(host: str, port: int, rank: int, world_size: int) -> IOContext:
    """A TCP store at host:port served by rank 0, and this rank's context over it."""
