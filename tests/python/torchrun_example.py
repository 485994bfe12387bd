"""Runs one of the Python examples under torchrun, as a user would, with
none of this test process's own launch variables leaking into its ranks."""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAUNCH_VARS = ("RANK", "WORLD_SIZE", "LOCAL_RANK", "MASTER_ADDR", "MASTER_PORT",
               "TORCHELASTIC_USE_AGENT_STORE", "TORCHELASTIC_RESTART_COUNT")
# torchrun leaves a log directory behind in /tmp for every run unless told
# where to put it; this one goes when the test process does.
LOGS = tempfile.TemporaryDirectory(prefix="orbel-torchrun-logs-")


def run_example(name, nproc, *args):
    """examples/python/<name> on `nproc` local ranks; the finished process."""
    env = {k: v for k, v in os.environ.items() if k not in LAUNCH_VARS}
    env["OMP_NUM_THREADS"] = "1"
    cmd = [sys.executable, "-m", "torch.distributed.run", "--standalone",
           f"--nproc-per-node={nproc}", f"--log-dir={LOGS.name}",
           os.path.join(ROOT, "examples", "python", name), *args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=240, env=env)
