"""A model and its optimizer, sharded with FSDP over our process group
(backend "orbel"), saved through torch.distributed.checkpoint into one
shared file (orbel_io.checkpoint) and loaded back on another number of
ranks.

    torchrun --nproc-per-node 4 examples/python/dcp_checkpoint.py save --dir /tmp/dcp
    torchrun --nproc-per-node 3 examples/python/dcp_checkpoint.py load --dir /tmp/dcp

Saving trains the model a few steps (so the optimizer has state), takes
the sharded state dicts with get_state_dict and saves them with
dcp.save(..., storage_writer=SharedFileWriter(dir)). Beside the checkpoint,
rank 0 keeps the whole unsharded state in reference.pt, for the check.

Loading builds the model from another seed, loads the checkpoint into its
own shards with dcp.load(..., storage_reader=SharedFileReader(dir)) and
set_state_dict, then gathers the whole state on rank 0 and compares every
value with reference.pt. Nothing in it depends on the number of ranks of
either run: DCP's planner reshards, and the reader serves any part of any
saved shard.
"""
import argparse
import os
import sys
import time

import torch
import torch.distributed as dist
import torch.distributed.checkpoint as dcp
from torch.distributed.checkpoint.state_dict import (
    StateDictOptions,
    get_state_dict,
    set_state_dict,
)
from torch.distributed.device_mesh import init_device_mesh
from torch.distributed.fsdp import fully_shard

import orbel_io  # noqa: F401 - registers the backend "orbel"
from orbel_io.checkpoint import SharedFileReader, SharedFileWriter

REFERENCE = "reference.pt"


class Model(torch.nn.Module):
    def __init__(self, width, layers, vocab):
        super().__init__()
        self.embed = torch.nn.Embedding(vocab, width)
        self.blocks = torch.nn.ModuleList(
            torch.nn.Sequential(torch.nn.LayerNorm(width), torch.nn.Linear(width, 4 * width),
                                torch.nn.GELU(), torch.nn.Linear(4 * width, width))
            for _ in range(layers))
        self.head = torch.nn.Linear(width, vocab, bias=False)

    def forward(self, tokens):
        x = self.embed(tokens)
        for block in self.blocks:
            x = x + block(x)
        return self.head(x)


def build(opt, seed):
    """The model sharded over every rank (FSDP2), and its optimizer."""
    mesh = init_device_mesh("cpu", (dist.get_world_size(),))
    torch.manual_seed(seed)
    model = Model(opt.width, opt.layers, opt.vocab)
    for block in model.blocks:
        fully_shard(block, mesh=mesh)
    fully_shard(model, mesh=mesh)
    optim = torch.optim.AdamW(model.parameters(), lr=1e-3)
    return model, optim


def train(model, optim, steps, vocab):
    g = torch.Generator().manual_seed(1)
    for _ in range(steps):
        tokens = torch.randint(0, vocab, (4, 16), generator=g)
        # Flat tokens: 2-D activations, so no block hands FSDP a view.
        loss = torch.nn.functional.cross_entropy(model(tokens.flatten()), tokens.flatten())
        loss.backward()
        optim.step()
        optim.zero_grad()


def whole(model, optim):
    """The unsharded state, on rank 0 (empty elsewhere)."""
    model_sd, optim_sd = get_state_dict(
        model, optim, options=StateDictOptions(full_state_dict=True, cpu_offload=True))
    return {"model": model_sd, "optim": optim_sd}


def differences(a, b, prefix=""):
    """Keys whose values differ between two nested state dicts."""
    if isinstance(a, dict) and isinstance(b, dict):
        bad = [f"{prefix}{k} (missing)" for k in a.keys() ^ b.keys()]
        for k in a.keys() & b.keys():
            bad += differences(a[k], b[k], f"{prefix}{k}.")
        return bad
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)) and len(a) == len(b):
        return [d for i, (x, y) in enumerate(zip(a, b)) for d in differences(x, y, f"{prefix}{i}.")]
    if isinstance(a, torch.Tensor) and isinstance(b, torch.Tensor):
        return [] if a.dtype == b.dtype and torch.equal(a, b) else [prefix.rstrip(".")]
    return [] if a == b else [prefix.rstrip(".")]


def save(opt):
    model, optim = build(opt, seed=0)
    train(model, optim, opt.steps, opt.vocab)
    model_sd, optim_sd = get_state_dict(model, optim)  # this rank's shards
    t0 = time.perf_counter()
    dcp.save({"model": model_sd, "optim": optim_sd}, storage_writer=SharedFileWriter(opt.dir))
    seconds = time.perf_counter() - t0
    reference = whole(model, optim)
    if dist.get_rank() == 0:
        torch.save(reference, os.path.join(opt.dir, REFERENCE))
        files = sorted(n for n in os.listdir(opt.dir) if n != REFERENCE)
        print(f"saved on {dist.get_world_size()} ranks over {dist.get_backend()} in "
              f"{seconds:.3f} s: {', '.join(files)}")
    return 0


def load(opt):
    model, optim = build(opt, seed=1)  # other values than the checkpoint's
    model_sd, optim_sd = get_state_dict(model, optim)
    state = {"model": model_sd, "optim": optim_sd}
    t0 = time.perf_counter()
    dcp.load(state, storage_reader=SharedFileReader(opt.dir))
    seconds = time.perf_counter() - t0
    set_state_dict(model, optim, model_state_dict=state["model"], optim_state_dict=state["optim"])

    loaded = whole(model, optim)
    verdict = [None]
    if dist.get_rank() == 0:
        reference = torch.load(os.path.join(opt.dir, REFERENCE), weights_only=False)
        verdict[0] = differences(reference, loaded)
    dist.broadcast_object_list(verdict, src=0)
    if verdict[0]:
        print(f"rank {dist.get_rank()}: loaded values differ from the saved ones: "
              f"{verdict[0][:10]}", file=sys.stderr)
        return 1
    if dist.get_rank() == 0:
        print(f"loaded on {dist.get_world_size()} ranks over {dist.get_backend()} in "
              f"{seconds:.3f} s: every value of the model and the optimizer equal to the "
              "saved ones")
    return 0


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("action", choices=["save", "load"])
    p.add_argument("--dir", required=True, help="the checkpoint directory (shared by all ranks)")
    p.add_argument("--width", type=int, default=128)
    p.add_argument("--layers", type=int, default=3)
    p.add_argument("--vocab", type=int, default=500)
    p.add_argument("--steps", type=int, default=2, help="training steps before saving")
    return p.parse_args(argv)


def main(argv):
    opt = parse(argv)
    # Every collective of the job goes through our backend: FSDP's
    # all-gathers and reduce-scatters (AVG), and DCP's planning.
    dist.init_process_group("orbel")
    try:
        return save(opt) if opt.action == "save" else load(opt)
    finally:
        dist.destroy_process_group()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
