"""Backend "orbel" under what CPU jobs run on it: DistributedDataParallel
(bucketed all_reduce through work futures) and FSDP2 (all-gathers and
reduce-scatters with AVG, SUM or PREMUL_SUM, in float32, bfloat16 and
float16) against the same training on Gloo, and
torch.distributed.checkpoint with it as the default group."""
import pytest

from ranks import run_ranks, tcp_store

STEPS = 20


def train(group, rank, world):
    import torch
    from torch.nn.parallel import DistributedDataParallel

    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(32, 64), torch.nn.Tanh(), torch.nn.Linear(64, 64),
                                torch.nn.Tanh(), torch.nn.Linear(64, 4))
    # Small buckets: several all_reduces per step, finishing in any order.
    ddp = DistributedDataParallel(model, process_group=group, bucket_cap_mb=0.01)
    opt = torch.optim.SGD(ddp.parameters(), lr=0.05, momentum=0.9)
    g = torch.Generator().manual_seed(1000 + rank)
    for _ in range(STEPS):
        x, y = torch.randn(16, 32, generator=g), torch.randn(16, 4, generator=g)
        opt.zero_grad()
        torch.nn.functional.mse_loss(ddp(x), y).backward()
        opt.step()
    return [p.detach().clone() for p in model.parameters()]


def ddp_job(rank, world, port):
    import torch
    import torch.distributed as dist

    import orbel_io  # noqa: F401 - registers the backend

    torch.set_num_threads(1)
    dist.init_process_group("gloo", store=tcp_store(rank, world, port), rank=rank,
                            world_size=world)
    ours = train(dist.new_group(backend="orbel"), rank, world)
    gloo = train(dist.new_group(backend="gloo"), rank, world)
    dist.destroy_process_group()
    return ([p.numpy().tobytes() for p in ours], [p.numpy().tobytes() for p in gloo],
            max((a - b).abs().max().item() for a, b in zip(ours, gloo)))


@pytest.mark.parametrize("world", [2, 4])
def test_ddp_trains_as_on_gloo(world):
    results = run_ranks(world, ddp_job)
    for rank, (ours, gloo, largest_difference) in enumerate(results):
        # Every rank holds the same parameters.
        assert ours == results[0][0], f"rank {rank} drifted from rank 0"
        if world == 2:
            # A sum of two is the same whatever the order: the same bits.
            assert ours == gloo, f"rank {rank}: largest difference {largest_difference}"
        else:
            assert largest_difference < 1e-5, largest_difference


def dcp_job(rank, world, port, directory, writer):
    import torch
    import torch.distributed as dist
    import torch.distributed.checkpoint as dcp

    import orbel_io  # noqa: F401 - registers the backend
    from orbel_io.checkpoint import SharedFileReader, SharedFileWriter

    dist.init_process_group("orbel", store=tcp_store(rank, world, port), rank=rank,
                            world_size=world)
    state = {f"rank{rank}.w": torch.arange(100, dtype=torch.float32) + rank,
             "shared": torch.ones(7, dtype=torch.int64) * 3}
    if writer == "shared":
        dcp.save(state, storage_writer=SharedFileWriter(directory))
    else:
        dcp.save(state, checkpoint_id=directory)
    loaded = {k: torch.zeros_like(v) for k, v in state.items()}
    if writer == "shared":
        dcp.load(loaded, storage_reader=SharedFileReader(directory))
    else:
        dcp.load(loaded, checkpoint_id=directory)
    dist.destroy_process_group()
    return all(torch.equal(loaded[k], state[k]) for k in state)


@pytest.mark.parametrize("writer", ["shared", "filesystem"])
def test_checkpoint_with_orbel_as_the_default_group(tmp_path, writer):
    assert run_ranks(3, dcp_job, str(tmp_path / "ckpt"), writer) == [True] * 3


