"""The FSDP2 training step (forward, backward and optimizer step) of a small
transformer on backend "orbel" beside Gloo, in the same processes over the
same store: one fully_shard per block and one for the whole model, on a
one-dimensional CPU mesh of each backend, AdamW, float32. Each step
all-gathers every block's parameters for the forward and again for the
backward, and reduce-scatters its gradients (AVG).

A row's time is the median step time on rank 0 over STEPS steps, after
WARMUP untimed ones, taken over REPEATS rounds in which the two backends
run in turn, so that this machine's drift falls on both. Successive steps
wait for each other's collectives, so rank 0's step time follows the
slowest rank. Ranks are pinned one per core, one compute thread each, as
in the other benchmarks.

usage: fsdp_step.py [--ranks "2 4"] [--width W] [--layers L] [--vocab V]
                    [--batch B] [--seq S] [--steps N] [--warmup N]
                    [--repeats N] [--smoke] [--json FILE]
"""
import argparse
import json
import multiprocessing
import os
import statistics
import sys
import time
import warnings
from datetime import timedelta

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "python"))

BACKENDS = ("orbel", "gloo")


def make_model(torch, width, layers, vocab, heads=4):
    """Embedding, pre-norm blocks of causal attention and an MLP, a head."""
    nn, F = torch.nn, torch.nn.functional

    class Block(nn.Module):
        def __init__(self):
            super().__init__()
            self.norm1, self.norm2 = nn.LayerNorm(width), nn.LayerNorm(width)
            self.qkv, self.out = nn.Linear(width, 3 * width), nn.Linear(width, width)
            self.mlp = nn.Sequential(nn.Linear(width, 4 * width), nn.GELU(),
                                     nn.Linear(4 * width, width))

        def forward(self, x):
            b, t, _ = x.shape
            q, k, v = (y.view(b, t, heads, -1).transpose(1, 2)
                       for y in self.qkv(self.norm1(x)).split(width, dim=-1))
            a = F.scaled_dot_product_attention(q, k, v, is_causal=True)
            x = x + self.out(a.transpose(1, 2).reshape(b, t, width))
            return x + self.mlp(self.norm2(x))

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.embed = nn.Embedding(vocab, width)
            self.blocks = nn.ModuleList(Block() for _ in range(layers))
            self.norm, self.head = nn.LayerNorm(width), nn.Linear(width, vocab)

        def forward(self, tokens):
            x = self.embed(tokens)
            for block in self.blocks:
                x = block(x)
            # Logits of every token, (batch * sequence, vocabulary): a
            # tensor of its own, where a 3-D one would be a view, which
            # FSDP2 warns about.
            return self.head(self.norm(x).flatten(0, 1))

    return Model()


class Trainer:
    """The sharded model and its optimizer on one backend's mesh."""

    def __init__(self, backend, opt, rank, world):
        import torch
        import torch.distributed as dist
        from torch.distributed.device_mesh import init_device_mesh
        from torch.distributed.fsdp import fully_shard

        mesh = init_device_mesh("cpu", (world,), backend_override={0: backend})
        got = dist.get_backend(mesh.get_group())
        if got != backend:
            raise SystemExit(f"fsdp_step: the {backend} mesh runs on {got}")
        torch.manual_seed(0)
        self.model = make_model(torch, opt.width, opt.layers, opt.vocab)
        self.params = sum(p.numel() for p in self.model.parameters())
        for block in self.model.blocks:
            fully_shard(block, mesh=mesh)
        fully_shard(self.model, mesh=mesh)
        self.optim = torch.optim.AdamW(self.model.parameters(), lr=1e-3)
        self.tokens = torch.randint(0, opt.vocab, (opt.batch, opt.seq + 1),
                                    generator=torch.Generator().manual_seed(rank))

    def step(self):
        import torch

        logits = self.model(self.tokens[:, :-1])
        loss = torch.nn.functional.cross_entropy(logits, self.tokens[:, 1:].flatten())
        loss.backward()
        self.optim.step()
        self.optim.zero_grad()

    def times(self, steps, warmup):
        for _ in range(warmup):
            self.step()
        out = []
        for _ in range(steps):
            start = time.perf_counter()
            self.step()
            out.append(time.perf_counter() - start)
        return out


