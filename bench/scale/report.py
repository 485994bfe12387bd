"""Reads the JSON lines orbel_scale wrote (one per rank and per store client),
prints the start-up table per rank count, transport and library, the store
server's throughput, and a projection to large rank counts from those
figures; writes the same as JSON. No figure is checked here."""
import argparse
import collections
import datetime
import json
import math
import statistics
import sys

PROJECT_TO = (1024, 4096, 16384)


def load(path):
    startup = collections.defaultdict(lambda: collections.defaultdict(list))
    store = collections.defaultdict(list)
    libraries = {}
    with open(path) as f:
        for line in f:
            if not line.strip():
                continue
            rec = json.loads(line)
            if rec["kind"] == "startup":
                key = (rec["label"], rec["transport"], rec["ranks"])
                startup[key][rec["repeat"]].append(rec)
                if rec["rank"] == 0:
                    libraries.setdefault(rec["label"], set()).add(rec["liborbel_io"])
            elif rec["kind"] == "store":
                store[(rec["op"], rec["clients"])].append(rec)
    return startup, store, libraries


def one_repeat(recs, n):
    """The figures of one run of n ranks (times in seconds)."""
    if len(recs) != n:
        raise ValueError(f"{len(recs)} of {n} ranks reported")
    by_rank = {r["rank"]: r for r in recs}
    others = [by_rank[r] for r in range(1, n)]

    def last(field):
        return max(r[field] for r in recs)

    def counts(r, field):
        return r["store_startup"][field]

    def kind(r, name):
        return r["store_startup"]["by_kind"].get(name, 0)

    def classes(r):
        """The three kinds of store work the model costs apiece: gets,
        keys read by multiGet, everything else (one request each)."""
        get, mget = kind(r, "get"), kind(r, "multiGet")
        return {"get": get, "mget": mget, "other": counts(r, "total") - get - mget,
                # reads of anything but a peer's address
                "reads_besides_addresses": get + mget - counts(r, "addresses")}

    mine = {k: statistics.mean(classes(r)[k] for r in others) for k in classes(others[0])}
    root = classes(by_rank[0])
    return {
        "construct_median_s": statistics.median(r["construct_end_s"] for r in recs),
        "construct_last_s": last("construct_end_s"),
        # From the last rank entering to the last rank leaving.
        "barrier_s": last("barrier_end_s") - last("construct_end_s"),
        "bcast_s": last("bcast_end_s") - last("bcast_start_s"),
        "gather_s": last("gather_end_s") - last("gather_start_s"),
        "construct_cpu_mean_s": statistics.mean(r["construct_cpu_s"] for r in recs),
        "ops_nonroot_max": max(counts(r, "total") for r in others),
        "ops_nonroot_mean": statistics.mean(counts(r, "total") for r in others),
        "ops_root": counts(by_rank[0], "total"),
        **{f"{k}_nonroot_mean": v for k, v in mine.items()},
        **{f"{k}_root": v for k, v in root.items()},
        "ep_nonroot_max": max(counts(r, "addresses") for r in others),
        "ep_nonroot_mean": statistics.mean(counts(r, "addresses") for r in others),
        "ep_root": counts(by_rank[0], "addresses"),
        "ep_after_gather_root": by_rank[0]["store_end"]["addresses"],
        "ops_by_kind_root": by_rank[0]["store_startup"]["by_kind"],
        "ops_by_kind_rank1": by_rank[1]["store_startup"]["by_kind"],
        # (endpoints, CPU seconds) of every rank, for the per-endpoint cost.
        "cpu_points": [(r["store_construct"]["addresses"], r["construct_cpu_s"]) for r in recs],
    }


def summarize(startup):
    rows = []
    for (label, transport, n), by_repeat in sorted(startup.items()):
        reps = [one_repeat(recs, n) for _, recs in sorted(by_repeat.items())]
        row = {"label": label, "transport": transport, "ranks": n, "repeats": len(reps)}
        for field in reps[0]:
            if field.startswith("ops_by_kind"):
                row[field] = reps[0][field]
            elif field == "cpu_points":
                row[field] = [p for rep in reps for p in rep[field]]
            else:
                row[field] = statistics.median(rep[field] for rep in reps)
        rows.append(row)
    return rows


