"""What reading the commit record without trusting it costs: the record of
a state dict of --items small tensors (default 100,000), saved once with
SharedFileWriter in this process, read in turn by the restricted
unpickler SharedFileReader uses by default and by pickle's own (what
trust_pickles=True uses), in the same run, median of --repeats:

  read_record   the whole read: the file, its checksum, the unpickling,
                and the checks of every item's values (the same in both);
  unpickle      the unpickling alone, with the collector paused as
                read_record pauses it;
  before        pickle's own unpickler with the collector running, as
                read_record unpickled before it paused it (for scale).

Figures are printed side by side with their ratio, never judged.

    .venv/bin/python bench/python/record_unpickle.py [--items 100000] [--repeats 7] [--smoke]
"""
import argparse
import gc
import io
import os
import pickle
import shutil
import statistics
import sys
import tempfile
import time
import warnings


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--items", type=int, default=100_000, help="tensors in the state dict")
    p.add_argument("--repeats", type=int, default=7, help="runs of each, alternating")
    p.add_argument("--dir", default=None, help="where the checkpoint goes (default: a "
                   "temporary directory, removed after)")
    p.add_argument("--smoke", action="store_true", help="2,000 items, 3 repeats")
    opt = p.parse_args(argv)
    if opt.smoke:
        opt.items, opt.repeats = 2_000, 3
    return opt


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def paused(fn):
    def run():
        gc.disable()
        try:
            fn()
        finally:
            gc.enable()
    return run


def main(argv):
    opt = parse(argv)
    import torch
    import torch.distributed.checkpoint as dcp

    from orbel_io.checkpoint import SharedFileWriter, _format

    warnings.simplefilter("ignore")  # DCP warns about a single-process save
    top = opt.dir or tempfile.mkdtemp(prefix="orbel-record-")
    path = os.path.join(top, "ckpt")
    try:
        state = {f"layers.{i}.weight": torch.full((4,), float(i)) for i in range(opt.items)}
        start = time.perf_counter()
        dcp.save(state, storage_writer=SharedFileWriter(path), no_dist=True)
        saved = time.perf_counter() - start
        with open(os.path.join(path, _format.RECORD_NAME), "rb") as f:
            payload = f.read()[_format.RECORD_HEADER.size:]
        print(f"record of {opt.items:,} tensors: {len(payload) / 2**20:.1f} MiB "
              f"(saved in {saved:.1f} s); median of {opt.repeats} runs each, in turn")

        rows = [
            ("read_record",
             lambda: _format.read_record(path),
             lambda: _format.read_record(path, trust_pickles=True)),
            ("unpickle",
             paused(lambda: _format._RecordUnpickler(io.BytesIO(payload)).load()),
             paused(lambda: pickle.loads(payload))),
            ("before", None, lambda: pickle.loads(payload)),
        ]
        times = {name: ([], []) for name, _, _ in rows}
        for _ in range(opt.repeats):
            for name, restricted, plain in rows:
                if restricted is not None:
                    times[name][0].append(timed(restricted))
                times[name][1].append(timed(plain))

        print(f"{'':14}{'restricted':>12}{'plain':>12}{'ratio':>8}")
        for name, _, _ in rows:
            r, p = times[name]
            plain = statistics.median(p)
            if r:
                restricted = statistics.median(r)
                print(f"{name:14}{restricted * 1e3:10.1f} ms{plain * 1e3:9.1f} ms"
                      f"{restricted / plain:7.2f}x")
            else:
                print(f"{name:14}{'':12}{plain * 1e3:9.1f} ms")
    finally:
        if opt.dir is None:
            shutil.rmtree(top, ignore_errors=True)
        else:
            shutil.rmtree(path, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
