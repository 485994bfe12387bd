"""Saves a model's sharded state_dict from every rank into one shared file
and loads it back, on the same or a different number of ranks.

    torchrun --nproc-per-node 4 examples/python/sharded_checkpoint.py save --dir /tmp/ckpt
    torchrun --nproc-per-node 3 examples/python/sharded_checkpoint.py load --dir /tmp/ckpt

Every tensor of the state_dict is split by rows (its first dimension) across
the ranks, as a fully sharded data-parallel job holds it. Saving:

  1. each rank lays out its shard: its row range of every tensor, back to back;
  2. the shard sizes are gathered on rank 0, which places the shards one
     after the other in the file and broadcasts the offsets;
  3. every rank opens the file (open_file: all succeed or all fail), writes
     its tensors straight from their memory (write_at), fsyncs (sync_file)
     and closes it (close_file);
  4. rank 0 gathers every rank's list of pieces and writes the index,
     index.json, beside the data file, then tells the others it is there.

Loading reads the index and, for the rows a rank owns under the new world
size, reads the overlapping pieces of the saved shards straight into place.
The model is rebuilt from the seed and width kept in the index, and every
loaded row is checked equal to it.
"""
import argparse
import json
import os
import struct
import sys
import time

import torch

import orbel_io

DATA = "shards.bin"
INDEX = "index.json"
ALIGN = 4096  # shards start on page boundaries: no two ranks write one page


# -- the model -------------------------------------------------------------

class Model(torch.nn.Module):
    """A small transformer-shaped stack with tensors of several kinds."""

    def __init__(self, width, layers, vocab):
        super().__init__()
        self.embed = torch.nn.Embedding(vocab, width)
        self.blocks = torch.nn.ModuleList(
            torch.nn.Sequential(torch.nn.LayerNorm(width), torch.nn.Linear(width, 4 * width),
                                torch.nn.GELU(), torch.nn.Linear(4 * width, width))
            for _ in range(layers))
        self.head = torch.nn.Linear(width, vocab, bias=False).to(torch.bfloat16)
        self.register_buffer("step", torch.tensor(12345, dtype=torch.int64))


def build_model(seed, width, layers, vocab):
    torch.manual_seed(seed)
    with torch.no_grad():
        return Model(width, layers, vocab)


def row_range(rows, rank, world_size):
    """The rows of a dimension-0 split that `rank` owns (even, contiguous)."""
    return rows * rank // world_size, rows * (rank + 1) // world_size


def my_shard(state, rank, world_size):
    """name -> (contiguous rows of the tensor this rank owns, first row).
    A tensor without dimensions belongs to rank 0 whole."""
    shard = {}
    for name, t in state.items():
        if t.dim() == 0:
            if rank == 0:
                shard[name] = (t.detach().reshape(1).contiguous(), 0)
            continue
        lo, hi = row_range(t.shape[0], rank, world_size)
        shard[name] = (t.detach()[lo:hi].contiguous(), lo)
    return shard


# -- saving ----------------------------------------------------------------

def save(ctx, state, directory, meta):
    """Writes this rank's shard of `state` into directory/shards.bin and, on
    rank 0, the index. Collective. Returns the bytes written by all ranks."""
    rank, world_size = ctx.rank, ctx.world_size
    shard = my_shard(state, rank, world_size)
    size = sum(t.nbytes for t, _ in shard.values())

    sizes = ctx.gather_bytes(struct.pack("<Q", size), 0)
    offsets = None
    if rank == 0:
        offsets, at = [], 0
        for (n,) in struct.iter_unpack("<Q", sizes):
            offsets.append(at)
            at += -(-n // ALIGN) * ALIGN
        offsets.append(at)  # the end, for the report
    offsets = struct.unpack(f"<{world_size + 1}Q",
                            ctx.broadcast_bytes(offsets and struct.pack(
                                f"<{world_size + 1}Q", *offsets), 0))

    pieces, at = [], offsets[rank]
    fd = ctx.open_file(os.path.join(directory, DATA), os.O_CREAT | os.O_WRONLY | os.O_TRUNC)
    try:
        for name, (t, first_row) in shard.items():
            ctx.write_at(fd, t, at)  # straight from the tensor's memory
            full = state[name]
            pieces.append({"name": name, "rank": rank, "first_row": first_row,
                           "rows": t.shape[0], "offset": at, "nbytes": t.nbytes,
                           "dtype": str(full.dtype).removeprefix("torch."),
                           "shape": list(full.shape)})
            at += t.nbytes
        ctx.sync_file(fd)
    finally:
        ctx.close_file(fd)

    listing = ctx.gather_bytes(json.dumps(pieces).encode() + b"\n", 0)
    verdict = b"ok"
    if rank == 0:
        try:
            write_index(directory, meta, world_size, listing)
        except OSError as e:
            verdict = f"rank 0 could not write the index: {e}".encode()
    verdict = ctx.broadcast_bytes(verdict, 0)
    if verdict != b"ok":
        raise RuntimeError(verdict.decode())
    return offsets[-1]


def write_index(directory, meta, world_size, listing):
    index = {"format": 1, "data": DATA, "world_size": world_size, "model": meta,
             "pieces": [p for line in listing.splitlines() for p in json.loads(line)]}
    tmp = os.path.join(directory, INDEX + ".tmp")
    with open(tmp, "w") as f:
        json.dump(index, f, indent=1)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, os.path.join(directory, INDEX))  # never a half-written index
    dfd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


