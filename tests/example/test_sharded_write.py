"""End-to-end tests of orbel_sharded_write: real rank processes on loopback,
meeting through a real TCPStore on a free port.

    python test_sharded_write.py --program PATH CASE

Each case runs a table of rows and reports every row, so one failing row
does not hide the others."""

import argparse
import os
import resource
import signal
import subprocess
import sys
import tempfile

from shard_check import check_output

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from ranks import free_port  # noqa: E402 - the test harness's port choice

RUN_TIMEOUT = 180  # seconds; a hung run fails its row instead of the whole test
LAUNCH_VARS = ("RANK", "WORLD_SIZE", "LOCAL_RANK", "MASTER_ADDR", "MASTER_PORT",
               "TORCHELASTIC_USE_AGENT_STORE", "TORCHELASTIC_RESTART_COUNT")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in LAUNCH_VARS}
    env["OMP_NUM_THREADS"] = "1"  # keeps torchrun's thread warning out of the logs
    env.update(extra)
    return env


def start(cmd, cwd=None, env=None, preexec=None):
    # A session of its own, so a hung run can be stopped with everything it started.
    return subprocess.Popen(cmd, cwd=cwd, env=env or clean_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True,
                            preexec_fn=preexec)


def finish(proc):
    try:
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError(f"{proc.args} still running after {RUN_TIMEOUT} s\n{out}\n{err}")
    return proc.returncode, out, err


def run(cmd, **kwargs):
    return finish(start(cmd, **kwargs))


# torchrun leaves a log directory behind in /tmp for every run unless told
# where to put it; this one goes when the test process does.
TORCHRUN_LOGS = tempfile.TemporaryDirectory(prefix="orbel-torchrun-logs-")


def torchrun(nprocs, command):
    return [sys.executable, "-m", "torch.distributed.run", "--standalone",
            f"--nproc-per-node={nprocs}", f"--log-dir={TORCHRUN_LOGS.name}", "--no-python",
            *command]


def expect_success(rc, out, err):
    assert rc == 0, f"exit code {rc}\nstdout:\n{out}\nstderr:\n{err}"
    assert "all checksums match" in out, f"no summary in:\n{out}"


# --- successful runs: (name, ranks, launcher, size arguments, expected lengths, file name)
SUCCESS_ROWS = {
    "torchrun": [
        ("uneven shards, many chunks", 2, "torchrun",
         ["--shard-bytes-per-rank", "300000,123457", "--chunk-kib", "64"], [300000, 123457],
         "data.bin"),
    ],
    "local": [
        ("uneven shards with an empty one", 3, "local",
         ["--shard-bytes-per-rank", "65536,0,200003", "--chunk-kib", "16"], [65536, 0, 200003],
         "data.bin"),
        ("equal shards from --shard-mib", 3, "local", ["--shard-mib", "1"], [1 << 20] * 3,
         "data.bin"),
        # Quotes, a backslash and a newline cross the ranks and land in the
        # index as JSON escapes.
        ("a file name JSON must escape", 2, "local", ["--shard-bytes-per-rank", "10,20"],
         [10, 20], 'da"ta\\\n.bin'),
    ],
}


def success_case(program, rows):
    def case(row):
        _, ranks, launcher, sizes, lengths, name = row
        with tempfile.TemporaryDirectory() as d:
            output = os.path.join(d, name)
            args = ["--output", output, "--seed", "12345", *sizes]
            if launcher == "torchrun":
                cmd = torchrun(ranks, [program, *args])
            else:
                cmd = [program, "--local", str(ranks), *args]
            expect_success(*run(cmd))
            check_output(output, lengths, seed=12345)
            assert sorted(os.listdir(d)) == [name, name + ".index"], os.listdir(d)
    return [(row[0], lambda row=row: case(row)) for row in rows]


def overwrite_case(program):
    """A longer file from an earlier run is replaced exactly, not left with its tail."""
    def case():
        with tempfile.TemporaryDirectory() as d:
            output = os.path.join(d, "data.bin")
            with open(output, "wb") as f:
                f.write(b"\xff" * 500000)
            expect_success(*run([program, "--local", "2", "--output", output,
                                 "--shard-bytes-per-rank", "1000,2345"]))
            check_output(output, [1000, 2345])
    return [("longer file from an earlier run", case)]


