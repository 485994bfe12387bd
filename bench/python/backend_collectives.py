"""Every collective through torch.distributed on backend "orbel" beside Gloo,
in the same processes over the same store, and beside Open MPI (the
matching MPI call, bench/mpi/collectives_mpi.c) when its program is given;
then one CPU DistributedDataParallel training step on each backend. The
same calls on our process group from C++ (bench/orbel/backend_collectives.cpp)
give the column to hold against Open MPI's C calls: the Python columns pay
torch's dispatch, tens of microseconds per call.

SIZE is the whole buffer in bytes: what broadcast and all_reduce move,
what all_gather gathers and reduce_scatter scatters, what all_to_all
exchanges and gather collects; each rank contributes SIZE / ranks where
the call is made of parts. Reductions are float32 sums. A row's time is
the median over repeats of the mean per call over ITERS calls, measured on
rank 0 between barriers, so it covers the slowest rank. Ranks are pinned
one per core, as in the other benchmarks.

usage: backend_collectives.py [--ranks "2 4"] [--sizes 8,65536,...]
                              [--repeats N] [--mpi PROGRAM] [--cpp PROGRAM]
                              [--passes N] [--copy-paths PROGRAM] [--smoke]
                              [--json FILE]

The C++ and Open MPI columns come from --passes runs of each program (5
by default), in turn; a row is the median over them. With --copy-paths,
each pass first records a cache line's round trip between the ranks' cores.

With --torchrun the process is one rank of a job that torchrun launched
(on one node or several): the ranks meet through torchrun's environment,
and rank 0 prints the table, with C++ and Open MPI columns read from the
rows those programs printed (--cpp-rows FILE, --mpi-rows FILE) for the same
placement of ranks; scripts/two-nodes --only bench runs it that way.
"""
import argparse
import json
import multiprocessing
import os
import shutil
import statistics
import subprocess
import sys
import time
import warnings
from datetime import timedelta

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "python"))

OPS = ["broadcast", "all_reduce", "all_gather", "reduce_scatter", "all_to_all", "gather",
       "scatter", "barrier"]


