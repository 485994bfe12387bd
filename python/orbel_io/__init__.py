"""orbel_io: byte transfer, broadcast, gather, a barrier and agreed file
operations for the ranks of a torch.distributed job, over UCX.

    import orbel_io
    ctx = orbel_io.make_torchrun_io_context()      # under torchrun
    header = ctx.broadcast_bytes(b"..." if ctx.rank == 0 else None, root=0)
    fd = ctx.open_file("/data/ckpt.bin", os.O_CREAT | os.O_WRONLY)
    ctx.write_at(fd, shard, my_offset)
    ctx.sync_file(fd)
    ctx.close_file(fd)

Importing it imports torch.distributed and registers the "orbel" backend:
dist.init_process_group("orbel") then runs the job's CPU collectives on
orbel_io's UCX process group. orbel_io.checkpoint is a storage writer and
reader for torch.distributed.checkpoint that put a whole job's checkpoint
into one shared data file.
"""
import torch.distributed  # noqa: F401 - the process group's base class lives there

from . import _backend, _orbel_io
from ._orbel_io import AgreedFailure, IOContext, ProcessGroupUCX, make_tcp_io_context
from ._torchrun import make_torchrun_io_context

__all__ = ["AgreedFailure", "IOContext", "ProcessGroupUCX", "make_tcp_io_context",
           "make_torchrun_io_context"]
__version__ = "0.1.0"

_backend.register()
