"""SafetensorsWriter: a sharded save read by safetensors, transformers and
torch's HuggingFaceStorageReader, without orbel_io, and by SharedFileReader
on another number of ranks."""
import json
import os
import signal
import warnings

import pytest
import torch
import torch.distributed as dist
import torch.distributed.checkpoint as dcp
from torch.distributed.device_mesh import init_device_mesh
from torch.distributed.tensor import Replicate, Shard, distribute_tensor

from orbel_io.checkpoint import SafetensorsWriter, SharedFileReader, _format
from ranks import run_ranks, tcp_store

safetensors_torch = pytest.importorskip("safetensors.torch")

# name: (dtype, shape, placement); None: a plain tensor, the same on every rank.
MODEL = {
    "embed.weight": (torch.float32, (12, 8), Shard(0)),
    "proj.weight": (torch.bfloat16, (6, 10), Shard(1)),
    "cube": (torch.float16, (4, 6, 5), Shard(1)),
    "norm.weight": (torch.float32, (8,), Replicate()),
    "ids": (torch.int64, (7, 3), Shard(0)),
    "mask": (torch.bool, (5, 4), Shard(1)),
    "scale": (torch.float32, (), None),
    "empty": (torch.float32, (0, 4), None),
    "phase": (torch.complex128, (3, 2), Shard(0)),  # no such dtype in safetensors
}


def full_value(dtype, shape, i):
    g = torch.Generator().manual_seed(100 + i)
    if dtype == torch.bool:
        return torch.randint(0, 2, shape, generator=g).bool()
    if dtype == torch.int64:
        return torch.randint(-1000, 1000, shape, generator=g)
    return torch.randn(shape, generator=g, dtype=torch.float64).to(dtype)


def full_model():
    return {k: full_value(dt, shape, i) for i, (k, (dt, shape, _)) in enumerate(MODEL.items())}


def full_optim(model):
    return {"state": {k: {"exp_avg": v.float() * 2 if v.is_floating_point() else v.clone()}
                      for k, v in model.items() if k in ("embed.weight", "proj.weight")},
            "param_groups": [{"lr": 0.1, "params": ["embed.weight", "proj.weight"]}]}


def on_mesh(full, mesh, placements):
    return {k: t.clone() if placements.get(k) is None else
            distribute_tensor(t, mesh, [placements[k]], src_data_rank=None)
            for k, t in full.items()}


def join(rank, world_size, port):
    warnings.simplefilter("ignore")
    global STORE
    STORE = tcp_store(rank, world_size, port)
    dist.init_process_group("gloo", store=STORE, rank=rank, world_size=world_size)
    return init_device_mesh("cpu", (world_size,))


def local(t):
    return t.full_tensor() if hasattr(t, "full_tensor") else t


def save_body(rank, world_size, port, path, max_shard_size):
    mesh = join(rank, world_size, port)
    model = full_model()
    placements = {k: p for k, (_, _, p) in MODEL.items()}
    optim = full_optim(model)
    optim["state"] = {k: on_mesh(v, mesh, {"exp_avg": placements[k]})
                      for k, v in optim["state"].items()}
    dcp.save({"model": on_mesh(model, mesh, placements), "optim": optim},
             storage_writer=SafetensorsWriter(path, fqn_prefix="model.",
                                              max_shard_size=max_shard_size))


def load_body(rank, world_size, port, path):
    """SharedFileReader on another world size, with other placements: the
    names of what loaded differently."""
    mesh = join(rank, world_size, port)
    model = full_model()
    other = {k: (Shard(1) if len(shape) > 1 and shape[1] else None)
             for k, (_, shape, _) in MODEL.items()}
    state = {"model": on_mesh({k: torch.zeros_like(v) for k, v in model.items()}, mesh, other),
             "optim": {"state": {k: {"exp_avg": torch.zeros_like(v["exp_avg"])}
                                 for k, v in full_optim(model)["state"].items()},
                       "param_groups": [{"lr": 0.0, "params": ["", ""]}]}}
    dcp.load(state, storage_reader=SharedFileReader(path))
    want = {"model": model, "optim": full_optim(model)}
    bad = [k for k, v in model.items() if not torch.equal(local(state["model"][k]), v)]
    bad += [k for k, v in want["optim"]["state"].items()
            if not torch.equal(state["optim"]["state"][k]["exp_avg"], v["exp_avg"])]
    if state["optim"]["param_groups"] != want["optim"]["param_groups"]:
        bad.append("param_groups")
    return bad


