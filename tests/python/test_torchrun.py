"""The sharded checkpoint example under torchrun: saved by four ranks,
loaded back by four and by three, and a damaged file caught."""
import json
import os

import pytest

from torchrun_example import LAUNCH_VARS, run_example


def torchrun(nproc, *args):
    return run_example("sharded_checkpoint.py", nproc, *args)


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    directory = tmp_path_factory.mktemp("ckpt")
    done = torchrun(4, "save", "--dir", str(directory), "--width", "64", "--layers", "2")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "from 4 ranks" in done.stdout
    return directory


def test_four_ranks_save_one_file_with_an_index(saved):
    index = json.loads((saved / "index.json").read_text())
    assert index["world_size"] == 4
    ranks = {p["rank"] for p in index["pieces"]}
    assert ranks == {0, 1, 2, 3}
    # The pieces tile each rank's region without overlap, inside the file.
    size = (saved / "shards.bin").stat().st_size
    spans = sorted((p["offset"], p["offset"] + p["nbytes"]) for p in index["pieces"])
    assert all(a[1] <= b[0] for a, b in zip(spans, spans[1:]))
    assert spans[-1][1] <= size


@pytest.mark.parametrize("nproc", [4, 3])
def test_load_on_the_same_or_another_world_size(saved, nproc):
    done = torchrun(nproc, "load", "--dir", str(saved))
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"saved by 4 ranks on {nproc} ranks: every tensor equal" in done.stdout


def test_a_damaged_byte_is_caught(saved, tmp_path):
    for name in ("index.json", "shards.bin"):
        (tmp_path / name).write_bytes((saved / name).read_bytes())
    index = json.loads((tmp_path / "index.json").read_text())
    victim = next(p for p in index["pieces"] if p["name"].endswith("weight") and p["rank"] == 2)
    with open(tmp_path / "shards.bin", "r+b") as f:
        f.seek(victim["offset"] + 5)
        byte = f.read(1)
        f.seek(victim["offset"] + 5)
        f.write(bytes([byte[0] ^ 0xFF]))
    done = torchrun(2, "load", "--dir", str(tmp_path))
    assert done.returncode != 0
    assert victim["name"] in done.stderr


def from_env(rank, world_size, port, agent):
    """make_torchrun_io_context from a hand-made torchrun environment: with
    an agent store (served here by rank 0 as torchrun's agent would), or
    without one (rank 0 serves the context's own store)."""
    import orbel_io
    from ranks import tcp_store

    for name in LAUNCH_VARS:
        os.environ.pop(name, None)
    missing = None
    try:
        orbel_io.make_torchrun_io_context()
    except RuntimeError as e:
        missing = str(e)
    os.environ.update(RANK=str(rank), WORLD_SIZE=str(world_size), MASTER_ADDR="127.0.0.1",
                      MASTER_PORT=str(port))
    if agent:
        agent_store = tcp_store(rank, world_size, port)  # noqa: F841 - kept alive
        os.environ.update(TORCHELASTIC_USE_AGENT_STORE="True", TORCHELASTIC_RESTART_COUNT="2")
    ctx = orbel_io.make_torchrun_io_context("test")
    got = ctx.gather_bytes(bytes([rank]), 0)
    keys = agent_store.num_keys() if agent and rank == 0 else None
    ctx.barrier()
    return missing, (ctx.rank, ctx.world_size), got, keys


@pytest.mark.parametrize("agent", [False, True])
def test_context_from_the_torchrun_environment(agent):
    from ranks import run_ranks

    results = run_ranks(2, from_env, agent)
    for rank, (missing, who, got, keys) in enumerate(results):
        assert missing and "WORLD_SIZE is not set" in missing
        assert who == (rank, 2)
        assert got == (b"\x00\x01" if rank == 0 else b"")
        if agent and rank == 0:
            assert keys > 0  # the context met the others through the agent's store
