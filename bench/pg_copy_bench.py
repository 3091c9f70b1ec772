#!/usr/bin/python3
"""COPY FROM throughput and memory: psql's \\copy of a four-column file into
PgServer, beside PostgreSQL 15 in the same run.

For each row count it prints the rows per second of both servers, their
ratio, and PgServer's peak resident memory (VmHWM of a fresh server
process) before and after the load, so a peak that grows with the row
count shows at once. Beside it, the peak of a fresh server loading the same
rows as ten COPYs of a tenth each, each its own transaction: what the one
COPY's peak has above that is what the engine holds for its one open
transaction (the engine keeps every uncommitted update in memory); the
rest is the committed data the engine caches and our own working memory.

    /usr/bin/python3 bench/pg_copy_bench.py [--rows 100000 1000000]
        [--module-dir build/rel/python/server] [--oplog-async] [--sync on|off|both]

--sync on runs both servers with durable commits (PostgreSQL with fsync and
synchronous_commit on, PgServer's default), --sync off both asynchronous
(each psql session sets synchronous_commit off first); both (the
default) runs each in turn.

--oplog-async runs PgServer with its oplog written after commit, where a
transaction's entries wait in the store (spilling past a budget) until
then.

Not run by CI. The module directory defaults to the sanitizer build of the
test tree; a release build gives the meaningful figures.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "oracle"))
from pg_oracle import PgOracle, available  # noqa: E402

DDL = "CREATE TABLE t (id int, name text, score float8, created bigint)"

SERVER = r"""
import sys, time
import _morvalen_server
s = _morvalen_server.PgServer(sys.argv[1])
print(s.dsn, flush=True)
sys.stdin.read()
s.stop()
"""


def client_env():
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.startswith("PG")}
    env["PGCONNECT_TIMEOUT"] = "10"
    return env


def psql(dsn, *commands):
    args = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1"]
    for c in commands:
        args += ["-c", c]
    subprocess.run(args + [dsn], check=True, env=client_env(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, timeout=3600)


def write_data(path, rows):
    with open(path, "w") as f:
        for start in range(0, rows, 10000):
            f.write("".join(f"{i}\tname-{i}\t{i * 0.5}\t{i * 1000}\n"
                            for i in range(start, min(rows, start + 10000))))


def timed_copy(dsn, paths, sync):
    psql(dsn, "DROP TABLE IF EXISTS t", DDL)
    began = time.monotonic()
    for path in paths:
        psql(dsn, f"SET synchronous_commit = {sync}", f"\\copy t FROM '{path}'")
    return time.monotonic() - began


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def server_env(module_dir, oplog_async=False):
    env = dict(os.environ)
    if oplog_async:
        env["MORVALEN_OPLOG_ASYNC"] = "1"
    env["PYTHONPATH"] = module_dir
    env.pop("LD_PRELOAD", None)
    so = [n for n in os.listdir(module_dir) if n.startswith("_morvalen_server")]
    if so:
        linked = subprocess.run(["ldd", os.path.join(module_dir, so[0])], capture_output=True,
                                text=True).stdout
        preload = [line.split("=>")[1].split()[0] for line in linked.splitlines()
                   if ("libasan" in line or "libubsan" in line) and "=>" in line]
        if preload:
            env["LD_PRELOAD"] = ":".join(preload)
            env["ASAN_OPTIONS"] = "detect_leaks=0"
    return env


def ours(module_dir, paths, workdir, rows, oplog_async, sync):
    """(seconds, peak KiB before the load, peak KiB after) on a fresh server."""
    store = os.path.join(workdir, f"store-{rows}-{len(paths)}")
    proc = subprocess.Popen([sys.executable, "-c", SERVER, store], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True,
                            env=server_env(module_dir, oplog_async))
    try:
        dsn = proc.stdout.readline().strip()
        if not dsn:
            raise SystemExit("PgServer did not start")
        psql(dsn, "DROP TABLE IF EXISTS t", DDL)
        before = peak_kib(proc.pid)
        seconds = timed_copy(dsn, paths, sync)
        return seconds, before, peak_kib(proc.pid)
    finally:
        proc.stdin.close()
        proc.wait(timeout=600)
        shutil.rmtree(store, ignore_errors=True)


def write_tenths(path, rows):
    """The file's lines as ten files of a tenth each."""
    with open(path) as f:
        lines = f.readlines()
    step = (rows + 9) // 10
    paths = []
    for k in range(10):
        part = f"{path}.{k}"
        with open(part, "w") as f:
            f.writelines(lines[k * step:(k + 1) * step])
        paths.append(part)
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, nargs="+", default=[100000, 1000000])
    parser.add_argument("--module-dir",
                        default=os.path.join(ROOT, "build", "test", "python", "server"))
    parser.add_argument("--oplog-async", action="store_true")
    parser.add_argument("--sync", choices=("on", "off", "both"), default="both")
    args = parser.parse_args()
    if not available():
        raise SystemExit("PostgreSQL 15 is not installed")
    modes = ("on", "off") if args.sync == "both" else (args.sync,)
    print(f"{'sync':>4} {'rows':>9} {'ours rows/s':>12} {'pg rows/s':>12} {'ratio':>6} "
          f"{'peak before':>12} {'peak after':>11} {'ten COPYs':>10} {'engine txn':>11}")
    with tempfile.TemporaryDirectory() as workdir, PgOracle(settings={"fsync": "on"}) as pg:
        for rows in args.rows:
            path = os.path.join(workdir, f"data-{rows}.txt")
            write_data(path, rows)
            tenths = write_tenths(path, rows)
            for sync in modes:
                pg_seconds = timed_copy(pg.dsn(), [path], sync)
                our_seconds, before, after = ours(args.module_dir, [path], workdir, rows,
                                                  args.oplog_async, sync)
                _, _, split = ours(args.module_dir, tenths, workdir, rows, args.oplog_async,
                                   sync)
                ours_rate, pg_rate = rows / our_seconds, rows / pg_seconds
                print(f"{sync:>4} {rows:>9} {ours_rate:>12.0f} {pg_rate:>12.0f} "
                      f"{ours_rate / pg_rate:>6.2f} {before / 1024:>10.0f}MB "
                      f"{after / 1024:>9.0f}MB {split / 1024:>8.0f}MB "
                      f"{max(0, after - split) / 1024:>9.0f}MB", flush=True)
            for p in [path, *tenths]:
                os.unlink(p)


if __name__ == "__main__":
    main()
