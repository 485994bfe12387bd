"""Collects the JSON lines every benchmark peer wrote, prints one table per
rank count (median of the repeats, each peer's ratio to ours) and writes the
same as JSON."""
import argparse
import collections
import datetime
import json
import os
import statistics
import sys

PEERS = [("orbel", "ours"), ("python", "Python"), ("gloo", "Gloo"), ("mpi", "MPI"),
         ("ucx", "UCX"), ("ucx-e", "UCX -e")]
# Peers that run our own rows (the same keys as ours) rather than a peer's.
OUR_KEYS = ("orbel", "python")
CHECKPOINT = [("ckpt.orbel", "orbel_io writer (examples/python)"),
              ("ckpt.dcp", "torch.distributed.checkpoint FileSystemWriter"),
              ("ckpt.plain", "plain sequential write + fsync (rank 0)")]

LEGEND = [
    "us: microseconds per call of back-to-back calls, timed on rank 0 between two "
    "barriers of the same library (so it covers the slowest rank); lower is better.",
    "p2p latency rows: one-way latency, i.e. half a ping-pong round trip between "
    "ranks 0 and 1. p2p bandwidth rows: GB/s (1e9 bytes/s) of one-way streaming of "
    "blocking sends from rank 0 to rank 1; higher is better. Other ranks wait in the "
    "barrier meanwhile.",
    "÷ours: the peer's figure divided by ours (us rows: above 1 = the peer is slower; "
    "GB/s rows: above 1 = the peer is faster).",
    "ours: IOContext members, or the ProcessGroupUCX where the row says PG; both "
    "barrier and both p2p rows compare against the same peer figure.",
    "Python: the same IOContext members called from Python through the orbel_io "
    "package (bytearray buffers; broadcast_bytes and gather_bytes return new bytes "
    "objects, received straight into them; the pointer-form rows are "
    "broadcast_bytes_into and gather_bytes_into, into a buffer kept across calls); "
    "IOContext rows only.",
    "Gloo: torch.distributed from Python (its call overhead included), TCP on lo; "
    "broadcast = size, then payload; gather = all_gather of sizes, then gather "
    "padded to the longest.",
    "MPI: Open MPI (shared memory between the ranks); MPI_Send/MPI_Recv, MPI_Bcast of "
    "size then payload, MPI_Gather of sizes then MPI_Gatherv, MPI_Allreduce, MPI_Barrier.",
    "UCX: ucx_perftest tag_lat (one-way latency) or tag_bw (with its own window of "
    "non-blocking sends) between two processes, whatever the rank count; "
    "point-to-point rows only.",
    "UCX -e: raw UCX, error handling: the same ucx_perftest runs with endpoints that "
    "report a failed peer (-e), as the process group's are, and the settings its worker "
    "applies (UCX_MM_ERROR_HANDLING=y, so shared memory stays usable with such "
    "endpoints; UCX_KEEPALIVE_INTERVAL=1s): the like-for-like floor for our "
    "point-to-point rows.",
    "Receivers keep their buffers across calls where the API allows; our "
    "gather_bytes returns a new vector per call by design.",
    "sync rows: each rank rewrites one 4 KiB block of its own file before every "
    "sync; agreed = fsync, then an 8-byte SUM all-reduce of the failure flag.",
]


def human(size):
    for unit, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale and size % scale == 0:
            return f"{size // scale} {unit}"
    return f"{size} B"


def sizes_of(data, prefix):
    found = set()
    for (_, _, key) in data:
        if key.startswith(prefix) and key[len(prefix):].isdigit():
            found.add(int(key[len(prefix):]))
    return sorted(found)