def fsdp_model(torch):
    """A tiny transformer: embedding, blocks of causal attention and an MLP
    each behind a LayerNorm, and a head."""
    nn, F = torch.nn, torch.nn.functional

    class Block(nn.Module):
        def __init__(self, width, heads):
            super().__init__()
            self.heads = heads
            self.norm1, self.norm2 = nn.LayerNorm(width), nn.LayerNorm(width)
            self.qkv, self.out = nn.Linear(width, 3 * width), nn.Linear(width, width)
            self.mlp = nn.Sequential(nn.Linear(width, 4 * width), nn.GELU(),
                                     nn.Linear(4 * width, width))

        def forward(self, x):
            b, t, w = x.shape
            q, k, v = (y.view(b, t, self.heads, -1).transpose(1, 2)
                       for y in self.qkv(self.norm1(x)).split(w, dim=-1))
            a = F.scaled_dot_product_attention(q, k, v, is_causal=True)
            x = x + self.out(a.transpose(1, 2).reshape(b, t, w))
            return x + self.mlp(self.norm2(x))

    class Model(nn.Module):
        def __init__(self, vocab=64, width=32, heads=4, layers=2):
            super().__init__()
            self.embed = nn.Embedding(vocab, width)
            self.blocks = nn.ModuleList(Block(width, heads) for _ in range(layers))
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


def reduce_op_name(op):
    """SUM, AVG or PREMUL_SUM(factor) for the op FSDP passed."""
    kind = getattr(op, "op", op)  # a PREMUL_SUM is a ReduceOp carrying its factor
    return f"PREMUL_SUM({op.factor})" if kind.name == "PREMUL_SUM" else kind.name


def record_collectives(dist, calls):
    """Wraps the torch.distributed calls FSDP2 makes, so that the test sees
    which collective with which op reached which backend."""
    for name in ("all_gather_single", "reduce_scatter_single", "all_reduce"):
        original = getattr(dist, name)

        def wrapped(*args, _original=original, _name=name, **kwargs):
            op = kwargs.get("op")
            calls.add((dist.get_backend(kwargs["group"]), _name,
                       None if op is None else reduce_op_name(op)))
            return _original(*args, **kwargs)

        setattr(dist, name, wrapped)


# A power of two, so that multiplying each rank's part by its inverse
# before the sum (PREMUL_SUM) rounds as dividing the sum after it does; and
# not the shard group's size, for which FSDP2 would pick AVG instead.
DIVIDE_FACTOR = 8.0


