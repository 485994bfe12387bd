"""Backend "orbel" under what CPU jobs run on it: DistributedDataParallel
(bucketed all_reduce through work futures) against the same training on
Gloo, and torch.distributed.checkpoint with it as the default group."""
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
