"""Runs a function as the ranks of a job: one forked process per rank, which
meet through a real torch.distributed.TCPStore on a free loopback port.

Each rank's return value (or the exception it raised) comes back to the
test; a rank that crashes, hangs past the deadline or raises fails the test
with every rank's story."""
import faulthandler
import multiprocessing
import os
import queue
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import traceback
from datetime import timedelta

HOST = "127.0.0.1"
DEADLINE = 120  # seconds for a whole job; a hung job fails instead of wedging the run
GRACE = 5  # seconds the others get once one rank has raised (they may wait for it forever)


def free_port():
    """A port that rank 0 can still bind when it starts: below the range the
    kernel hands out on its own, so that no connection made meanwhile on
    this machine can be given it first."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            lowest_ephemeral = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        lowest_ephemeral = 32768
    for _ in range(200):
        port = random.randint(10000, max(11000, lowest_ephemeral) - 1)
        with socket.socket() as s:
            try:
                s.bind((HOST, port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below the ephemeral range")


def tcp_store(rank, world_size, port):
    """The job's TCPStore: rank 0 serves it."""
    import torch.distributed as dist

    return dist.TCPStore(HOST, port, world_size, is_master=rank == 0,
                         timeout=timedelta(seconds=60), wait_for_workers=False)


def tcp_context(rank, world_size, port):
    import orbel_io

    return orbel_io.make_tcp_io_context(HOST, port, rank, world_size)


class Raised:
    """What a rank raised, kept as plain data so it crosses the pipe."""

    def __init__(self, exc):
        self.type = type(exc).__name__
        self.message = str(exc)
        self.trace = traceback.format_exc()

    def __repr__(self):
        return f"{self.type}({self.message!r})"


def catch(fn, *args):
    """fn(*args), or a Raised for what it raised."""
    try:
        return fn(*args)
    except Exception as e:  # noqa: BLE001 - the test looks at the type itself
        return Raised(e)


def _stack_file(pid):
    return os.path.join(tempfile.gettempdir(), f"orbel-rank-stack-{pid}")


def _child(results, body, rank, world_size, port, args):
    # A rank that hangs prints its Python stacks here when the parent asks.
    stacks = open(_stack_file(os.getpid()), "w")
    faulthandler.register(signal.SIGUSR1, file=stacks, all_threads=True)
    try:
        value = body(rank, world_size, port, *args)
        results.put((rank, "ok", value))
    except BaseException as e:  # noqa: BLE001 - reported to the parent
        results.put((rank, "error", Raised(e)))
    finally:
        results.close()
        results.join_thread()
    # Skip interpreter teardown: destructors of torch and UCX objects
    # inherited through fork are not this test's subject.
    os._exit(0)


def _stacks_of(pid):
    """Where a hung rank is: its Python stacks, and its native ones if gdb is
    at hand (a hang inside a C++ call shows only there)."""
    story = []
    try:
        os.kill(pid, signal.SIGUSR1)
        time.sleep(0.5)
        with open(_stack_file(pid)) as f:
            story.append(f.read())
    except OSError as e:
        story.append(f"(no Python stacks: {e})")
    if shutil.which("gdb"):
        try:
            native = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex",
                                     "thread apply all bt 15"],
                                    capture_output=True, text=True, timeout=60).stdout
            story.append("\n".join(line[:160] for line in native.splitlines()
                                   if line.startswith(("#", "Thread"))))
        except (OSError, subprocess.TimeoutExpired) as e:
            story.append(f"(no native stacks: {e})")
    return "\n".join(story)


def run_ranks(world_size, body, *args, deadline=DEADLINE):
    """body(rank, world_size, port, *args) in world_size processes; returns
    the values in rank order."""
    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()
    port = free_port()
    procs = [ctx.Process(target=_child, args=(results, body, r, world_size, port, args),
                         daemon=True) for r in range(world_size)]
    for p in procs:
        p.start()
    got, end = {}, time.monotonic() + deadline
    try:
        while len(got) < world_size:
            try:
                rank, kind, value = results.get(timeout=0.2)
                got[rank] = (kind, value)
                continue
            except queue.Empty:
                pass
            dead = [r for r, p in enumerate(procs)
                    if r not in got and p.exitcode is not None]
            if any(kind == "error" for kind, _ in got.values()):
                end = min(end, time.monotonic() + GRACE)
            if dead or time.monotonic() > end:
                time.sleep(0.5)  # a last result may still be in the pipe
                while True:
                    try:
                        rank, kind, value = results.get_nowait()
                        got[rank] = (kind, value)
                    except queue.Empty:
                        break
                missing = [r for r in range(world_size) if r not in got]
                if missing:
                    why = "crashed" if dead else "did not finish"
                    detail = {r: got[r] for r in got}
                    stacks = "".join(f"\n--- rank {r} (pid {procs[r].pid}) ---\n"
                                     f"{_stacks_of(procs[r].pid)}"
                                     for r in missing if procs[r].exitcode is None)
                    raise AssertionError(f"ranks {missing} {why} "
                                         f"(exit codes {[p.exitcode for p in procs]}); "
                                         f"the others: {detail}{stacks}")
    finally:
        for p in procs:
            if p.exitcode is None:
                os.kill(p.pid, signal.SIGKILL)
            p.join(5)
            try:
                os.unlink(_stack_file(p.pid))
            except OSError:
                pass
    errors = {r: v for r, (k, v) in got.items() if k == "error"}
    if errors:
        raise AssertionError("ranks raised:\n" + "\n".join(
            f"rank {r}: {e!r}\n{e.trace}" for r, e in sorted(errors.items())))
    return [got[r][1] for r in range(world_size)]