def fsdp_train(backend, setting, rank, world):
    """Trains fsdp_model under FSDP2 on a mesh of `backend`; the full
    parameters before and after."""
    import torch
    import torch.distributed as dist
    from torch.distributed.device_mesh import init_device_mesh
    from torch.distributed.fsdp import FSDPModule, MixedPrecisionPolicy, fully_shard

    if setting == "hsdp":
        mesh = init_device_mesh("cpu", (2, world // 2), mesh_dim_names=("replicate", "shard"),
                                backend_override={"replicate": backend, "shard": backend})
        groups = [mesh.get_group("replicate"), mesh.get_group("shard")]
    else:
        mesh = init_device_mesh("cpu", (world,), backend_override={0: backend})
        groups = [mesh.get_group()]
    assert [dist.get_backend(g) for g in groups] == [backend] * len(groups)
    policy = MixedPrecisionPolicy(
        reduce_dtype={"bf16": torch.bfloat16, "fp16": torch.float16}.get(setting))
    torch.manual_seed(0)
    model = fsdp_model(torch)
    for block in model.blocks:
        fully_shard(block, mesh=mesh, mp_policy=policy)
    fully_shard(model, mesh=mesh, mp_policy=policy)
    for module in model.modules():
        # Each setter acts on its own module's parameters only.
        if isinstance(module, FSDPModule):
            if setting == "premul":
                module.set_gradient_divide_factor(DIVIDE_FACTOR)
            # Gloo refuses PREMUL_SUM: its run sums, then FSDP2 divides.
            if setting == "sum" or (setting == "premul" and backend == "gloo"):
                module.set_force_sum_reduction_for_comms(True)

    def full():
        return {name: p.full_tensor().detach().clone() for name, p in model.named_parameters()}

    before = full()
    opt = torch.optim.SGD(model.parameters(), lr=0.05, momentum=0.9)
    g = torch.Generator().manual_seed(1000 + rank)
    for _ in range(STEPS):
        tokens = torch.randint(0, 64, (4, 9), generator=g)
        logits = model(tokens[:, :-1])
        torch.nn.functional.cross_entropy(logits, tokens[:, 1:].flatten()).backward()
        opt.step()
        opt.zero_grad()
    return before, full()


def fsdp_job(rank, world, port, setting):
    import torch
    import torch.distributed as dist

    import orbel_io  # noqa: F401 - registers the backend

    torch.set_num_threads(1)
    dist.init_process_group("gloo", store=tcp_store(rank, world, port), rank=rank,
                            world_size=world)
    calls = set()
    record_collectives(dist, calls)
    runs = {backend: fsdp_train(backend, setting, rank, world) for backend in ("orbel", "gloo")}
    dist.destroy_process_group()
    return {backend: tuple({k: v.numpy() for k, v in params.items()} for params in run)
            for backend, run in runs.items()}, calls


# What FSDP2 hands each backend to reduce the gradients with, by setting
# (torch's _get_gradient_divide_factors picks it); the all-gathers that
# unshard the parameters come in every setting.
FSDP_OPS = {
    "avg": {"orbel": {("reduce_scatter_single", "AVG")}},
    "sum": {"orbel": {("reduce_scatter_single", "SUM")}},
    "bf16": {"orbel": {("reduce_scatter_single", "AVG")}},
    "fp16": {"orbel": {("reduce_scatter_single", "SUM")}},  # divided before and after
    "premul": {"orbel": {("reduce_scatter_single", f"PREMUL_SUM({1 / DIVIDE_FACTOR})")},
               "gloo": {("reduce_scatter_single", "SUM")}},
    "hsdp": {"orbel": {("reduce_scatter_single", "AVG"), ("all_reduce", "AVG")}},
}


def within_reordering(ours, gloo, before, reduce_dtype):
    """Whether a parameter trained on four ranks is as close to Gloo's as
    another order of the same sums allows. Each reduced gradient may round
    differently by about a unit of the reduce dtype, and so may each update,
    in proportion to how far training moved the tensor; once they differ,
    adding them to the float32 parameters may round either way, in
    proportion to the tensor's size. Twenty momentum steps compound both a
    little: four units of each is the bound."""
    import numpy as np

    eps = {"float32": np.finfo(np.float32).eps, "float16": np.finfo(np.float16).eps,
           "bfloat16": 2.0 ** -7}[reduce_dtype]
    bound = 4 * (eps * np.abs(gloo - before).max()
                 + np.finfo(np.float32).eps * np.abs(gloo).max())
    return np.abs(ours - gloo).max() <= bound


@pytest.mark.parametrize("setting,world", [
    ("avg", 2), ("avg", 4), ("sum", 2), ("sum", 4), ("bf16", 2), ("bf16", 4),
    ("fp16", 2), ("fp16", 4), ("premul", 2), ("premul", 4), ("hsdp", 4)])
def test_fsdp2_trains_as_on_gloo(setting, world):
    results = run_ranks(world, fsdp_job, setting)
    runs, calls = results[0]
    for backend in ("orbel", "gloo"):
        reductions = FSDP_OPS[setting].get(backend, FSDP_OPS[setting]["orbel"])
        assert {c for c in calls if c[0] == backend} == {
            (backend, *c) for c in reductions | {("all_gather_single", None)}}
    def same(a, b):
        return a.keys() == b.keys() and all(a[k].tobytes() == b[k].tobytes() for k in a)

    for rank, (other, _) in enumerate(results):
        for backend in ("orbel", "gloo"):
            assert same(other[backend][1], runs[backend][1]), \
                f"rank {rank} holds other full parameters than rank 0 on {backend}"
    (ours_before, ours), (gloo_before, gloo) = runs["orbel"], runs["gloo"]
    assert same(ours_before, gloo_before)
    for name in ours:
        assert ours[name].tobytes() != ours_before[name].tobytes(), f"{name} did not train"
        largest = abs(ours[name] - gloo[name]).max()
        if world == 2 or setting == "hsdp":
            # A sum of two is the same whatever the order (HSDP on four
            # ranks sums pairs, twice): the same bits.
            assert ours[name].tobytes() == gloo[name].tobytes(), \
                f"{name}: largest difference {largest}"
        else:
            reduce_dtype = {"bf16": "bfloat16", "fp16": "float16"}.get(setting, "float32")
            assert within_reordering(ours[name], gloo[name], gloo_before[name], reduce_dtype), \
                f"{name}: largest difference {largest}"