def hf_load_body(rank, world_size, port, path):
    """torch's HuggingFaceStorageReader, knowing nothing of orbel_io."""
    from torch.distributed.checkpoint import HuggingFaceStorageReader
    mesh = join(rank, world_size, port)
    model = {k: v for k, v in full_model().items() if k != "phase"}
    state = on_mesh({k: torch.zeros_like(v) for k, v in model.items()}, mesh,
                    {k: Shard(0) for k, v in model.items() if v.dim() and v.shape[0]})
    dcp.load(state, storage_reader=HuggingFaceStorageReader(path))
    return [k for k, v in model.items() if not torch.equal(local(state[k]), v)]


def published(path):
    return sorted(n for n in os.listdir(path) if "safetensors" in n)


@pytest.mark.parametrize("max_shard_size, files", [
    ("50GB", ["model.safetensors"]),
    (400, ["model-00001-of-00003.safetensors", "model-00002-of-00003.safetensors",
           "model-00003-of-00003.safetensors", "model.safetensors.index.json"]),
])
def test_sharded_save_is_the_consolidated_checkpoint(tmp_path, max_shard_size, files):
    path = str(tmp_path / "ckpt")
    run_ranks(3, save_body, path, max_shard_size)
    assert published(path) == files
    model = full_model()
    supported = {k: v for k, v in model.items() if k != "phase"}
    # What safetensors itself writes for the same tensors, split as named.
    if len(files) == 1:
        split = {"model.safetensors": list(supported)}
    else:
        index = json.loads((tmp_path / "ckpt" / files[-1]).read_text())
        assert index["metadata"]["total_size"] == sum(v.nbytes for v in supported.values())
        assert set(index["weight_map"]) == set(supported)
        split = {}
        for k, f in index["weight_map"].items():
            split.setdefault(f, []).append(k)
    loaded = {}
    for f, keys in split.items():
        ref = tmp_path / f"ref-{f}"
        safetensors_torch.save_file({k: supported[k] for k in keys}, str(ref),
                                    metadata={"format": "pt"})
        assert (tmp_path / "ckpt" / f).read_bytes() == ref.read_bytes(), f
        loaded.update(safetensors_torch.load_file(os.path.join(path, f)))
        with safetensors_torch.safe_open(os.path.join(path, f), "pt") as st:
            assert st.metadata() == {"format": "pt"} and sorted(st.keys()) == sorted(keys)
    assert loaded.keys() == supported.keys()
    assert all(torch.equal(loaded[k], v) for k, v in supported.items())
    assert run_ranks(2, load_body, path) == [[], []]
    assert run_ranks(2, hf_load_body, path) == [[], []]


# -- against transformers' own save_pretrained ------------------------------

def tiny_gpt2():
    from transformers import GPT2Config, GPT2LMHeadModel
    torch.manual_seed(0)
    config = GPT2Config(n_layer=2, n_embd=64, n_head=2, n_positions=32, vocab_size=97)
    return GPT2LMHeadModel(config).eval()


def gpt2_save_body(rank, world_size, port, path, max_shard_size):
    mesh = join(rank, world_size, port)
    model = tiny_gpt2()
    from torch.distributed.checkpoint.state_dict import get_model_state_dict
    full = {k: v.detach() for k, v in get_model_state_dict(model).items()
            if k != "lm_head.weight"}  # tied to the embedding: save_pretrained drops it
    sd = {k: distribute_tensor(v, mesh, [Shard(0 if i % 2 else v.dim() - 1)],
                               src_data_rank=None) for i, (k, v) in enumerate(full.items())}
    dcp.save({"model": sd}, storage_writer=SafetensorsWriter(
        path, fqn_prefix="model.", max_shard_size=max_shard_size))
    if rank == 0:
        model.config.save_pretrained(path)


@pytest.mark.parametrize("max_shard_size", ["50GB", "100KB"])
def test_matches_save_pretrained_and_loads_in_transformers(tmp_path, max_shard_size):
    from transformers import AutoModelForCausalLM
    ours, theirs = str(tmp_path / "ours"), str(tmp_path / "theirs")
    model = tiny_gpt2()
    model.save_pretrained(theirs, max_shard_size=max_shard_size)
    run_ranks(2, gpt2_save_body, ours, max_shard_size)
    names = published(theirs)
    assert published(ours) == names
    for n in names:
        a, b = (tmp_path / "ours" / n).read_bytes(), (tmp_path / "theirs" / n).read_bytes()
        assert a == b, n
    loaded = AutoModelForCausalLM.from_pretrained(ours).eval()
    ids = torch.arange(20).reshape(2, 10) % 97
    with torch.no_grad():
        assert torch.equal(loaded(ids).logits, model(ids).logits)