def iterations(size, smoke):
    if smoke:
        return 3
    return max(3, min(2000, (256 << 20) // max(size, 1) // 8))


def make_call(op, size, world, rank, group):
    import torch
    import torch.distributed as dist

    part = max(size // world, 1)
    if op == "barrier":
        return lambda: dist.barrier(group=group)
    if op == "broadcast":
        t = torch.zeros(size, dtype=torch.uint8)
        return lambda: dist.broadcast(t, 0, group=group)
    if op == "all_reduce":
        t = torch.ones(max(size // 4, 1))
        return lambda: dist.all_reduce(t, group=group)
    if op == "all_gather":
        src, out = torch.zeros(part, dtype=torch.uint8), torch.empty(part * world, dtype=torch.uint8)
        return lambda: dist.all_gather_into_tensor(out, src, group=group)
    if op == "reduce_scatter":
        n = max(size // 4 // world, 1)
        src, out = torch.ones(n * world), torch.empty(n)
        return lambda: dist.reduce_scatter_tensor(out, src, group=group)
    if op == "all_to_all":
        src, out = torch.zeros(part * world, dtype=torch.uint8), torch.empty(part * world,
                                                                            dtype=torch.uint8)
        return lambda: dist.all_to_all_single(out, src, group=group)
    if op == "gather":
        src = torch.zeros(part, dtype=torch.uint8)
        outs = [torch.empty(part, dtype=torch.uint8) for _ in range(world)] if rank == 0 else None
        return lambda: dist.gather(src, outs, 0, group=group)
    if op == "scatter":
        out = torch.empty(part, dtype=torch.uint8)
        parts = [torch.zeros(part, dtype=torch.uint8) for _ in range(world)] if rank == 0 else None
        return lambda: dist.scatter(out, parts, 0, group=group)
    raise ValueError(op)


def timed(call, iters, group):
    import torch.distributed as dist

    call()
    dist.barrier(group=group)
    start = time.perf_counter()
    for _ in range(iters):
        call()
    dist.barrier(group=group)
    return (time.perf_counter() - start) / iters


def ddp_step_seconds(group, steps, rank):
    import torch
    from torch.nn.parallel import DistributedDataParallel

    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(1024, 1024), torch.nn.ReLU(),
                                torch.nn.Linear(1024, 1024), torch.nn.ReLU(),
                                torch.nn.Linear(1024, 1024))  # 3.1 M parameters
    ddp = DistributedDataParallel(model, process_group=group)
    opt = torch.optim.SGD(ddp.parameters(), lr=0.01)
    x = torch.randn(32, 1024, generator=torch.Generator().manual_seed(rank))

    def step():
        opt.zero_grad()
        ddp(x).square().mean().backward()
        opt.step()

    step()
    times = []
    for _ in range(steps):
        start = time.perf_counter()
        step()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def measure(rank, world, sizes, repeats, smoke):
    """(rows, ddp) of this rank, in a default process group already made."""
    import torch
    import torch.distributed as dist

    import orbel_io  # noqa: F401 - registers the backend

    warnings.simplefilter("ignore", FutureWarning)  # torch's renames, once per call
    # By the global rank: ranks on emulated nodes share this machine's cores.
    os.sched_setaffinity(0, {rank % os.cpu_count()})
    torch.set_num_threads(1)
    groups = {"orbel": dist.new_group(backend="orbel"), "gloo": dist.new_group(backend="gloo")}
    rows = []
    for op in OPS:
        for size in ([0] if op == "barrier" else sizes):
            iters = iterations(size, smoke)
            calls = {name: make_call(op, size, world, rank, g) for name, g in groups.items()}
            per = {name: [] for name in groups}
            for _ in range(repeats):
                for name, g in groups.items():  # in turn, so drift hits both
                    per[name].append(timed(calls[name], iters, g))
            rows.append({"op": op, "size": size,
                         **{name: statistics.median(v) for name, v in per.items()}})
    ddp = {name: ddp_step_seconds(g, 3 if smoke else 20, rank) for name, g in groups.items()}
    return rows, ddp


def rank_main(rank, world, port, sizes, repeats, smoke, results):
    import torch.distributed as dist

    store = dist.TCPStore("127.0.0.1", port, world, is_master=rank == 0,
                          timeout=timedelta(seconds=120), wait_for_workers=False)
    dist.init_process_group("gloo", store=store, rank=rank, world_size=world)
    rows, ddp = measure(rank, world, sizes, repeats, smoke)
    dist.destroy_process_group()
    if rank == 0:
        results.put((rows, ddp))


def run_world(world, sizes, repeats, smoke):
    from ranks import free_port

    ctx = multiprocessing.get_context("spawn")
    results = ctx.Queue()
    port = free_port()
    procs = [ctx.Process(target=rank_main, args=(r, world, port, sizes, repeats, smoke, results))
             for r in range(world)]
    for p in procs:
        p.start()
    rows, ddp = results.get(timeout=3600)
    for p in procs:
        p.join(60)
        if p.exitcode != 0:
            raise SystemExit(f"rank exited with {p.exitcode}")
    return rows, ddp


def run_mpi(program, world, sizes, repeats, smoke):
    """{(op, size): seconds} from the MPI program, or {} without one."""
    if not program or not shutil.which("mpirun"):
        return {}
    cmd = ["mpirun", "--mca", "btl_tcp_if_include", "lo", "--mca", "oob_tcp_if_include", "lo"]
    if os.getuid() == 0:
        cmd.append("--allow-run-as-root")
    # One rank per core, as ours; more ranks than cores share them.
    cmd += (["--bind-to", "core"] if world <= os.cpu_count()
            else ["--oversubscribe", "--bind-to", "none"])
    cmd += ["-np", str(world), program, ",".join(map(str, sizes)), str(repeats),
            "1" if smoke else "0"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        print(f"mpi: {' '.join(cmd)} failed:\n{out.stderr[-2000:]}", file=sys.stderr)
        return {}
    return parse_rows(out.stdout)


def parse_rows(text):
    found = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] in OPS:
            found[(parts[0], int(parts[1]))] = float(parts[2])
    return found


def run_cpp(program, world, sizes, repeats, smoke):
    """{(op, size): seconds} from our C++ program, one process per rank, pinned
    as the Python ranks are; {} without one."""
    if not program:
        return {}
    from ranks import free_port

    port = free_port()
    args = [",".join(map(str, sizes)), str(repeats), "1" if smoke else "0"]
    procs = []
    for rank in range(world):
        core = {rank % os.cpu_count()}
        procs.append(subprocess.Popen(
            [program, str(rank), str(world), str(port)] + args, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True,
            preexec_fn=lambda core=core: os.sched_setaffinity(0, core)))
    outputs = [p.communicate(timeout=3600) for p in procs]
    if any(p.returncode != 0 for p in procs):
        errors = "".join(err for _, err in outputs)
        print(f"cpp: {program} failed:\n{errors[-2000:]}", file=sys.stderr)
        return {}
    return parse_rows(outputs[0][0])


def core_round_trips(program, world):
    """{"A-B": ns}: a cache line's round trip between each two of the cores
    that ranks 0 .. world-1 are pinned to (the first four), by
    bench/copy/copy_paths.c. Which pairs are near (a shared cache) and which
    far moves the small rows by up to 2 times, and on virtual machines it
    changes over minutes: each pass records it."""
    found = {}
    cores = min(world, 4, os.cpu_count() or 1)
    for a in range(cores):
        for b in range(a + 1, cores):
            out = subprocess.run([program, "--cores", f"{a},{b}", "--round-trip-only"],
                                 capture_output=True, text=True, timeout=60)
            words = out.stdout.split()
            if out.returncode == 0 and len(words) >= 2 and words[-1] == "ns":
                found[f"{a}-{b}"] = float(words[-2])
    return found


def run_columns(opt, world, sizes):
    """(mpi, cpp, placement) rows: each program run `opt.passes` times, the
    two in turn and in mirrored order (MPI, ours, ours, MPI, ...), so that
    this machine's drift between runs falls on both; a row is the median
    over the passes. `placement` lists the cores' round trips before each
    pass (with --copy-paths)."""
    found = {"mpi": [], "cpp": []}
    placement = []
    runs = {"mpi": lambda: run_mpi(opt.mpi, world, sizes, opt.repeats, opt.smoke),
            "cpp": lambda: run_cpp(opt.cpp, world, sizes, opt.repeats, opt.smoke)}
    for n in range(opt.passes):
        if opt.copy_paths and (opt.mpi or opt.cpp):
            placement.append(core_round_trips(opt.copy_paths, world))
        for name in (("mpi", "cpp") if n % 2 == 0 else ("cpp", "mpi")):
            rows = runs[name]()
            if rows:
                found[name].append(rows)

    def median_rows(passes):
        keys = set().union(*passes) if passes else set()
        return {k: statistics.median(p[k] for p in passes if k in p) for k in keys}

    return median_rows(found["mpi"]), median_rows(found["cpp"]), placement


def show(world, rows, ddp, mpi, cpp, where="", placement=()):
    print(f"\n## {world} ranks{where} (µs per call; ratio = peer / ours, above 1 means ours "
          "is faster)\n")
    print("Python columns through torch.distributed; C++ and Open MPI columns "
          "are direct calls.\n")
    print("| op | size | ours (Python) | Gloo (Python) | Gloo/ours | ours (C++) | Open MPI | "
          "MPI/ours (C++) | ours C++ GB/s | MPI GB/s |")
    print("|---|---|---|---|---|---|---|---|---|---|")

    def us(x):
        return "" if x is None else f"{x * 1e6:.1f}"

    def gbps(size, x):
        return f"{size / x / 1e9:.2f}" if x and size >= 1 << 20 else ""

    for row in rows:
        ours, gloo = row["orbel"], row["gloo"]
        key = (row["op"], row["size"])
        m, c = mpi.get(key), cpp.get(key)
        ratio = f"{m / c:.2f}" if m is not None and c else ""
        print(f"| {row['op']} | {row['size']} | {us(ours)} | {us(gloo)} | {gloo / ours:.2f} | "
              f"{us(c)} | {us(m)} | {ratio} | {gbps(row['size'], c)} | "
              f"{gbps(row['size'], m)} |")
    print(f"\nDDP step (3.1 M parameters, batch 32): ours {ddp['orbel'] * 1e3:.2f} ms, "
          f"Gloo {ddp['gloo'] * 1e3:.2f} ms (Gloo/ours {ddp['gloo'] / ddp['orbel']:.2f})")
    if placement:
        trips = ", ".join(f"{pair}: " + " ".join(f"{p[pair]:.0f}" for p in placement if pair in p)
                          for pair in placement[0])
        print(f"\nCores' cache-line round trip before each pass, ns ({trips}); about 150 "
              "means the two share a cache, about 500 that they do not.")


def as_json(rows, ddp, mpi, cpp, placement=()):
    return {"rows": rows, "ddp": ddp, "placement": list(placement),
            **{name: [{"op": k[0], "size": k[1], "seconds": v} for k, v in found.items()]
               for name, found in (("mpi", mpi), ("cpp", cpp))}}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ranks", default="2 4")
    parser.add_argument("--sizes", default="8,65536,1048576,67108864")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--mpi", help="the collectives_mpi program")
    parser.add_argument("--cpp", help="our orbel_collectives program")
    parser.add_argument("--passes", type=int, default=5,
                        help="runs of each program, in turn, for the C++ and MPI columns")
    parser.add_argument("--copy-paths",
                        help="the orbel_copy_paths program: records how far apart the cores are")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one repeat, 2 ranks")
    parser.add_argument("--json")
    parser.add_argument("--torchrun", action="store_true",
                        help="run as one rank of a torchrun job (see above)")
    parser.add_argument("--cpp-rows", help="with --torchrun: rows that our C++ program printed")
    parser.add_argument("--mpi-rows", help="with --torchrun: rows that the MPI program printed")
    parser.add_argument("--where", default="", help="with --torchrun: said after the rank count")
    opt = parser.parse_args(argv)
    if opt.torchrun:
        torchrun_main(opt)
        return
    if opt.smoke:
        opt.ranks, opt.sizes, opt.repeats, opt.passes = "2", "8,65536", 1, 1
    sizes = [int(s) for s in opt.sizes.split(",")]
    everything = {}
    for world in map(int, opt.ranks.split()):
        rows, ddp = run_world(world, sizes, opt.repeats, opt.smoke)
        mpi, cpp, placement = run_columns(opt, world, sizes)
        show(world, rows, ddp, mpi, cpp, placement=placement)
        everything[world] = as_json(rows, ddp, mpi, cpp, placement)
    if opt.json:
        with open(opt.json, "w") as f:
            json.dump(everything, f, indent=1)


def torchrun_main(opt):
    import torch.distributed as dist

    if opt.smoke:
        opt.sizes, opt.repeats = "8,65536", 1
    sizes = [int(s) for s in opt.sizes.split(",")]
    dist.init_process_group("gloo", timeout=timedelta(seconds=300))
    rank, world = dist.get_rank(), dist.get_world_size()
    rows, ddp = measure(rank, world, sizes, opt.repeats, opt.smoke)
    dist.destroy_process_group()
    if rank != 0:
        return

    def read(path):
        if not path:
            return {}
        with open(path) as f:
            return parse_rows(f.read())

    mpi, cpp = read(opt.mpi_rows), read(opt.cpp_rows)
    where = f" {opt.where}" if opt.where else ""
    show(world, rows, ddp, mpi, cpp, where)
    if opt.json:
        with open(opt.json, "w") as f:
            json.dump({world: as_json(rows, ddp, mpi, cpp)}, f, indent=1)


if __name__ == "__main__":
    main()
