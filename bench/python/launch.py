"""Starts a benchmark script once per rank on this machine, around a
TCPStore that this process serves on a free loopback port. If any rank fails
or the time runs out, the others are killed and the status is non-zero."""
import os
import subprocess
import sys
import time


def spawn_ranks(script, argv, ranks, timeout, env=None):
    import torch.distributed as dist

    store = dist.TCPStore("127.0.0.1", 0, is_master=True, wait_for_workers=False)
    procs = [subprocess.Popen([sys.executable, os.path.abspath(script), *argv,
                               "--rank", str(r), "--port", str(store.port)],
                              env=env or os.environ)
             for r in range(ranks)]
    name = os.path.basename(script)
    deadline, status = time.monotonic() + timeout, 0
    while any(p.poll() is None for p in procs):
        failed = [(r, p.returncode) for r, p in enumerate(procs)
                  if p.returncode not in (None, 0)]
        late = time.monotonic() > deadline
        if status == 0 and (failed or late):
            for r, rc in failed:
                print(f"{name}: rank {r} exited with status {rc}", file=sys.stderr)
            if late:
                print(f"{name}: timed out after {timeout} s", file=sys.stderr)
            status = 1
            for p in procs:  # the others would wait for it forever
                if p.poll() is None:
                    p.kill()
        time.sleep(0.02)
    if status == 0 and any(p.returncode != 0 for p in procs):
        for r, p in enumerate(procs):
            if p.returncode != 0:
                print(f"{name}: rank {r} exited with status {p.returncode}", file=sys.stderr)
        status = 1
    del store
    return status


def join_store(port):
    import torch.distributed as dist

    return dist.TCPStore("127.0.0.1", port, is_master=False, wait_for_workers=False)