def store_rates(store):
    out = []
    for (op, k), recs in sorted(store.items()):
        seconds = statistics.mean(r["seconds"] for r in recs)
        out.append({"op": op, "clients": k,
                    "keys_per_s": sum(r["keys"] for r in recs) / seconds,
                    "calls_per_s": sum(r["calls"] for r in recs) / seconds})
    return out


# Curves a count per rank may follow; coefficients of log2 N and N stay >= 0.
BASES = [("a", [lambda n: 1.0]),
         ("a + b*log2(N)", [lambda n: 1.0, lambda n: math.log2(n)]),
         ("a + c*N", [lambda n: 1.0, lambda n: float(n)]),
         ("a + b*log2(N) + c*N", [lambda n: 1.0, lambda n: math.log2(n), lambda n: float(n)])]


def solve(a, b):
    """Gaussian elimination with partial pivoting; None when singular."""
    m = len(b)
    a = [row[:] + [b[i]] for i, row in enumerate(a)]
    for col in range(m):
        piv = max(range(col, m), key=lambda r: abs(a[r][col]))
        if abs(a[piv][col]) < 1e-12:
            return None
        a[col], a[piv] = a[piv], a[col]
        for r in range(m):
            if r != col:
                f = a[r][col] / a[col][col]
                a[r] = [x - f * y for x, y in zip(a[r], a[col])]
    return [a[i][m] / a[i][i] for i in range(m)]


def fit(points):
    """Least squares over the curves above: the fewest terms that follow the
    points within 2% (else the closest); with only two rank counts log2 N
    and N both fit exactly, and N (the faster growth) is taken."""
    ns = sorted({n for n, _ in points})
    mean_y = statistics.mean(y for _, y in points) or 1.0
    candidates = []
    for name, basis in BASES:
        if len(basis) > len(ns):
            continue
        ata = [[sum(f(n) * g(n) for n, _ in points) for g in basis] for f in basis]
        aty = [sum(f(n) * y for n, y in points) for f in basis]
        coef = solve(ata, aty)
        if coef is None or any(c < -1e-9 for c in coef[1:]):
            continue
        sse = sum((sum(c * f(n) for c, f in zip(coef, basis)) - y) ** 2 for n, y in points)
        rms = math.sqrt(sse / len(points))
        candidates.append((len(basis), rms, name, coef, basis))
    def closest(cands):
        # Equal fits (two rank counts fit any two-term curve): take N.
        least = min(c[1] for c in cands)
        near = [c for c in cands if c[1] <= least * (1 + 1e-6) + 1e-9]
        return min(near, key=lambda c: (c[0], "c*N" not in c[2]))

    good = [c for c in candidates if c[1] <= max(0.02 * abs(mean_y), 0.5)]
    if good:
        fewest = min(c[0] for c in good)
        best = closest([c for c in good if c[0] == fewest])
    else:
        best = closest(candidates)
    _, rms, name, coef, basis = best
    letters = ["a", "b", "c"] if "log2" in name else ["a", "c"]
    terms = dict(zip(letters, coef))
    return {"form": name, "coef": terms, "rms": rms,
            "eval": (lambda n, coef=coef, basis=basis: sum(c * f(n) for c, f in zip(coef, basis)))}


def describe(f):
    parts = ", ".join(f"{k}={v:.4g}" for k, v in f["coef"].items())
    return f"{f['form']} ({parts}; rms {f['rms']:.3g})"


def linear(points):
    """y = a + c*x by least squares; c = 0 when x never varies."""
    xs = [x for x, _ in points]
    ys = [y for _, y in points]
    mx, my = statistics.mean(xs), statistics.mean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    c = sum((x - mx) * (y - my) for x, y in points) / sxx if sxx > 0 else 0.0
    return my - c * mx, c


CLASSES = ("get", "mget", "other")


