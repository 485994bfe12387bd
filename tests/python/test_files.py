"""The agreed file operations and write_at, with failures the kernel makes."""
import os
import pathlib
import resource
import signal
import stat

import orbel_io

from ranks import Raised, catch, run_ranks, tcp_context

WORLD = 3
BLOCK = 4096


def shared_file(rank, world_size, port, tmp):
    ctx = tcp_context(rank, world_size, port)
    out = {}
    path = pathlib.Path(tmp, "shared.bin")   # os.PathLike
    os.umask(0o022)
    fd = ctx.open_file(path, os.O_CREAT | os.O_WRONLY)  # default mode 0o644
    ctx.write_at(fd, bytes([65 + rank]) * BLOCK, rank * BLOCK)
    ctx.sync_file(fd)
    ctx.close_file(fd)
    out["mode"] = stat.S_IMODE(os.stat(path).st_mode)

    # Opening fails on one rank only: every rank raises, and the others'
    # descriptors are closed again.
    before = len(os.listdir("/proc/self/fd"))
    target = os.fsencode(path) if rank != 1 else os.path.join(tmp, "missing", "x")
    out["open_one_fails"] = catch(ctx.open_file, target, os.O_RDONLY)
    # An agreed failure is a RuntimeError that also says what failed here
    # and how many ranks failed.
    try:
        ctx.open_file(target, os.O_RDONLY)
    except orbel_io.AgreedFailure as e:
        assert isinstance(e, RuntimeError)
        out["agreed_failure_fields"] = (e.local_errno, e.failed_ranks)
    out["fds_leaked"] = len(os.listdir("/proc/self/fd")) - before

    # close_file with a descriptor that is not open on one rank.
    fd = ctx.open_file(str(path), os.O_RDONLY, 0o600)
    out["close_one_fails"] = catch(ctx.close_file, -1 if rank == 2 else fd)
    if rank == 2:
        os.close(fd)

    # fsync refused by a pipe on one rank.
    r, w = os.pipe()
    fd = ctx.open_file(path, os.O_RDONLY)
    out["sync_one_fails"] = catch(ctx.sync_file, w if rank == 0 else fd)
    ctx.close_file(fd)
    os.close(r)
    os.close(w)

    out["negative_offset"] = catch(ctx.write_at, fd, b"", -1)
    out["bad_fd"] = catch(ctx.write_at, -1, b"abc", 0)
    ctx.barrier()
    return out


def test_agreed_file_operations(tmp_path):
    results = run_ranks(WORLD, shared_file, str(tmp_path))
    data = (tmp_path / "shared.bin").read_bytes()
    assert data == b"".join(bytes([65 + r]) * BLOCK for r in range(WORLD))
    for rank, out in enumerate(results):
        assert out["mode"] == 0o644

        def failed(key, text, kind="RuntimeError"):
            got = out[key]
            assert isinstance(got, Raised) and (got.type, got.message) == (kind, text), \
                f"{key}: {got!r}"

        failed("open_one_fails", "orbel::IOContext open_file failed", "AgreedFailure")
        assert out["agreed_failure_fields"] == ((2, 1) if rank == 1 else (0, 1))
        assert out["fds_leaked"] == 0
        failed("close_one_fails", "orbel::IOContext close_file failed", "AgreedFailure")
        failed("sync_one_fails", "orbel::IOContext sync_file failed", "AgreedFailure")
        failed("negative_offset", "orbel::IOContext write_at negative offset", "ValueError")
        failed("bad_fd", "orbel::IOContext write_at failed: " + os.strerror(9))


def short_write(rank, world_size, port, tmp):
    """RLIMIT_FSIZE cuts a write short; the next pwrite then fails with EFBIG."""
    ctx = tcp_context(rank, world_size, port)
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # EFBIG instead of death
    limit = 64 << 10
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    path = os.path.join(tmp, "limited.bin")
    fd = os.open(path, os.O_CREAT | os.O_WRONLY, 0o644)
    data = bytes(range(256)) * 1024  # 256 KiB
    ok = catch(ctx.write_at, fd, memoryview(data)[:limit // 2], 0)
    cut = catch(ctx.write_at, fd, data, limit // 4)
    os.close(fd)
    return ok, cut, limit


def test_write_at_short_write_under_rlimit_fsize(tmp_path):
    [(ok, cut, limit)] = run_ranks(1, short_write, str(tmp_path))
    data = bytes(range(256)) * 1024
    assert ok is None
    assert isinstance(cut, Raised) and cut.type == "RuntimeError"
    assert cut.message == "orbel::IOContext write_at failed: " + os.strerror(27)  # EFBIG
    # The first pwrite wrote up to the limit; the second one failed.
    written = (tmp_path / "limited.bin").read_bytes()
    assert written == data[:limit // 4] + data[:limit - limit // 4]


def nul_path(rank, world_size, port):
    return catch(tcp_context(rank, world_size, port).open_file, "a\0b", os.O_RDONLY)


def test_path_with_a_nul_byte_is_refused():
    [got] = run_ranks(1, nul_path)
    assert (got.type, got.message) == \
        ("ValueError", "orbel_io.IOContext.open_file: embedded null byte in the path")


def test_writeback_hint_never_raises_and_leaves_the_bytes(tmp_path):
    """The checkpoint writer's hint to start writeback is advice: on any
    descriptor, range or file system it returns quietly, since the
    writer's fsync is what reports a failed write."""
    from orbel_io._orbel_io import _start_writeback

    path = tmp_path / "hinted.bin"
    data = os.urandom(3 * BLOCK)
    fd = os.open(path, os.O_CREAT | os.O_RDWR, 0o644)
    read_end, write_end = os.pipe()
    closed = os.open(os.devnull, os.O_RDONLY)
    os.close(closed)
    try:
        os.pwrite(fd, data, 0)
        for where, offset, length in [
            ("a written range", BLOCK, BLOCK),
            ("past the end", 10 * BLOCK, BLOCK),
            ("an empty range", 0, 0),
            ("a negative offset", -1, BLOCK),
        ]:
            assert _start_writeback(fd, offset, length) is None, where
        for what, other in [("a pipe", write_end), ("a closed descriptor", closed),
                            ("a read-only descriptor", read_end)]:
            assert _start_writeback(other, 0, BLOCK) is None, what
        os.fsync(fd)
        assert os.pread(fd, 4 * BLOCK, 0) == data
    finally:
        for d in (fd, read_end, write_end):
            os.close(d)