# --- one rank cannot take part: every rank must exit 1 with the agreed
# failure and no partial output may stay. Each rank runs in a directory of
# its own and writes the relative path out/data.bin; the ranks' directories
# all lead to one shared directory, except as a row's fault says for the
# last rank:
#   "no_dir":    its directory has no out/, like a node without the mount;
#   "too_large": its file size limit stops its write (EFBIG);
#   "no_sync":   its out/data.bin is a link to /dev/null, which refuses fsync.
# (name, launcher, fault, out/data.bin before the run or None, text every rank
#  reports, what the failing rank says of its own call where the library
#  agreed on the failure)
FAILING_RANK_ROWS = [
    ("open: directory missing, by hand", "flags", "no_dir", None,
     "run failed: cannot open output 'out/data.bin'", "No such file or directory"),
    ("open: directory missing, an earlier file is kept", "flags", "no_dir", b"earlier\n",
     "run failed: cannot open output 'out/data.bin'", "No such file or directory"),
    ("open: directory missing, under torchrun", "torchrun", "no_dir", None,
     "run failed: cannot open output 'out/data.bin'", None),
    ("write: file too large on one rank", "flags", "too_large", None,
     "run failed: write failed on rank 2: writing 4096 bytes at offset 8192 of "
     "'out/data.bin': orbel::IOContext write_at failed: File too large", None),
    ("sync: refused on one rank", "flags", "no_sync", None,
     "run failed: sync of 'out/data.bin': orbel::IOContext sync_file failed", "Invalid argument"),
]
FAILING_RANKS = 3
FILE_SIZE_LIMIT = 10000  # below the last rank's offset of 8192 + 4096


def limit_file_size():
    # Ignored signals stay ignored across exec, so the write fails with EFBIG
    # instead of the process dying of SIGXFSZ.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))


def failing_rank_case(program):
    def case(row):
        _, launcher, fault, before, reported, own_error = row
        last = FAILING_RANKS - 1
        with tempfile.TemporaryDirectory() as d:
            shared = os.path.join(d, "shared")
            os.makedirs(os.path.join(shared, "out"))
            lonely = os.path.join(d, "lonely")
            os.makedirs(lonely)
            dev_null_link = os.path.join(lonely, "out", "data.bin")
            if fault == "no_sync":
                os.makedirs(os.path.join(lonely, "out"))
                os.symlink(os.devnull, dev_null_link)
            target = os.path.join(shared, "out", "data.bin")
            if before is not None:
                with open(target, "wb") as f:
                    f.write(before)
            for rank in range(FAILING_RANKS):
                home = lonely if rank == last and fault in ("no_dir", "no_sync") else shared
                os.symlink(home, os.path.join(d, f"rank{rank}"))
            args = ["--output", "out/data.bin", "--shard-bytes-per-rank", "4096,4096,4096"]
            # UCX's POSIX shared memory lives in files, which the size limit
            # would break too; SysV segments and CMA are not files.
            env = clean_env(UCX_TLS="self,sysv,cma") if fault == "too_large" else clean_env()

            if launcher == "flags":
                port = free_port()
                procs = [start([program, *args, "--rank", str(r),
                                "--world-size", str(FAILING_RANKS), "--port", str(port)],
                               cwd=os.path.join(d, f"rank{r}"), env=env,
                               preexec=limit_file_size if r == last and fault == "too_large"
                               else None)
                         for r in range(FAILING_RANKS)]
                results = [finish(p) for p in procs]
                for rank, (rc, out, err) in enumerate(results):
                    assert rc == 1, f"rank {rank}: exit code {rc}\n{out}\n{err}"
                    assert reported in err, f"rank {rank}:\n{err}"
                if own_error is not None:
                    # Each rank says whether its own call failed, and why.
                    for rank, (_, _, err) in enumerate(results):
                        own = f"here: {own_error}" if rank == last else "not here"
                        assert f"failed on 1 of {FAILING_RANKS} ranks; {own}" in err, \
                            f"rank {rank}:\n{err}"
            else:
                script = 'cd "$1/rank$RANK" && shift && exec "$@"'
                rc, out, err = run(torchrun(FAILING_RANKS,
                                            ["sh", "-c", script, "sh", d, program, *args]),
                                   env=env)
                assert rc != 0, f"torchrun exit code 0\n{out}\n{err}"
                for rank in range(FAILING_RANKS):
                    line = f"orbel_sharded_write[rank {rank}]: {reported}"
                    assert line in err, f"rank {rank} did not report the failure:\n{err}"

            out_files = sorted(os.listdir(os.path.join(shared, "out")))
            if fault == "no_sync":
                # The last rank found a file there already, so no rank can
                # prove the run created the output: it stays, and so does
                # the link, whatever it points at.
                assert out_files == ["data.bin"], out_files
                assert os.readlink(dev_null_link) == os.devnull, "the link was changed"
                return
            if before is None:
                assert out_files == [], f"left behind: {out_files}"
            else:
                assert out_files == ["data.bin"], out_files
                with open(target, "rb") as f:
                    assert f.read() == before, "the earlier file was changed"
            assert os.listdir(lonely) == [], os.listdir(lonely)
    return [(row[0], lambda row=row: case(row)) for row in FAILING_RANK_ROWS]