def model(rows, label, transport, rates):
    """The start-up model of one library on one transport, fitted to the
    measured rank counts."""
    mine = [r for r in rows if r["label"] == label and r["transport"] == transport]
    mine_all = [r for r in rows if r["label"] == label]  # counts do not depend on the transport
    if len({r["ranks"] for r in mine}) < 2:
        return None
    fits = {}
    for who in ("nonroot_mean", "root"):
        for k in CLASSES + ("reads_besides_addresses",):
            fits[f"{k}_{who}"] = fit([(r["ranks"], r[f"{k}_{who}"]) for r in mine_all])
    fits["ep_max"] = fit([(r["ranks"], max(r["ep_nonroot_max"], r["ep_root"])) for r in mine_all])
    fixed_s, per_ep_s = linear([p for r in mine for p in r["cpu_points"]])
    return {"label": label, "transport": transport, "rates": rates, "fits": fits,
            "fixed_s": max(fixed_s, 0.0), "per_endpoint_s": max(per_ep_s, 0.0)}


def project(m, n, all_to_all=False):
    f = lambda name: max(m["fits"][name]["eval"](n), 0.0)
    per = {}
    for who in ("nonroot_mean", "root"):
        if all_to_all:
            # Every rank gets N-1 addresses one by one and connects to N-1
            # peers, beside the other store work measured for this library.
            per[who] = {"get": (n - 1) + f(f"reads_besides_addresses_{who}"), "mget": 0.0,
                        "other": f(f"other_{who}")}
        else:
            per[who] = {k: f(f"{k}_{who}") for k in CLASSES}
    ep = n - 1 if all_to_all else f("ep_max")
    totals = {k: per["root"][k] + (n - 1) * per["nonroot_mean"][k] for k in CLASSES}
    store_s = sum(totals[k] / m["rates"][k] for k in CLASSES)
    ep_s = m["fixed_s"] + m["per_endpoint_s"] * ep
    return {"ranks": n, "ops_nonroot": sum(per["nonroot_mean"].values()),
            "ops_root": sum(per["root"].values()), "ops_total": sum(totals.values()),
            "ops_total_by_class": totals, "endpoints_per_rank": ep, "store_s": store_s,
            "endpoint_s": ep_s, "total_s": store_s + ep_s}


def ms(v):
    v *= 1e3
    return f"{v:.0f}" if v >= 100 else f"{v:.1f}" if v >= 1 else f"{v:.3f}"