def row_plan(data, p2p_units):
    """(label, our key, peers' key) in table order."""
    rows = [("barrier: IOContext::barrier", "barrier.ctx", "barrier"),
            ("barrier: process group barrier()", "barrier.pg", "barrier")]
    p2p_sizes = set(sizes_of(data, "p2p.bytes.")) | set(sizes_of(data, "p2p."))
    for s in sorted(p2p_sizes):
        what = "bandwidth" if p2p_units.get(s) == "GB/s" else "one-way latency"
        rows.append((f"p2p {human(s)} {what}: send_bytes/recv_bytes",
                     f"p2p.bytes.{s}", f"p2p.{s}"))
        rows.append((f"p2p {human(s)} {what}: PG send/recv, preallocated",
                     f"p2p.pg.{s}", f"p2p.{s}"))
    for s in sizes_of(data, "bcast."):
        rows.append((f"broadcast_bytes {human(s)} (size, then payload)", f"bcast.{s}", f"bcast.{s}"))
    for s in sizes_of(data, "gather."):
        rows.append((f"gather_bytes {human(s)} per rank (sizes, then payloads)",
                     f"gather.{s}", f"gather.{s}"))
    for s in sizes_of(data, "bcast.placed."):
        rows.append((f"broadcast_bytes {human(s)}, pointer form / Python _into",
                     f"bcast.placed.{s}", f"bcast.{s}"))
    for s in sizes_of(data, "gather.placed."):
        rows.append((f"gather_bytes {human(s)} per rank, pointer form / Python _into",
                     f"gather.placed.{s}", f"gather.{s}"))
    rows.append(("all-reduce 8 B SUM (PG allreduce)", "allreduce.8", "allreduce.8"))
    rows.append(("sync_file: fsync + agreed 8 B SUM", "sync.agreed", "sync.agreed"))
    rows.append(("bare fsync of the same file", "sync.fsync", "sync.fsync"))
    return rows


def fmt(v):
    if v is None:
        return "-"
    if v >= 100:
        return f"{v:.0f}"
    if v >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}" if v >= 0.1 else f"{v:.3f}"


def fmt_ratio(r):
    if not r:
        return ""
    return f"{r:.0f}" if r >= 100 else f"{r:.3g}"


def load(paths):
    samples = collections.defaultdict(list)  # (peer, ranks, key) -> values
    sizes = {}  # (ranks, key) -> bytes, for the checkpoint rows
    units, idle = {}, collections.defaultdict(lambda: collections.defaultdict(list))
    for path in paths:
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for line in f:
                if not line.strip():
                    continue
                rec = json.loads(line)
                if rec["key"] == "idle":
                    idle[(rec["peer"], rec["ranks"])][rec["repeat"]].append(rec)
                    continue
                samples[(rec["peer"], rec["ranks"], rec["key"])].append(rec["value"])
                units[(rec["ranks"], rec["key"])] = rec["unit"]
                sizes[(rec["ranks"], rec["key"])] = rec.get("size", 0)
    return samples, units, idle, sizes


def build_table(ranks, samples, units):
    data = {k: v for k, v in samples.items() if k[1] == ranks}
    p2p_units = {}  # size -> "us" (latency) or "GB/s" (bandwidth), from any column
    for (_, _, key) in data:
        if key.startswith("p2p.") and key.rsplit(".", 1)[1].isdigit():
            p2p_units[int(key.rsplit(".", 1)[1])] = units[(ranks, key)]
    rows = []
    for label, ours_key, peer_key in row_plan(data, p2p_units):
        row = {"label": label, "key": ours_key, "values": {}, "ratios": {}, "samples": {}}
        for peer, _ in PEERS:
            key = ours_key if peer in OUR_KEYS else peer_key
            vals = data.get((peer, ranks, key))
            if vals:
                row["values"][peer] = statistics.median(vals)
                row["samples"][peer] = vals
                row["unit"] = units[(ranks, key)]
        ours = row["values"].get("orbel")
        for peer, v in row["values"].items():
            if peer != "orbel" and ours:
                row["ratios"][peer] = v / ours
        if row["values"]:
            rows.append(row)
    return rows


def idle_figures(ranks, idle):
    out = {}
    for (peer, r), by_repeat in idle.items():
        if r != ranks:
            continue
        # Mean over the waiting ranks of one repeat, median over repeats.
        cpu = statistics.median(statistics.mean(x["cpu_ms"] for x in recs)
                                for recs in by_repeat.values())
        wall = statistics.median(statistics.mean(x["wall_ms"] for x in recs)
                                 for recs in by_repeat.values())
        out[peer] = {"cpu_ms": cpu, "wall_ms": wall}
    return out


def python_overhead(rows):
    """What the Python call adds to each microsecond row: Python - C++."""
    out = {}
    for row in rows:
        ours, py = row["values"].get("orbel"), row["values"].get("python")
        if row.get("unit") == "us" and ours is not None and py is not None:
            out[row["label"]] = py - ours
    return out


def checkpoint_figures(ranks, samples, sizes):
    out = []
    for key, label in CHECKPOINT:
        vals = samples.get(("ckpt", ranks, key))
        if vals:
            seconds = statistics.median(vals)
            size = sizes[(ranks, key)]
            out.append({"key": key, "label": label, "seconds": seconds, "bytes": size,
                        "GB/s": size / seconds / 1e9, "samples": vals})
    return out


