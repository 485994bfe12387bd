"""The installed package: its import, its libraries and its type hints."""
import ast
import os
import subprocess
import sys

import orbel_io

from ranks import free_port

PACKAGE = os.path.dirname(orbel_io.__file__)


def test_import_then_a_one_rank_job():
    """Importing orbel_io alone brings torch.distributed and the backend
    with it; a one-rank job then works with bytes and tensors."""
    script = f"""
import sys
import orbel_io
import torch.distributed as dist
assert "orbel" in dist.Backend.backend_list
ctx = orbel_io.make_tcp_io_context("127.0.0.1", {free_port()}, 0, 1)
ctx.barrier()
assert ctx.gather_bytes(b"abc", 0) == b"abc"
import torch
t = torch.arange(4, dtype=torch.int32)
fd = ctx.open_file({os.devnull!r}, 1)
ctx.write_at(fd, t, 0)
ctx.close_file(fd)
print("ok")
"""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_libraries_sit_in_the_package():
    names = os.listdir(PACKAGE)
    assert "liborbel.so" in names and "liborbel_io.so" in names
    ext = [n for n in names if n.startswith("_orbel_io.") and n.endswith(".so")]
    assert ext, names
    # The extension finds both libraries beside itself, wherever the
    # package is installed.
    out = subprocess.run(["readelf", "-d", os.path.join(PACKAGE, ext[0])],
                         capture_output=True, text=True, check=True).stdout
    assert "[$ORIGIN" in out, out


def stub_members(tree, cls):
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name == cls:
            return {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
    raise AssertionError(f"no class {cls} in the stub")


def test_stub_matches_the_module():
    with open(os.path.join(PACKAGE, "_orbel_io.pyi")) as f:
        tree = ast.parse(f.read())
    in_stub = stub_members(tree, "IOContext") - {"__init__"}
    real = {n for n in vars(orbel_io.IOContext) if not n.startswith("_")}
    assert in_stub == real
    functions = {n.name for n in tree.body if isinstance(n, ast.FunctionDef)}
    assert functions == {"make_tcp_io_context"}
    assert os.path.exists(os.path.join(PACKAGE, "py.typed"))
    for name in real:
        assert getattr(orbel_io.IOContext, name).__doc__, name