# -- loading ---------------------------------------------------------------

def read_exactly(fd, dest, offset):
    """Fills the writable buffer `dest` from the file at `offset`."""
    view, done = memoryview(dest).cast("B"), 0
    while done < len(view):
        n = os.preadv(fd, [view[done:]], offset + done)
        if n == 0:
            raise RuntimeError(f"the data file ends before offset {offset + len(view)}")
        done += n


def load(ctx, directory):
    """Reads, for this rank under the current world size, its rows of every
    tensor. Returns (index, name -> (tensor of those rows, first row))."""
    index = json.loads(ctx.broadcast_bytes(
        open(os.path.join(directory, INDEX), "rb").read() if ctx.rank == 0 else None, 0))
    by_name = {}
    for p in index["pieces"]:
        by_name.setdefault(p["name"], []).append(p)
    out = {}
    fd = os.open(os.path.join(directory, index["data"]), os.O_RDONLY)
    try:
        for name, pieces in by_name.items():
            shape, dtype = pieces[0]["shape"], getattr(torch, pieces[0]["dtype"])
            if not shape:  # a tensor without dimensions: every rank reads it
                t = torch.empty(1, dtype=dtype)
                read_exactly(fd, t.view(torch.uint8).numpy(), pieces[0]["offset"])
                out[name] = (t, 0)
                continue
            lo, hi = row_range(shape[0], ctx.rank, ctx.world_size)
            t = torch.empty([hi - lo] + shape[1:], dtype=dtype)
            flat = t.view(-1).view(torch.uint8).numpy()
            row_bytes = t[0:1].nbytes if hi > lo else 0
            for p in pieces:
                a = max(lo, p["first_row"])
                b = min(hi, p["first_row"] + p["rows"])
                if a < b:
                    read_exactly(fd, flat[(a - lo) * row_bytes:(b - lo) * row_bytes],
                                 p["offset"] + (a - p["first_row"]) * row_bytes)
            out[name] = (t, lo)
    finally:
        os.close(fd)
    return index, out


def check(loaded, state):
    """Names whose loaded rows differ from the model's."""
    bad = []
    for name, (t, lo) in loaded.items():
        full = state[name].detach()
        want = full.reshape(1) if full.dim() == 0 else full[lo:lo + t.shape[0]]
        if not torch.equal(t, want):
            bad.append(name)
    missing = sorted(set(state) - set(loaded))
    return bad + [f"{n} (missing)" for n in missing]


# -- the program -----------------------------------------------------------

def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("action", choices=["save", "load"])
    p.add_argument("--dir", required=True, help="the checkpoint directory (shared by all ranks)")
    p.add_argument("--width", type=int, default=256, help="model width (size grows as its square)")
    p.add_argument("--layers", type=int, default=4)
    p.add_argument("--vocab", type=int, default=1000)
    p.add_argument("--seed", type=int, default=0)
    return p.parse_args(argv)


def main(argv):
    opt = parse(argv)
    ctx = orbel_io.make_torchrun_io_context("sharded_checkpoint")
    rank = ctx.rank
    if opt.action == "save":
        meta = {"seed": opt.seed, "width": opt.width, "layers": opt.layers, "vocab": opt.vocab}
        state = build_model(**meta).state_dict()
        if rank == 0:
            os.makedirs(opt.dir, exist_ok=True)
        ctx.barrier()
        t0 = time.perf_counter()
        total = save(ctx, state, opt.dir, meta)
        seconds = time.perf_counter() - t0
        if rank == 0:
            print(f"saved {len(state)} tensors, {total} bytes from {ctx.world_size} ranks "
                  f"in {seconds:.3f} s ({total / seconds / 1e9:.2f} GB/s) to {opt.dir}")
        return 0

    index, loaded = load(ctx, opt.dir)
    state = build_model(**index["model"]).state_dict()
    bad = check(loaded, state)
    report = ctx.gather_bytes(json.dumps(bad).encode() + b"\n", 0)
    verdict = b"ok"
    if rank == 0:
        wrong = {r: json.loads(line) for r, line in enumerate(report.splitlines())
                 if json.loads(line)}
        if wrong:
            verdict = f"mismatched tensors by rank: {wrong}".encode()
        else:
            print(f"loaded {len(state)} tensors saved by {index['world_size']} ranks on "
                  f"{ctx.world_size} ranks: every tensor equal")
    verdict = ctx.broadcast_bytes(verdict, 0)
    if verdict != b"ok":
        print(f"rank {rank}: {verdict.decode()}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
