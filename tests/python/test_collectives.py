"""barrier, broadcast_bytes and gather_bytes across three ranks, their root
checks, and every kind of store torch offers."""
import os
from datetime import timedelta

import pytest
import torch.distributed as dist

from ranks import Raised, catch, run_ranks, tcp_context, tcp_store

WORLD = 3


def payload(rank, length):
    return bytes((rank * 31 + i) % 256 for i in range(length))


def collectives(rank, world_size, port):
    ctx = tcp_context(rank, world_size, port)
    out = {"repr": repr(ctx), "rank": ctx.rank, "world_size": ctx.world_size}
    ctx.barrier()
    # From every root, including an empty broadcast; other ranks pass None
    # or a buffer of their own that must not leak into the result.
    out["bcast"] = [ctx.broadcast_bytes(payload(root, 1000 * root) if rank == root
                                        else (None if rank % 2 else b"mine"), root)
                    for root in range(world_size)]
    # Ranks send different lengths, one of them nothing.
    out["gather"] = [ctx.gather_bytes(bytearray(payload(rank, 7 * rank)), root)
                     for root in range(world_size)]
    # A bad root fails on every rank before any message, and the context
    # goes on working.
    out["bad"] = [catch(ctx.broadcast_bytes, b"x", -1), catch(ctx.broadcast_bytes, b"x", world_size),
                  catch(ctx.gather_bytes, b"x", -1), catch(ctx.gather_bytes, b"x", world_size)]
    out["after"] = ctx.broadcast_bytes(b"still here" if rank == 0 else None, 0)
    return out


def test_broadcast_gather_barrier_and_bad_roots():
    results = run_ranks(WORLD, collectives)
    everyone = b"".join(payload(r, 7 * r) for r in range(WORLD))
    for rank, out in enumerate(results):
        assert out["repr"] == f"<orbel_io.IOContext rank {rank} of {WORLD}>"
        assert (out["rank"], out["world_size"]) == (rank, WORLD)
        assert out["bcast"] == [payload(root, 1000 * root) for root in range(WORLD)]
        assert out["gather"] == [everyone if root == rank else b"" for root in range(WORLD)]
        messages = [(e.type, e.message) if isinstance(e, Raised) else e for e in out["bad"]]
        assert messages == [("ValueError", "orbel::IOContext broadcast root out of range")] * 2 + \
                           [("ValueError", "orbel::IOContext gather root out of range")] * 2
        assert out["after"] == b"still here"


def into_forms(rank, world_size, port):
    import numpy
    import torch

    ctx = tcp_context(rank, world_size, port)
    out = {}
    # The root's bytes as bytes come back as the same object; as any other
    # buffer, as a copy the caller cannot change afterwards.
    data = b"root bytes"
    got = ctx.broadcast_bytes(data if rank == 0 else None, 0)
    out["same"] = (got is data) if rank == 0 else got
    mutable = bytearray(b"abc")
    got = ctx.broadcast_bytes(mutable, 1)
    mutable[0] = ord("z")
    out["copy"] = got
    # Received straight into buffers the caller keeps: a bytearray, a numpy
    # array and a tensor, longer than the payload; the rest stays untouched.
    results = []
    for buffer in (bytearray(b"." * 40), numpy.full(40, 46, numpy.uint8),
                   torch.full((40,), 46, dtype=torch.uint8)):
        root_buffer = bytearray(payload(2, 25))
        n = ctx.broadcast_bytes_into(root_buffer if rank == 2 else buffer, 2)
        results.append((n, bytes(memoryview(numpy.asarray(buffer)).cast("B"))
                        if rank != 2 else None))
    out["bcast_into"] = results
    mine = payload(rank, 5 + rank)
    everyone = bytearray(100)
    out["gather_into"] = (ctx.gather_bytes_into(mine, everyone if rank == 1 else None, 1),
                          bytes(everyone))
    # Too small a buffer: that rank alone raises, after the others are done,
    # and the next call still lines up.
    small = bytearray(3)
    out["too_small"] = catch(ctx.broadcast_bytes_into, b"12345" if rank == 0 else small, 0)
    out["gather_too_small"] = catch(ctx.gather_bytes_into, b"xy", small, 0)
    out["after"] = ctx.broadcast_bytes(b"still here" if rank == 0 else None, 0)
    return out


def test_broadcast_and_gather_without_copies():
    results = run_ranks(WORLD, into_forms)
    everyone = b"".join(payload(r, 5 + r) for r in range(WORLD))
    for rank, out in enumerate(results):
        assert out["same"] is True if rank == 0 else out["same"] == b"root bytes"
        assert out["copy"] == b"abc"
        if rank == 2:
            assert [n for n, _ in out["bcast_into"]] == [25] * 3
        else:
            assert out["bcast_into"] == [(25, payload(2, 25) + b"." * 15)] * 3
        n, buffer = out["gather_into"]
        if rank == 1:
            assert (n, buffer) == (len(everyone), everyone + bytes(100 - len(everyone)))
        else:
            assert (n, buffer) == (0, bytes(100))
        if rank == 0:
            assert out["too_small"] == 5
            assert (out["gather_too_small"].type, out["gather_too_small"].message) == (
                "ValueError", "IOContext.gather_bytes_into: 6 bytes arrived, the buffer holds 3")
        else:
            assert (out["too_small"].type, out["too_small"].message) == (
                "ValueError", "IOContext.broadcast_bytes_into: 5 bytes arrived, the buffer holds 3")
            assert out["gather_too_small"] == 0
        assert out["after"] == b"still here"


def make_store(kind, rank, world_size, port, tmp):
    if kind == "TCPStore":
        return tcp_store(rank, world_size, port)
    if kind == "PrefixStore":
        return dist.PrefixStore("job/a", tcp_store(rank, world_size, port))
    if kind == "FileStore":
        return dist.FileStore(os.path.join(tmp, "store"), world_size)
    raise ValueError(kind)


def over_store(rank, world_size, port, kind, tmp):
    import orbel_io

    ctx = orbel_io.IOContext(make_store(kind, rank, world_size, port, tmp), rank, world_size)
    got = ctx.gather_bytes(bytes([rank]), 0)
    ctx.barrier()
    return got


@pytest.mark.parametrize("kind", ["TCPStore", "PrefixStore", "FileStore"])
def test_stores_from_torch_pass_straight_in(kind, tmp_path):
    assert run_ranks(2, over_store, kind, str(tmp_path)) == [b"\x00\x01", b""]


def two_threads_over_a_hash_store(rank, world_size, port):
    """A HashStore lives in one process: two ranks as two threads, which
    works only because construction and the calls release the GIL."""
    import threading

    import orbel_io

    store, got = dist.HashStore(), [None, None]

    def one_rank(r):
        ctx = orbel_io.IOContext(store, r, 2)
        got[r] = ctx.broadcast_bytes(b"hash" if r == 1 else None, 1)
        ctx.barrier()

    threads = [threading.Thread(target=one_rank, args=(r,)) for r in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return got


def test_hash_store():
    assert run_ranks(1, two_threads_over_a_hash_store) == [[b"hash", b"hash"]]