def secs(v):
    return f"{v:.3g}"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("results")
    ap.add_argument("--json", required=True)
    ap.add_argument("--mode", default="full")
    ap.add_argument("--note", action="append", default=[])
    ap.add_argument("--project", default=" ".join(map(str, PROJECT_TO)))
    args = ap.parse_args()

    startup, store, libraries = load(args.results)
    if not startup:
        print("scale: no start-up figures were written", file=sys.stderr)
        return 1
    rows = summarize(startup)
    rates = store_rates(store)

    print("\n== Start-up, per rank count (median over repeats; times in ms from the common start) ==")
    head = (f"{'N':>4} {'transport':<9} {'libraries':<10} {'constr med':>10} {'constr last':>11} "
            f"{'barrier':>8} {'bcast 8B':>8} {'gather 8B':>9} {'ops rank>0 max/mean':>19} "
            f"{'ops rank0':>9} {'ep rank>0 max/mean':>18} {'ep rank0':>8}")
    print(head)
    print("-" * len(head))
    for r in sorted(rows, key=lambda r: (r["ranks"], r["transport"], r["label"])):
        print(f"{r['ranks']:>4} {r['transport']:<9} {r['label']:<10} "
              f"{ms(r['construct_median_s']):>10} {ms(r['construct_last_s']):>11} "
              f"{ms(r['barrier_s']):>8} {ms(r['bcast_s']):>8} {ms(r['gather_s']):>9} "
              f"{r['ops_nonroot_max']:>9.0f} / {r['ops_nonroot_mean']:<7.1f} {r['ops_root']:>9.0f} "
              f"{r['ep_nonroot_max']:>8.0f} / {r['ep_nonroot_mean']:<7.1f} {r['ep_root']:>8.0f}")
    for label, libs in sorted(libraries.items()):
        print(f"  libraries '{label}': liborbel_io.so from {', '.join(sorted(libs))}")
    print("  constr: IOContext constructor's return, from the start signal sent once every rank "
          "was connected to the store (median rank, last rank). barrier, bcast, gather: from the "
          "last rank entering to the last rank leaving (first call of each, so any connection "
          "it makes is in it). ops: store operations of a rank during construction + first "
          "barrier (multiGet/multiSet count one per key). ep: distinct peer addresses read = "
          "endpoints created in that time.")

    best = {}
    if rates:
        print("\n== Store server throughput (one TCPStore server, K client processes) ==")
        print(f"{'op':<12} {'K':>4} {'keys/s':>10} {'calls/s':>10}")
        for s in rates:
            print(f"{s['op']:<12} {s['clients']:>4} {s['keys_per_s']:>10.0f} {s['calls_per_s']:>10.0f}")
        for cls, op in (("get", "get"), ("mget", "multiGet"), ("other", "compareSet")):
            seen = [s["keys_per_s"] for s in rates if s["op"] == op]
            if seen:
                best[cls] = max(seen)

    projections, models = [], []
    if len(best) == len(CLASSES):
        targets = [int(x) for x in args.project.split()]
        print(f"\n== Projection to {', '.join(map(str, targets))} ranks ==")
        print("  T(N) = G/Rg + M/Rm + O/Ro + t0 + e*E(N)")
        print("    G, M, O: gets, keys read by multiGet, and every other store operation of the whole "
              "start-up (rank 0's + (N-1) x a non-root rank's, each fitted to the measured N), all "
              "served by one store server one at a time")
        print(f"    Rg = {best['get']:.0f} gets/s, Rm = {best['mget']:.0f} multiGet keys/s, "
              f"Ro = {best['other']:.0f} compareSets/s: the server's best measured throughput "
              "(every other operation costed as a compareSet, one request)")
        print("    E(N): endpoints of the busiest rank; t0 + e*E: a rank's CPU time in the constructor, "
              "fitted over every measured rank (ranks on cores of their own connect in parallel)")
        print("    all-to-all: the same with N-1 address gets and N-1 endpoints per rank, beside the "
              "other store operations measured for the library")
        print("  Store and endpoint times are added (no overlap assumed); the fits cannot see "
              "behaviour that only appears beyond the measured N.")
        for label in sorted({r["label"] for r in rows}):
            for transport in sorted({r["transport"] for r in rows}):
                m = model(rows, label, transport, best)
                if m is None:
                    continue
                fits = m["fits"]
                print(f"\n  '{label}' libraries, {transport}: t0 = {m['fixed_s'] * 1e3:.3g} ms, "
                      f"e = {m['per_endpoint_s'] * 1e6:.3g} us/endpoint, E = {describe(fits['ep_max'])}")
                for who, name in (("nonroot_mean", "a non-root rank"), ("root", "rank 0")):
                    print(f"    {name}: gets = {describe(fits['get_' + who])}; "
                          f"multiGet keys = {describe(fits['mget_' + who])}; "
                          f"other = {describe(fits['other_' + who])}")
                print(f"    {'N':>6} {'design':<11} {'ops/rank':>9} {'ops rank0':>9} {'store ops':>11} "
                      f"{'store s':>8} {'ep/rank':>8} {'ep s':>7} {'total s':>8}")
                for n in targets:
                    for design, a2a in (("measured", False), ("all-to-all", True)):
                        p = project(m, n, a2a)
                        p.update({"label": label, "transport": transport, "design": design})
                        projections.append(p)
                        print(f"    {n:>6} {design:<11} {p['ops_nonroot']:>9.1f} {p['ops_root']:>9.1f} "
                              f"{p['ops_total']:>11.0f} {secs(p['store_s']):>8} "
                              f"{p['endpoints_per_rank']:>8.0f} {secs(p['endpoint_s']):>7} "
                              f"{secs(p['total_s']):>8}")
                models.append({"label": label, "transport": transport,
                               "fits": {k: describe(v) for k, v in fits.items()},
                               "fixed_s": m["fixed_s"], "per_endpoint_s": m["per_endpoint_s"]})
    else:
        print("\nscale: store throughput of get, multiGet and compareSet missing, so no projection")

    for note in args.note:
        print(f"  note: {note}")
    for r in rows:
        r.pop("cpu_points")
    out = {"when": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
           "mode": args.mode, "rows": rows, "store": rates, "store_rates_used": best,
           "models": models, "projections": projections, "notes": args.note,
           "libraries": {k: sorted(v) for k, v in libraries.items()}}
    with open(args.json, "w") as f:
        json.dump(out, f, indent=1)
    print(f"\nscale: results in {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