def print_checkpoint(ranks, figures, repeats):
    size = figures[0]["bytes"]
    print(f"\nCheckpoint save of one {size / (1 << 20):.1f} MiB sharded state_dict from "
          f"{ranks} ranks, same disk, median of {repeats} repeat(s):")
    base = next((f["seconds"] for f in figures if f["key"] == "ckpt.orbel"), None)
    for f in figures:
        ratio = f"{f['seconds'] / base:6.2f}x orbel_io's time" if base else ""
        print(f"  {f['label']:<48} {f['seconds']:8.3f} s {f['GB/s']:7.2f} GB/s  {ratio}")


def print_table(ranks, rows, repeats, status):
    head = f"{'row':<58} {'unit':<5} {'ours':>9}"
    for _, name in PEERS[1:]:
        head += f" {name:>9} {'÷ours':>7}"
    print(f"\n== {ranks} ranks on 127.0.0.1, median of {repeats} repeat(s) ==")
    print(head)
    print("-" * len(head))
    for row in rows:
        ours = row["values"].get("orbel")
        ours_cell = fmt(ours) if ours is not None else status.get("orbel", "-")
        line = f"{row['label']:<58} {row.get('unit', ''):<5} {ours_cell:>9}"
        for peer, _ in PEERS[1:]:
            v = row["values"].get(peer)
            cell = fmt(v) if v is not None else status.get(peer, "-")
            ratio = row["ratios"].get(peer)
            line += f" {cell:>9} {fmt_ratio(ratio):>7}"
        print(line)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("inputs", nargs="+", help="JSON-lines files written by the peers")
    p.add_argument("--ranks", type=int, nargs="+", required=True)
    p.add_argument("--repeats", type=int, required=True)
    p.add_argument("--json", required=True, help="where to write the results")
    p.add_argument("--mode", default="full")
    p.add_argument("--idle-ms", type=int, default=0)
    p.add_argument("--note", action="append", default=[])
    p.add_argument("--status", action="append", default=[],
                   help="PEER=WORD for a column that did not run (skipped, FAILED)")
    args = p.parse_args()

    status = dict(s.split("=", 1) for s in args.status)
    samples, units, idle, sizes = load(args.inputs)
    result = {"generated": datetime.datetime.now().isoformat(timespec="seconds"),
              "mode": args.mode, "repeats": args.repeats,
              "columns": {peer: name for peer, name in PEERS},
              "status": status, "legend": LEGEND, "notes": args.note, "tables": []}
    for ranks in args.ranks:
        rows = build_table(ranks, samples, units)
        print_table(ranks, rows, args.repeats, status)
        table = {"ranks": ranks, "rows": rows}
        overhead = python_overhead(rows)
        if overhead:
            table["python_overhead_us"] = overhead
            print("\nWhat the Python call adds (Python - ours, us per call):")
            for label, d in overhead.items():
                print(f"  {label:<58} {d:+8.2f}")
        ckpt = checkpoint_figures(ranks, samples, sizes)
        if ckpt:
            table["checkpoint"] = ckpt
            print_checkpoint(ranks, ckpt, len(ckpt[0]["samples"]))
        figures = idle_figures(ranks, idle)
        if figures:
            table["idle_cpu"] = {"sleep_ms": args.idle_ms, "values": figures}
            print(f"\nCPU time of a rank waiting in a barrier while rank 0 sleeps "
                  f"{args.idle_ms} ms ({ranks} ranks; user+sys of the whole process, "
                  f"mean over the waiting ranks):")
            for peer, name in PEERS:
                f = figures.get(peer)
                if f:
                    share = 100 * f["cpu_ms"] / f["wall_ms"] if f["wall_ms"] else 0
                    print(f"  {name:<5} {f['cpu_ms']:8.1f} ms CPU in {f['wall_ms']:7.1f} ms "
                          f"of waiting ({share:.1f}% of one core)")
        result["tables"].append(table)
    print("\nHow to read it:")
    for line in LEGEND:
        print(f"  - {line}")
    if args.note:
        print("\nThis run:")
        for n in args.note:
            print(f"  - {n}")
    with open(args.json, "w") as f:
        json.dump(result, f, indent=1)
    print(f"\nJSON: {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
