"""The "orbel" backend of torch.distributed: orbel_io's UCX process group,
selected with dist.init_process_group("orbel") (or "cpu:orbel,cuda:nccl")
and dist.new_group(ranks, backend="orbel")."""
from datetime import timedelta

import torch.distributed as dist

from . import _orbel_io

BACKEND_NAME = "orbel"


def _make(store, rank: int, world_size: int, timeout: timedelta):
    # torch hands each group a store of its own (a PrefixStore), and the
    # group's own ranks.
    return _orbel_io._make_process_group(store, rank, world_size, timeout)


def register() -> None:
    """Makes "orbel" a torch.distributed backend for CPU tensors; done on
    import of orbel_io, and harmless to repeat."""
    if BACKEND_NAME in dist.Backend.backend_list:
        return
    dist.Backend.register_backend(BACKEND_NAME, _make, devices=["cpu"])
