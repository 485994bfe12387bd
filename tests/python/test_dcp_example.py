"""The DCP example under torchrun: a model and its optimizer, sharded with
FSDP, saved by four ranks through SharedFileWriter and loaded by three and
by two, every value compared with what was saved."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, "examples", "python", "dcp_checkpoint.py")
LAUNCH_VARS = ("RANK", "WORLD_SIZE", "LOCAL_RANK", "MASTER_ADDR", "MASTER_PORT",
               "TORCHELASTIC_USE_AGENT_STORE", "TORCHELASTIC_RESTART_COUNT")


def torchrun(nproc, *args):
    env = {k: v for k, v in os.environ.items() if k not in LAUNCH_VARS}
    env["OMP_NUM_THREADS"] = "1"
    cmd = [sys.executable, "-m", "torch.distributed.run", "--standalone",
           f"--nproc-per-node={nproc}", EXAMPLE, *args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=240, env=env)


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    directory = tmp_path_factory.mktemp("dcp")
    done = torchrun(4, "save", "--dir", str(directory))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "saved on 4 ranks" in done.stdout
    return directory


@pytest.mark.parametrize("nproc", [3, 2])
def test_saved_on_four_loads_equal_on_fewer(saved, nproc):
    done = torchrun(nproc, "load", "--dir", str(saved))
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"loaded on {nproc} ranks in" in done.stdout
    assert "every value of the model and the optimizer equal" in done.stdout