# -- a failed save leaves the previous checkpoint ----------------------------


def failing_save_body(rank, world_size, port, path):
    mesh = join(rank, world_size, port)
    model = on_mesh({k: v + 1 if v.is_floating_point() else v for k, v in full_model().items()},
                    mesh, {k: p for k, (_, _, p) in MODEL.items()})
    import torch.distributed.checkpoint.default_planner as planners

    class Failing(planners.DefaultSavePlanner):
        def resolve_data(self, item):
            if rank == 1 and item.index.fqn == "model.proj.weight":
                raise OSError("the disk is gone")
            return super().resolve_data(item)

    try:
        dcp.save({"model": model, "optim": full_optim(full_model())}, planner=Failing(),
                 storage_writer=SafetensorsWriter(path, fqn_prefix="model."))
    except BaseException as e:  # noqa: BLE001 - DCP's CheckpointException is one
        return "the disk is gone" in str(e)
    return False


def test_a_failed_save_leaves_the_previous_checkpoint(tmp_path):
    path = str(tmp_path / "ckpt")
    run_ranks(3, save_body, path, "50GB")
    before = (tmp_path / "ckpt" / "model.safetensors").read_bytes()
    assert run_ranks(3, failing_save_body, path) == [True] * 3
    assert (tmp_path / "ckpt" / "model.safetensors").read_bytes() == before
    assert not [n for n in os.listdir(path) if n.startswith("orbel.publish-")]
    assert run_ranks(2, load_body, path) == [[], []]


# -- a model sharded by FSDP2 -------------------------------------------------

class Net(torch.nn.Module):
    """Sizes that 4 ranks do not divide: FSDP2 pads its shards, and the
    norms' 6 values leave the last rank an empty one. The second block in
    bfloat16, a dtype group of its own."""

    def __init__(self):
        super().__init__()
        self.embed = torch.nn.Embedding(13, 6)
        self.blocks = torch.nn.ModuleList(
            torch.nn.Sequential(torch.nn.LayerNorm(6), torch.nn.Linear(6, 10), torch.nn.GELU(),
                                torch.nn.Linear(10, 6)) for _ in range(2))
        self.blocks[1].to(torch.bfloat16)
        self.head = torch.nn.Linear(6, 13, bias=False)

    def forward(self, tokens):
        x = self.embed(tokens)
        for block in self.blocks:
            x = x + block(x.to(block[1].weight.dtype)).float()
        return self.head(x)


def fsdp2_body(rank, world_size, port, path, ref):
    """Trains a step under fully_shard over backend "orbel", saves the model
    and AdamW's state; rank 0 also writes the full tensors with safetensors
    itself into `ref`."""
    import orbel_io  # noqa: F401 - registers the backend
    from torch.distributed.checkpoint.state_dict import (
        StateDictOptions, get_model_state_dict, get_state_dict)
    from torch.distributed.fsdp import fully_shard
    warnings.simplefilter("ignore")
    dist.init_process_group("orbel", store=tcp_store(rank, world_size, port), rank=rank,
                            world_size=world_size)
    mesh = init_device_mesh("cpu", (world_size,))
    torch.manual_seed(0)
    model = Net()
    for block in model.blocks:
        fully_shard(block, mesh=mesh)
    fully_shard(model, mesh=mesh)
    optim = torch.optim.AdamW(model.parameters(), lr=0.1)
    tokens = torch.arange(8 * rank, 8 * rank + 8) % 13
    torch.nn.functional.cross_entropy(model(tokens), tokens).backward()
    optim.step()
    model_sd, optim_sd = get_state_dict(model, optim)
    dcp.save({"model": model_sd, "optim": optim_sd},
             storage_writer=SafetensorsWriter(path, fqn_prefix="model."))
    full = get_model_state_dict(model, options=StateDictOptions(full_state_dict=True,
                                                                cpu_offload=True))
    if rank == 0:
        safetensors_torch.save_file(full, ref, metadata={"format": "pt"})
    return sorted(full)