# --- command lines and environments the program must refuse before it
# connects: (name, arguments, extra environment, exit code, text in output)
USAGE_ROWS = [
    ("--help", ["--help"], {}, 0, "--shard-bytes-per-rank"),
    ("no output", ["--local", "2"], {}, 2, "--output PATH is required"),
    ("unknown option", ["--output", "x", "--bogus", "1"], {}, 2, "unknown option '--bogus'"),
    ("bad number", ["--output", "x", "--shard-mib", "12x"], {}, 2,
     "--shard-mib: expected a non-negative integer, got '12x'"),
    ("size list does not fit --local", ["--output", "x", "--local", "3",
                                        "--shard-bytes-per-rank", "1,2"], {}, 2,
     "lists 2 sizes for 3 ranks"),
    ("rank outside world", ["--output", "x", "--rank", "2", "--world-size", "2", "--port", "9"],
     {}, 2, "--rank 2 is not below --world-size 2"),
    ("partial flags", ["--output", "x", "--rank", "0"], {}, 2,
     "needs --rank, --world-size and --port together"),
    ("no launch settings", ["--output", "x"], {}, 2, "no launch settings"),
    ("size list does not fit torchrun's world",
     ["--output", "x", "--shard-bytes-per-rank", "1,2,3"],
     {"RANK": "0", "WORLD_SIZE": "2", "MASTER_ADDR": "127.0.0.1", "MASTER_PORT": "9"}, 2,
     "lists 3 sizes for 2 ranks (world size from torchrun)"),
    ("torchrun variable missing", ["--output", "x"],
     {"RANK": "0", "WORLD_SIZE": "2", "MASTER_PORT": "9"}, 2, "MASTER_ADDR is not"),
    ("torchrun rank outside world", ["--output", "x"],
     {"RANK": "2", "WORLD_SIZE": "2", "MASTER_ADDR": "127.0.0.1", "MASTER_PORT": "9"}, 2,
     "RANK='2' is not an integer in 0..1"),
]


def usage_case(program):
    def case(row):
        _, args, env, code, text = row
        rc, out, err = run([program, *args], env=clean_env(**env))
        assert rc == code, f"exit code {rc}, expected {code}\n{out}\n{err}"
        assert text in out + err, f"{text!r} not in:\n{out}{err}"
    return [(row[0], lambda row=row: case(row)) for row in USAGE_ROWS]


CASES = {
    "torchrun": lambda p: success_case(p, SUCCESS_ROWS["torchrun"]),
    "local": lambda p: success_case(p, SUCCESS_ROWS["local"]),
    "overwrite": overwrite_case,
    "failing_rank": failing_rank_case,
    "usage": usage_case,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    opts = parser.parse_args()
    passed = failed = 0
    for name, row in CASES[opts.case](os.path.abspath(opts.program)):
        try:
            row()
            passed += 1
            print(f"ok      {opts.case}: {name}", flush=True)
        except AssertionError as e:
            failed += 1
            print(f"FAILED  {opts.case}: {name}\n{e}", flush=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
