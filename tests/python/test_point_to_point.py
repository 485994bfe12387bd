"""send_bytes / recv_bytes on every accepted kind of buffer, and the buffers
they refuse."""
import hashlib

import numpy as np
import pytest
import torch

from ranks import Raised, catch, run_ranks, tcp_context

TAG = 11
BIG = 256 << 20


def pattern(n):
    """n bytes that cycle through all 256 values."""
    return np.tile(np.arange(256, dtype=np.uint8), n // 256 + 1)[:n]


# name -> (make the sender's buffer from bytes, make an empty receive buffer
# of n bytes, read a received buffer back as bytes)
KINDS = {
    "bytes": (lambda b: bytes(b), None, None),
    "bytearray": (bytearray, lambda n: bytearray(n), bytes),
    "memoryview": (lambda b: memoryview(bytearray(b)), lambda n: memoryview(bytearray(n)),
                   lambda m: m.tobytes()),
    "numpy-u8": (lambda b: np.frombuffer(b, np.uint8).copy(), lambda n: np.zeros(n, np.uint8),
                 lambda a: a.tobytes()),
    "numpy-f32-2d": (lambda b: np.frombuffer(b, np.uint8).view(np.float32).copy().reshape(-1, 4),
                     lambda n: np.zeros((n // 16, 4), np.float32), lambda a: a.tobytes()),
    "tensor-u8": (lambda b: torch.from_numpy(np.frombuffer(b, np.uint8).copy()),
                  lambda n: torch.zeros(n, dtype=torch.uint8),
                  lambda t: t.numpy().tobytes()),
    "tensor-bf16": (lambda b: torch.from_numpy(np.frombuffer(b, np.uint8).view(np.int16).copy())
                    .view(torch.bfloat16),
                    lambda n: torch.zeros(n // 2, dtype=torch.bfloat16),
                    lambda t: t.view(torch.uint8).numpy().tobytes()),
    # A slice of a bigger buffer: the receive lands exactly there.
    "memoryview-slice": (lambda b: memoryview(b"<<" + bytes(b) + b">>")[2:-2],
                         lambda n: memoryview(bytearray(n + 4))[2:-2],
                         lambda m: m.tobytes()),
}
SIZES = [0, 16, 4096 + 16]  # multiples of 16 so every element type fits


def exchange_all(rank, world_size, port, cases):
    """Rank 0 sends each case's pattern; rank 1 receives it into the
    receiving kind and returns a digest of what arrived."""
    ctx = tcp_context(rank, world_size, port)
    digests = []
    for send_kind, recv_kind, size in cases:
        data = pattern(size).tobytes()
        if rank == 0:
            ctx.send_bytes(KINDS[send_kind][0](data), 1, TAG)
        else:
            buf = KINDS[recv_kind][1](size)
            ctx.recv_bytes(buf, 0, TAG)
            got = KINDS[recv_kind][2](buf)
            digests.append((len(got), hashlib.sha256(got).hexdigest()))
    return digests


def test_every_buffer_kind_round_trips():
    receivers = [k for k, v in KINDS.items() if v[1] is not None]
    cases = [(s, r, n) for n in SIZES for s in KINDS for r in receivers]
    _, got = run_ranks(2, exchange_all, cases)
    want = [(n, hashlib.sha256(pattern(n).tobytes()).hexdigest()) for _, _, n in cases]
    bad = [(c, g) for c, g, w in zip(cases, got, want) if g != w]
    assert not bad, f"cases that arrived wrong: {bad[:5]}"


def exchange_big(rank, world_size, port):
    ctx = tcp_context(rank, world_size, port)
    if rank == 0:
        src = torch.from_numpy(pattern(BIG))
        ctx.send_bytes(src, 1, TAG)            # a tensor out
        ctx.recv_bytes(src, 1, TAG)            # and the echo back into it
        return hashlib.sha256(src.numpy()).hexdigest()
    buf = bytearray(BIG)
    ctx.recv_bytes(buf, 0, TAG)
    ctx.send_bytes(buf, 0, TAG)
    return hashlib.sha256(buf).hexdigest()


def test_256_mib_each_way():
    want = hashlib.sha256(pattern(BIG)).hexdigest()
    assert run_ranks(2, exchange_big) == [want, want]


# Refused before anything is sent or received: (what, buffer factory, error).
READ_ONLY = "read-only; a writable one is needed"
NOT_CONTIGUOUS = "not C-contiguous"
REFUSED_RECV = [
    ("bytes", lambda: bytes(8), ValueError, READ_ONLY),
    ("memoryview of bytes", lambda: memoryview(bytes(8)), ValueError, READ_ONLY),
    ("read-only numpy", lambda: _read_only_array(), ValueError, READ_ONLY),
    ("strided numpy", lambda: np.zeros(16, np.uint8)[::2], ValueError, NOT_CONTIGUOUS),
    ("strided memoryview", lambda: memoryview(bytearray(16))[::2], ValueError, NOT_CONTIGUOUS),
    ("transposed tensor", lambda: torch.zeros(2, 4, dtype=torch.uint8).t(), ValueError,
     "tensor is not contiguous"),
    ("meta tensor", lambda: torch.empty(8, dtype=torch.uint8, device="meta"), ValueError,
     "strided CPU tensor"),
    ("str", lambda: "eight ch", TypeError, "expected a bytes-like object or a CPU tensor"),
    ("int", lambda: 8, TypeError, "expected a bytes-like object or a CPU tensor"),
]
REFUSED_SEND = [case for case in REFUSED_RECV if case[3] != READ_ONLY]


def _read_only_array():
    a = np.zeros(8, np.uint8)
    a.flags.writeable = False
    return a


def refuse_then_pair(rank, world_size, port):
    """Every refused call sends or receives nothing: the one good pair that
    follows still matches its own message."""
    ctx = tcp_context(rank, world_size, port)
    seen = []
    if rank == 0:
        for name, make, _, _ in REFUSED_SEND:
            seen.append((name, catch(ctx.send_bytes, make(), 1, TAG)))
        ctx.send_bytes(b"the real payload", 1, TAG)
        return seen, None
    for name, make, _, _ in REFUSED_RECV:
        seen.append((name, catch(ctx.recv_bytes, make(), 0, TAG)))
    buf = bytearray(16)
    ctx.recv_bytes(buf, 0, TAG)
    return seen, bytes(buf)


def test_refused_buffers_raise_before_anything_moves():
    (sent, _), (received, payload) = run_ranks(2, refuse_then_pair)
    assert payload == b"the real payload"
    table = {name: (exc, text) for name, _, exc, text in REFUSED_RECV}
    for name, got in sent + received:
        exc, text = table[name]
        assert isinstance(got, Raised), f"{name}: accepted"
        assert got.type == exc.__name__ and text in got.message, f"{name}: {got!r}"