def measure(rank, world, opt):
    """{backend: [step seconds]} of this rank, in a default group already made."""
    import torch
    import torch.distributed as dist

    import orbel_io  # noqa: F401 - registers the backend

    warnings.simplefilter("ignore", FutureWarning)
    os.sched_setaffinity(0, {rank % os.cpu_count()})
    torch.set_num_threads(1)
    trainers = {b: Trainer(b, opt, rank, world) for b in BACKENDS}
    seconds = {b: [] for b in BACKENDS}
    for n in range(opt.repeats):
        for b in (BACKENDS if n % 2 == 0 else BACKENDS[::-1]):
            dist.barrier()
            seconds[b] += trainers[b].times(opt.steps, opt.warmup)
    return seconds, trainers["orbel"].params


def rank_main(rank, world, port, opt, results):
    import torch.distributed as dist

    store = dist.TCPStore("127.0.0.1", port, world, is_master=rank == 0,
                          timeout=timedelta(seconds=120), wait_for_workers=False)
    dist.init_process_group("gloo", store=store, rank=rank, world_size=world)
    found = measure(rank, world, opt)
    dist.destroy_process_group()
    if rank == 0:
        results.put(found)
        results.close()
        results.join_thread()
    # Leave without tearing the interpreter down: torch's Gloo worker
    # threads outlive destroy_process_group (DTensor's caches keep the
    # meshes, and with them the groups), and one that lets go of its last
    # tensor while Python finalizes aborts the process after a good run.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


def run_world(world, opt):
    from ranks import free_port

    ctx = multiprocessing.get_context("spawn")
    results = ctx.Queue()
    port = free_port()
    procs = [ctx.Process(target=rank_main, args=(r, world, port, opt, results))
             for r in range(world)]
    for p in procs:
        p.start()
    try:
        found = results.get(timeout=opt.timeout)
    except Exception:  # noqa: BLE001 - a rank died or hung; say which
        for p in procs:
            if p.is_alive():
                p.kill()
        raise SystemExit(f"fsdp_step: no result at {world} ranks "
                         f"(exit codes {[p.exitcode for p in procs]})")
    for p in procs:
        p.join(60)
        if p.exitcode != 0:
            raise SystemExit(f"fsdp_step: a rank exited with {p.exitcode}")
    return found


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ranks", default="2 4")
    parser.add_argument("--width", type=int, default=256)
    parser.add_argument("--layers", type=int, default=4)
    parser.add_argument("--vocab", type=int, default=2048)
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--seq", type=int, default=64)
    parser.add_argument("--steps", type=int, default=10, help="timed steps per round")
    parser.add_argument("--warmup", type=int, default=2, help="untimed steps per round")
    parser.add_argument("--repeats", type=int, default=3, help="rounds, the backends in turn")
    parser.add_argument("--timeout", type=int, default=900)
    parser.add_argument("--smoke", action="store_true",
                        help="a tiny model, a few steps, one round, 2 ranks")
    parser.add_argument("--json")
    opt = parser.parse_args(argv)
    if opt.smoke:
        opt.ranks, opt.width, opt.layers, opt.vocab, opt.seq = "2", 64, 2, 256, 16
        opt.steps, opt.warmup, opt.repeats = 3, 1, 1
    rows = []
    for world in map(int, opt.ranks.split()):
        seconds, params = run_world(world, opt)
        rows.append({"ranks": world, "params": params,
                     **{b: statistics.median(v) for b, v in seconds.items()},
                     "steps": {b: len(v) for b, v in seconds.items()}})
    print("\n## FSDP2 step (ms, median; ratio = Gloo / ours, above 1 means ours is faster)\n")
    print(f"Model: width {opt.width}, {opt.layers} blocks, vocabulary {opt.vocab}, "
          f"{rows[0]['params'] / 1e6:.2f} M parameters, float32; batch {opt.batch} x "
          f"{opt.seq} tokens per rank; AdamW; per backend, {opt.warmup} untimed and "
          f"{opt.steps} timed steps in each of {opt.repeats} rounds.\n")
    print("| ranks | ours | Gloo | Gloo/ours |")
    print("|---|---|---|---|")
    for row in rows:
        print(f"| {row['ranks']} | {row['orbel'] * 1e3:.1f} | {row['gloo'] * 1e3:.1f} | "
              f"{row['gloo'] / row['orbel']:.2f} |")
    if opt.json:
        with open(opt.json, "w") as f:
            json.dump({"options": vars(opt), "rows": rows}, f, indent=1)


if __name__ == "__main__":
    main()
