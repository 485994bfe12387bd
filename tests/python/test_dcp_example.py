"""The DCP example under torchrun: a model and its optimizer, sharded with
FSDP over backend "orbel", saved by four ranks through SharedFileWriter and
loaded by three and by two, every value compared with what was saved."""
import pytest

from torchrun_example import run_example


def torchrun(nproc, *args):
    return run_example("dcp_checkpoint.py", nproc, *args)


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    directory = tmp_path_factory.mktemp("dcp")
    done = torchrun(4, "save", "--dir", str(directory))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "saved on 4 ranks over orbel in" in done.stdout
    return directory


@pytest.mark.parametrize("nproc", [3, 2])
def test_saved_on_four_loads_equal_on_fewer(saved, nproc):
    done = torchrun(nproc, "load", "--dir", str(saved))
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"loaded on {nproc} ranks over orbel in" in done.stdout
    assert "every value of the model and the optimizer equal" in done.stdout