def test_fsdp2_model_is_what_safetensors_writes_for_its_full_tensors(tmp_path):
    path, ref = str(tmp_path / "ckpt"), str(tmp_path / "ref.safetensors")
    names = run_ranks(4, fsdp2_body, path, ref)[0]
    assert len(names) == 14 and "blocks.1.1.weight" in names
    assert published(path) == ["model.safetensors"]
    assert (tmp_path / "ckpt" / "model.safetensors").read_bytes() == open(ref, "rb").read()


# -- a save killed by SIGKILL leaves the previous checkpoint ----------------

def kill_before_rename_of_record():
    real = os.rename

    def rename(src, dst, *args, **kwargs):
        if os.path.basename(dst) == _format.RECORD_NAME:
            os.kill(os.getpid(), signal.SIGKILL)
        return real(src, dst, *args, **kwargs)
    os.rename = rename


def killed_save_body(rank, world_size, port, path, victim, when):
    """A save of other values, during which rank `victim` dies by SIGKILL:
    while writing its second safetensors chunk, or (the coordinator) just
    before its record is renamed into place."""
    import torch.distributed.checkpoint.default_planner as planners
    mesh = join(rank, world_size, port)
    model = on_mesh({k: v + 1 if v.is_floating_point() else v for k, v in full_model().items()},
                    mesh, {k: p for k, (_, _, p) in MODEL.items()})
    written = []

    class Killing(planners.DefaultSavePlanner):
        def resolve_data(self, item):
            if item.index.fqn.startswith("model."):
                written.append(item.index.fqn)
            if rank == victim and when == "writing" and len(written) == 2:
                os.kill(os.getpid(), signal.SIGKILL)
            return super().resolve_data(item)

    if rank == victim and when == "committing":
        kill_before_rename_of_record()
    dcp.save({"model": model, "optim": full_optim(full_model())}, planner=Killing(),
             storage_writer=SafetensorsWriter(path, fqn_prefix="model.", max_shard_size=400))


def run_killed_job(world_size, body, *args):
    """The ranks of a job, one of which kills itself; the rest are killed
    once it is dead, as torchrun ends a job that lost a rank. The victim's
    exit code."""
    import multiprocessing
    from ranks import free_port
    fork = multiprocessing.get_context("fork")
    port = free_port()
    procs = [fork.Process(target=body, args=(r, world_size, port, *args), daemon=True)
             for r in range(world_size)]
    for p in procs:
        p.start()
    victim = procs[args[1]]
    victim.join(60)
    for p in procs:
        if p.exitcode is None:
            os.kill(p.pid, signal.SIGKILL)
        p.join(10)
    return victim.exitcode


def hf_names(path):
    """The tensor names a loader finds the way from_pretrained does: the
    index's weight map, each name in the file it points at."""
    index = json.loads(open(os.path.join(path, "model.safetensors.index.json")).read())
    by_file = {}
    for name, f in index["weight_map"].items():
        by_file.setdefault(f, set()).add(name)
    for f, names in by_file.items():
        with safetensors_torch.safe_open(os.path.join(path, f), "pt") as st:
            assert set(st.keys()) == names, f
    return set(index["weight_map"])


@pytest.mark.parametrize("victim, when", [(1, "writing"), (0, "committing")])
def test_a_rank_killed_mid_save_leaves_the_previous_checkpoint(tmp_path, victim, when):
    path = str(tmp_path / "ckpt")
    run_ranks(3, save_body, path, 400)
    before = {n: (tmp_path / "ckpt" / n).read_bytes() for n in published(path)}
    assert run_killed_job(3, killed_save_body, path, victim, when) == -signal.SIGKILL
    # What the dead save left, under names of its own that no loader opens.
    names = [n for n in published(path) if not n.startswith("orbel")]
    assert {n: (tmp_path / "ckpt" / n).read_bytes() for n in names} == before
    supported = {k: v for k, v in full_model().items() if k != "phase"}
    assert hf_names(path) == set(supported)
    loaded = {}
    for n in names:
        if n.endswith(".safetensors"):
            loaded.update(safetensors_torch.load_file(os.path.join(path, n)))
    assert loaded.keys() == supported.keys()
    assert all(torch.equal(loaded[k], v) for k, v in supported.items())
    assert run_ranks(2, load_body, path) == [[], []]
    # The next save's commit clears what the dead one left.
    run_ranks(3, save_body, path, 400)
    assert published(path) == list(before)
