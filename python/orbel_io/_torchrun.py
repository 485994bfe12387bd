"""A context from the environment that torchrun gives its workers."""
import os
from datetime import timedelta

from ._orbel_io import IOContext, make_tcp_io_context

# As long as make_tcp_io_context waits for the other ranks.
STORE_TIMEOUT = timedelta(seconds=300)


def _env_int(name: str, low: int, high: int) -> int:
    text = os.environ.get(name)
    if not text:
        raise RuntimeError(f"orbel_io.make_torchrun_io_context: {name} is not set; "
                           "run under torchrun, or use make_tcp_io_context")
    try:
        value = int(text)
    except ValueError:
        value = None
    if value is None or not low <= value <= high:
        raise ValueError(f"orbel_io.make_torchrun_io_context: {name}={text!r} is not an "
                         f"integer in {low}..{high}")
    return value


def make_torchrun_io_context(prefix: str = "orbel_io") -> IOContext:
    """This worker's context, from torchrun's environment.

    Takes RANK, WORLD_SIZE, MASTER_ADDR and MASTER_PORT. When torchrun's agent
    serves a store (TORCHELASTIC_USE_AGENT_STORE=True) the ranks join it under
    a key prefix of their own, made of `prefix` and the restart count, so an
    attempt after a restart never meets the keys of an earlier one. Otherwise
    rank 0 serves a TCP store at MASTER_ADDR:MASTER_PORT
    (make_tcp_io_context).
    """
    world_size = _env_int("WORLD_SIZE", 1, 2**31 - 1)
    rank = _env_int("RANK", 0, world_size - 1)
    port = _env_int("MASTER_PORT", 1, 65535)
    host = os.environ.get("MASTER_ADDR")
    if not host:
        raise RuntimeError("orbel_io.make_torchrun_io_context: MASTER_ADDR is not set; "
                           "run under torchrun, or use make_tcp_io_context")
    if os.environ.get("TORCHELASTIC_USE_AGENT_STORE") != "True":
        return make_tcp_io_context(host, port, rank, world_size)

    import torch.distributed as dist

    restarts = os.environ.get("TORCHELASTIC_RESTART_COUNT", "0")
    agent = dist.TCPStore(host, port, is_master=False, wait_for_workers=False,
                          timeout=STORE_TIMEOUT)
    store = dist.PrefixStore(f"{prefix}/attempt_{restarts}", agent)
    return IOContext(store, rank, world_size)
